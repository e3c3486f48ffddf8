#pragma once
// The service's storage, whichever engine holds it: the sites, and where the guest accounts are
// kept. One `Storage` per process (set-up, import, accounts); a server answers from the list in
// its memory (LiveSites, SiteQueries.h), which it reads through a `SiteListSource`: the
// database keeps the list and its index image, and answers no query about sites itself.

#include "server/AccountStore.h"
#include "server/Result.h"
#include "server/Site.h"
#include "server/SiteIndex.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo {

/// The site list as a server loads it: its index, and which version of the list it is.
struct LoadedSites
{
    std::int64_t version = 0;
    std::shared_ptr<const SiteIndex> index;
    bool fromImage = false;   // from the image stored with the list, not its rows
    std::string imageRefused; // why the image stored with the list was not used, if it was not
};

/// A connection of its own that reads the whole site list and learns when an import (by any
/// process) replaced it: what a server loads its in-memory list from.
class SiteListSource
{
public:
    virtual ~SiteListSource() = default;

    /// The list, read in one transaction with its version: from the index image stored with it
    /// when there is a sound one, else row by row (LoadSites). Stops with a failure when
    /// `cancelled()` turns true.
    virtual Result<LoadedSites> Read(const std::function<bool()>& cancelled) = 0;

    /// The version of the list, after waiting at most `atMost` for a sign that it changed
    /// (sooner when the database can tell).
    virtual Result<std::int64_t> NextVersion(std::chrono::milliseconds atMost) = 0;
};

/// The index of the list of `version` from `image` (what the storage holds beside the list:
/// nullopt when nothing, a failure when what it holds is not whole), else when it has none or
/// SiteIndex refuses it, from `readRows`, which adds every site to the builder. Both are read
/// in the caller's one transaction, so that the index is always of that version's list. A list
/// too large for the memory left is a failure, not an exception.
Result<LoadedSites> LoadSites(std::int64_t version, Result<std::optional<ImageBytes>> image,
                              const std::function<Result<void>(SiteIndex::Builder&)>& readRows);

/// How big a part of an index image a storage keeps in one value: far below the 1 GB a value
/// may hold in either engine, small enough that connections reading parts at once share them
/// out evenly and hold little beside the image (64 parts at 10^7 sites).
inline constexpr std::size_t ImagePartBytes = std::size_t(16) << 20;
/// How many connections read an image's parts at once: the copy out of the database is most of
/// a load's time, and shared out it takes a fraction of it.
inline constexpr std::size_t ImageReaders = 4;

/// Runs read(share, shares) for every share of an image's parts, 0 to shares - 1, at once: the
/// first on this thread, each other on a thread of its own (or on this one after the first, when
/// no thread can be had). The first failure is the result.
Result<void>
ReadShares(std::size_t shares,
           const std::function<Result<void>(std::size_t share, std::size_t shares)>& read);

/// A replacement of the sites, kept beside them so that the metrics need not count them.
struct ImportRecord
{
    std::int64_t at = 0; // seconds since the epoch
    std::int64_t sites = 0;
};

/// Where the list came from, as the import that made it recorded.
struct SiteListOrigin
{
    std::string file;     // the file imported, as named on the command line
    std::string dataTime; // an OSM extract's replication timestamp, empty when it has none
};

/// How many sites of one kind the list holds.
struct KindCount
{
    std::string kind;
    std::int64_t sites = 0;
};

/// Where a storage keeps the guest accounts: exactly one of the two is set.
struct AccountKeeping
{
    LocalAccountStore* local = nullptr;         // kept by this process, saved here
    std::shared_ptr<SharedAccountStore> shared; // shared by every instance over the database
};

class Storage
{
public:
    virtual ~Storage() = default;

    /// What to call the database in messages: the file, or the URL without its password.
    virtual const std::string& Path() const = 0;

    /// Number of sites.
    virtual Result<std::int64_t> SiteCount() = 0;

    /// Replaces every site by `sites`, all or nothing: nothing changes on failure. The new list
    /// is built apart and swapped in at once, so that a service running on the database keeps
    /// answering and writing meanwhile (its writes wait a moment at most).
    /// `image()` (SiteIndex::AppendImage of exactly these sites; none when `image` is empty),
    /// asked for once the rows are in, so that it may be made meanwhile, goes in with them in
    /// the same transaction, in place of the one before; running servers load it instead of the
    /// rows. `progress(done)` is called now and then while rows go in.
    /// One replacement at a time, by any process: another one under way is waited for, after
    /// `waiting()` is called. One that fails, or a process cut off in one, leaves none of what
    /// it wrote behind once the next one has begun.
    virtual Result<void> ReplaceSites(const std::vector<Site>& sites,
                                      const std::function<std::string_view()>& image,
                                      const std::function<void(std::size_t)>& progress,
                                      const std::function<void()>& waiting) = 0;
    /// The same without an image: servers read the rows.
    Result<void> ReplaceSites(const std::vector<Site>& sites,
                              const std::function<void(std::size_t)>& progress)
    {
        return ReplaceSites(sites, {}, progress, {});
    }

    /// The key, wire id and source of every stored site.
    virtual Result<std::vector<SiteIdentity>> SiteIdentities() = 0;

    /// Notes where the list stored last came from, in place of the note before.
    virtual Result<void> RecordOrigin(const SiteListOrigin& origin) = 0;
    /// The note of RecordOrigin; nullopt when there is none.
    virtual Result<std::optional<SiteListOrigin>> Origin() = 0;
    /// The sites per kind (devkeys), most first.
    virtual Result<std::vector<KindCount>> CountByKind() = 0;

    /// The last replacement of the sites; nullopt when there was none.
    virtual Result<std::optional<ImportRecord>> LastImport() = 0;
    virtual AccountKeeping Accounts() = 0;
    /// Connections to the database made again after one broke, by this process (for the
    /// metrics).
    virtual std::uint64_t Reconnects() const { return 0; }

    /// A new connection that follows the site list.
    virtual Result<std::unique_ptr<SiteListSource>> OpenSiteListSource() = 0;
};

/// Opens the storage `target` names (a PostgreSQL URL, or else a SQLite file, created when
/// missing). The one place that knows the backends.
Result<std::unique_ptr<Storage>> OpenStorage(const std::string& target);

/// This process's turn to replace the sites of `target`, held until it is destroyed: another
/// process's import under way is waited for first, after `waiting()`. Taken before the storage
/// is opened, so that nothing this import does to the database (its set-up included) meets
/// another import's writing; ReplaceSites within it takes no second turn. Empty where the
/// backend takes its turn in ReplaceSites alone (PostgreSQL).
class ImportTurn
{
public:
    virtual ~ImportTurn() = default;
};
Result<std::unique_ptr<ImportTurn>> TakeImportTurn(const std::string& target,
                                                   const std::function<void()>& waiting);

} // namespace kelvo

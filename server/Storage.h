#pragma once
// The service's storage, whichever engine holds it: the sites and the guest accounts. One
// `Storage` per process (set-up, import, accounts) and one `SiteQueries` per server thread.
// Both backends (SQLite, PostgreSQL with PostGIS) give the same answers: the exact distance is
// always Geo's, on the stored coordinates, after an index prefilter with the same margin.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kelvo {

struct Site;
struct NearSite;
struct AccountRecord;
class SharedAccountStore;

/// The read side of one server thread; never shared between threads.
class SiteQueries
{
public:
    virtual ~SiteQueries() = default;

    /// Sites of `groupId` within `feet` of the point, farthest first (the nearest last, for the
    /// client takes the last one); ties by key. False on a database error.
    virtual bool FindNear(double lat, double lon, double feet, std::int64_t groupId,
                          std::vector<NearSite>& out, std::string& error) = 0;

    /// Up to `limit` sites of the group with key > afterKey, by key. False on a database error.
    virtual bool GroupBatch(std::int64_t groupId, std::int64_t afterKey, int limit,
                            std::vector<Site>& out, std::string& error) = 0;
};

class Storage
{
public:
    virtual ~Storage() = default;

    /// What to call the database in messages: the file, or the URL without its password.
    virtual const std::string& Path() const = 0;

    /// Number of sites; -1 on error.
    virtual std::int64_t SiteCount() = 0;

    /// Replaces every site by `sites` in one transaction; nothing changes on failure.
    /// `progress(done)` is called now and then while rows go in.
    virtual bool ReplaceSites(const std::vector<Site>& sites,
                              const std::function<void(std::size_t)>& progress,
                              std::string& error) = 0;

    /// Accounts kept by this process alone: loaded at start, saved on change.
    virtual std::vector<AccountRecord> LoadAccounts(std::string& error) = 0;
    virtual bool SaveAccount(const AccountRecord& account, std::string& error) = 0;

    /// Accounts shared by every instance over the same database; null when the accounts live in
    /// this process (LoadAccounts/SaveAccount).
    virtual std::shared_ptr<SharedAccountStore> SharedAccounts() { return nullptr; }

    /// A new connection for one server thread; nullptr and `error` set on failure.
    virtual std::unique_ptr<SiteQueries> OpenQueries(std::string& error) = 0;
};

/// True when `target` names a PostgreSQL database (postgresql:// or postgres://).
bool IsPostgresUrl(const std::string& target);

/// Opens the storage `target` names: a PostgreSQL URL, or else a SQLite file (created when
/// missing). nullptr and `error` set on failure.
std::unique_ptr<Storage> OpenStorage(const std::string& target, std::string& error);

} // namespace kelvo

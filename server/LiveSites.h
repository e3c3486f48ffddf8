#pragma once
// The site list a running server answers from: one immutable SiteIndex at a time, loaded from
// the storage at start and loaded again whole, on a thread of its own, when an import (by this
// or another process) replaces the list: from the index image the import stored with the list
// when there is a sound one, else row by row. The new index is published in place of the old
// one (Published.h), so that no answer ever mixes the two lists. A reload that fails, for want
// of memory or of the database, is logged, and the old list keeps serving.

#include "server/Published.h"
#include "server/Result.h"
#include "server/SiteIndex.h"
#include "server/SiteQueries.h"
#include "server/Storage.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

namespace kelvo {

/// Told, on the thread that follows the list, of each list put in place and of the storage's
/// answers: what readiness and the metrics know of the list and the database.
class ListWatcher
{
public:
    virtual ~ListWatcher() = default;
    virtual void ListInPlace(std::size_t sites) = 0;
    /// The storage answered a look at the list's version.
    virtual void StorageAnswered() = 0;
    virtual void StorageFailed(const std::string& why) = 0;
};

class LiveSites final
{
public:
    /// How often the storage is asked whether the list changed, when it cannot say by itself:
    /// a one-row read, and the time it adds to seeing an import counts against its 2 s.
    static constexpr std::chrono::milliseconds CheckEvery{100};
    /// After a failed reload, how long until the same list is tried again at first; the pause
    /// doubles on each failure up to MaxRetryPause. A newer list is tried at once.
    static constexpr std::chrono::seconds FirstRetryPause{1};
    static constexpr std::chrono::seconds MaxRetryPause{60};

    /// Loads the list from `storage` and follows it from then on; `log` tells of a reload and
    /// of a failed one (the old list keeps serving); `watcher`, when given, is told too.
    /// `storage`, `log` and `watcher` outlive the LiveSites.
    static Result<std::unique_ptr<LiveSites>> Start(Storage& storage,
                                                    std::function<void(const std::string&)> log,
                                                    ListWatcher* watcher = nullptr);
    ~LiveSites();
    LiveSites(const LiveSites&) = delete;
    LiveSites& operator=(const LiveSites&) = delete;

    /// The list as it stands; it never changes under the holder.
    std::shared_ptr<const SiteIndex> Current() const { return m_list.Current(); }

    /// Queries for one server thread, each answered from the list current at the time. They
    /// read this LiveSites, which must outlive them.
    std::unique_ptr<SiteQueries> Queries() const;

    /// The list as it stands with its version: the two always of the same import.
    SiteQueries::VersionedList Versioned() const;

private:
    class ThreadQueries;

    LiveSites(Storage& storage, std::unique_ptr<SiteListSource> source,
              std::function<void(const std::string&)> log, ListWatcher* watcher, LoadedSites first);
    struct Following;

    /// Reads the list anew and publishes it in place of the one served until now.
    Result<void> Reload(const std::stop_token& stop);
    /// One look at the storage, and a reload when the list there is one to load.
    void FollowOnce(const std::stop_token& stop, Following& state);
    void Follow(const std::stop_token& stop);

    Storage& m_storage;
    std::unique_ptr<SiteListSource> m_source; // null after a read broke off: opened again
    std::function<void(const std::string&)> m_log;
    ListWatcher* m_watcher; // may be null
    Published<SiteIndex> m_list;
    std::int64_t m_version = 0;
    mutable std::mutex m_versionedLock; // the pair below, taken by an area answer, not by FindNear
    SiteQueries::VersionedList m_versioned;
    std::jthread m_follower; // last: it runs on the rest, and ends before they go
};

} // namespace kelvo

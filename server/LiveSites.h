#pragma once
// The site list a running server answers from: one immutable SiteIndex at a time, loaded from
// the storage at start and loaded again whole, on a thread of its own, when an import (by this
// or another process) replaces the list: from the index image the import stored with the list
// when there is a sound one, else row by row. The new index takes the old one's place in one atomic
// swap, so that no answer ever mixes the two lists.

#include "server/Result.h"
#include "server/SiteIndex.h"
#include "server/SiteQueries.h"
#include "server/Storage.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kelvo {

class LiveSites final
{
public:
    /// How often the storage is asked whether the list changed, when it cannot say by itself:
    /// a one-row read, and the time it adds to seeing an import counts against its 2 s.
    static constexpr std::chrono::milliseconds CheckEvery{100};

    /// Loads the list from `storage` and follows it from then on; `log` tells of a reload and
    /// of a failed one (the old list keeps serving).
    static Result<std::unique_ptr<LiveSites>> Start(Storage& storage,
                                                    std::function<void(const std::string&)> log);
    ~LiveSites();
    LiveSites(const LiveSites&) = delete;
    LiveSites& operator=(const LiveSites&) = delete;

    /// The list as it stands; it never changes under the holder.
    std::shared_ptr<const SiteIndex> Current() const { return m_current.load(); }

    /// Queries for one server thread, each answered from the list current at the time.
    std::unique_ptr<SiteQueries> Queries() const;

private:
    class ThreadQueries;

    // Where one thread marks the list it is answering from. A count on the list taken by every
    // answer would be one cache line moving between the threads' cores on each; a mark is the
    // thread's own line, and a swap waits for the marks on the old list to go instead.
    struct alignas(64) Reader
    {
        std::atomic<const SiteIndex*> inUse{nullptr};
    };

    LiveSites(std::unique_ptr<SiteListSource> source, std::function<void(const std::string&)> log);
    /// Reads the list and puts it in place, then logs `told` and the count.
    Result<void> Load(const char* told);
    void Follow();

    std::unique_ptr<SiteListSource> m_source;
    std::function<void(const std::string&)> m_log;
    std::atomic<std::shared_ptr<const SiteIndex>> m_current;
    std::atomic<const SiteIndex*> m_currentIndex{nullptr}; // what m_current holds, for the readers
    // Shared with the queries, which may outlive this (a server's handlers go after its list).
    struct Readers
    {
        std::mutex mutex;
        std::vector<const Reader*> marks;
    };
    std::shared_ptr<Readers> m_readers = std::make_shared<Readers>();
    std::int64_t m_version = 0;
    std::atomic<bool> m_stop = false;
    std::thread m_thread;
};

} // namespace kelvo

#include "server/LiveSites.h"

#include <malloc.h>

#include <algorithm>
#include <exception>
#include <new>
#include <utility>
#include <vector>

namespace kelvo {
namespace {

// The whole list from `source`. A read that ends in an exception (memory ran out where no
// failure is given back) leaves the source's connection in an unknown state, in a transaction
// perhaps: it is dropped, and the next read opens another.
Result<LoadedSites> ReadList(std::unique_ptr<SiteListSource>& source,
                             const std::function<bool()>& cancelled)
{
    try {
        return source->Read(cancelled);
    } catch (const std::bad_alloc&) {
        source.reset();
        return Fail("no room in memory for the list");
    } catch (const std::exception& e) {
        source.reset();
        return Fail(e.what());
    }
}

// Logs how `loaded` came, and its `sites`, after `what`; `sites` apart, for the index may be
// in place already.
void Tell(const std::function<void(const std::string&)>& log, const char* what,
          const LoadedSites& loaded, std::size_t sites)
{
    // Not the user's to mend: the rows give the same list, only slower.
    if (!loaded.imageRefused.empty())
        log("kelvo-service: the site list's image was not used, the sites were read one by one "
            "instead: " +
            loaded.imageRefused);
    log("kelvo-service: " + std::string(what) + std::to_string(sites) + " sites" +
        (loaded.fromImage ? " (from its image)" : ""));
}

} // namespace

// One server thread's: each near answer comes from the list current at the time, marked only
// for that call, and a group answer holds the list it began with until it is sent, so that an
// old list goes as soon as the last answer from it is done.
class LiveSites::ThreadQueries final : public SiteQueries
{
public:
    explicit ThreadQueries(const LiveSites& live) : m_live(live), m_reader(live.m_list) {}

    void VisitNear(double lat, double lon, double feet, std::int64_t groupId,
                   const NearVisitor& visit) override
    {
        const auto lease = m_reader.Read();
        // `m_hits` keeps its room from one query to the next.
        lease->FindNearHits(lat, lon, feet, groupId, m_hits);
        for (const SiteIndex::Hit& hit : m_hits)
            visit(lease->ViewAt(hit.site), hit.distanceFeet);
    }
    std::shared_ptr<const SiteIndex> List() override { return m_live.Current(); }
    VersionedList Versioned() override { return m_live.Versioned(); }

private:
    const LiveSites& m_live;
    Published<SiteIndex>::Reader m_reader;
    std::vector<SiteIndex::Hit> m_hits;
};

// What Follow keeps from one look at the storage to the next.
struct LiveSites::Following
{
    bool storageAway = false;                  // told, until the storage answers again
    std::optional<std::int64_t> failedVersion; // the list whose reload failed last, told
    std::chrono::seconds pause = FirstRetryPause;
    std::chrono::steady_clock::time_point retryAt;
};

LiveSites::LiveSites(Storage& storage, std::unique_ptr<SiteListSource> source,
                     std::function<void(const std::string&)> log, ListWatcher* watcher,
                     LoadedSites first)
    : m_storage(storage), m_source(std::move(source)), m_log(std::move(log)), m_watcher(watcher),
      m_list(first.index),
      m_version(first.version), m_versioned{std::move(first.index), first.version}
{
}

SiteQueries::VersionedList LiveSites::Versioned() const
{
    const std::lock_guard lock(m_versionedLock);
    return m_versioned;
}

LiveSites::~LiveSites() = default;

Result<std::unique_ptr<LiveSites>> LiveSites::Start(Storage& storage,
                                                    std::function<void(const std::string&)> log,
                                                    ListWatcher* watcher)
{
    auto source = storage.OpenSiteListSource();
    if (!source)
        return source.Failed();
    auto first = ReadList(*source, [] { return false; });
    if (!first)
        return Fail("sites: " + first.Error());
    Tell(log, "site list loaded, ", *first, first->index->Size());
    if (watcher) {
        watcher->StorageAnswered();
        watcher->ListInPlace(first->index->Size());
    }
    std::unique_ptr<LiveSites> live(
        new LiveSites(storage, std::move(*source), std::move(log), watcher, std::move(*first)));
    live->m_follower =
        std::jthread([live = live.get()](std::stop_token stop) { live->Follow(stop); });
    return live;
}

std::unique_ptr<SiteQueries> LiveSites::Queries() const
{
    return std::make_unique<ThreadQueries>(*this);
}

Result<void> LiveSites::Reload(const std::stop_token& stop)
{
    auto loaded = ReadList(m_source, [&stop] { return stop.stop_requested(); });
    if (!loaded)
        return loaded.Failed();
    const std::size_t sites = loaded->index->Size();
    // The old list goes here unless an answer still holds it; its memory back to the system,
    // so that a server's footprint after a reload is one list's again.
    std::shared_ptr<const SiteIndex> old = m_list.Publish(loaded->index);
    {
        const std::lock_guard lock(m_versionedLock);
        m_versioned = {std::move(loaded->index), loaded->version};
    }
    old.reset();
    malloc_trim(0);
    m_version = loaded->version;
    Tell(m_log, "site list reloaded, ", *loaded, sites);
    if (m_watcher)
        m_watcher->ListInPlace(sites);
    return {};
}

void LiveSites::FollowOnce(const std::stop_token& stop, Following& state)
{
    // The storage is away: told once, and not spun on.
    const auto away = [this, &state](const std::string& error) {
        if (!state.storageAway)
            m_log("kelvo-service: cannot reload the site list: " + error);
        state.storageAway = true;
        if (m_watcher)
            m_watcher->StorageFailed(error);
        std::this_thread::sleep_for(CheckEvery);
    };
    if (!m_source) {
        auto opened = m_storage.OpenSiteListSource();
        if (!opened)
            return away(opened.Error());
        m_source = std::move(*opened);
    }
    const auto version = m_source->NextVersion(CheckEvery);
    if (stop.stop_requested())
        return;
    if (!version)
        return away(version.Error());
    state.storageAway = false;
    if (m_watcher)
        m_watcher->StorageAnswered();
    if (*version == m_version)
        return;
    const bool again = state.failedVersion == *version;
    if (again && std::chrono::steady_clock::now() < state.retryAt)
        return;
    auto reloaded = Reload(stop);
    if (stop.stop_requested())
        return;
    if (reloaded) {
        state.failedVersion.reset();
        state.pause = FirstRetryPause;
        return;
    }
    // The list in memory keeps serving meanwhile. Told once for each list that fails; the same
    // list tried again later, less and less often, for a failure may pass (memory freed, a
    // connection back), and at once when another import replaces it.
    if (!again)
        m_log("kelvo-service: cannot reload the site list: " + reloaded.Error());
    state.pause = again ? std::min(state.pause * 2, std::chrono::seconds(MaxRetryPause))
                        : std::chrono::seconds(FirstRetryPause);
    state.failedVersion = *version;
    state.retryAt = std::chrono::steady_clock::now() + state.pause;
}

void LiveSites::Follow(const std::stop_token& stop)
{
    Following state;
    while (!stop.stop_requested()) {
        try {
            FollowOnce(stop, state);
        } catch (const std::exception&) {
            // Memory for a log line or the like: nothing to tell it with, and the next look
            // tries again.
            std::this_thread::sleep_for(CheckEvery);
        }
    }
}

} // namespace kelvo

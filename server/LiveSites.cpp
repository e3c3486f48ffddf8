#include "server/LiveSites.h"

#include <malloc.h>

#include <utility>
#include <vector>

namespace kelvo {

// One server thread's: each near answer comes from the list current at the time, marked only
// for that call, and a group answer holds the list it began with until it is sent, so that an
// old list goes as soon as the last answer from it is done.
class LiveSites::ThreadQueries final : public SiteQueries
{
public:
    explicit ThreadQueries(const LiveSites& live) : m_live(live), m_readers(live.m_readers)
    {
        std::lock_guard lock(m_readers->mutex);
        m_readers->marks.push_back(&m_reader);
    }
    ~ThreadQueries() override
    {
        std::lock_guard lock(m_readers->mutex);
        std::erase(m_readers->marks, &m_reader);
    }
    ThreadQueries(const ThreadQueries&) = delete;
    ThreadQueries& operator=(const ThreadQueries&) = delete;

    void VisitNear(double lat, double lon, double feet, std::int64_t groupId,
                   const NearVisitor& visit) override
    {
        const Marked marked(*this);
        // `m_hits` keeps its room from one query to the next.
        marked.index.FindNearHits(lat, lon, feet, groupId, m_hits);
        for (const SiteIndex::Hit& hit : m_hits)
            visit(marked.index.ViewAt(hit.site), hit.distanceFeet);
    }
    std::shared_ptr<const SiteIndex> List() override { return m_live.Current(); }

private:
    // The list current on entry, marked as this thread's while the call lasts. The mark is made,
    // then the list looked at again: either a swap made meanwhile is seen and its list taken
    // instead, or the swap sees the mark and waits for it to go.
    struct Marked
    {
        explicit Marked(ThreadQueries& queries)
            : reader(queries.m_reader), index(Enter(queries.m_live, reader))
        {
        }
        ~Marked() { reader.inUse.store(nullptr, std::memory_order_release); }
        Marked(const Marked&) = delete;
        Marked& operator=(const Marked&) = delete;

        static const SiteIndex& Enter(const LiveSites& live, Reader& reader)
        {
            const SiteIndex* index = live.m_currentIndex.load();
            for (;;) {
                reader.inUse.store(index);
                const SiteIndex* now = live.m_currentIndex.load();
                if (now == index)
                    return *index;
                index = now;
            }
        }

        Reader& reader;
        const SiteIndex& index;
    };

    const LiveSites& m_live;
    std::shared_ptr<Readers> m_readers;
    Reader m_reader;
    std::vector<SiteIndex::Hit> m_hits;
};

LiveSites::LiveSites(std::unique_ptr<SiteListSource> source,
                     std::function<void(const std::string&)> log)
    : m_source(std::move(source)), m_log(std::move(log))
{
}

LiveSites::~LiveSites()
{
    m_stop = true;
    if (m_thread.joinable())
        m_thread.join();
}

Result<std::unique_ptr<LiveSites>> LiveSites::Start(Storage& storage,
                                                    std::function<void(const std::string&)> log)
{
    auto source = storage.OpenSiteListSource();
    if (!source)
        return source.Failed();
    std::unique_ptr<LiveSites> live(new LiveSites(std::move(*source), std::move(log)));
    if (auto loaded = live->Load("site list loaded, "); !loaded)
        return Fail("sites: " + loaded.Error());
    live->m_thread = std::thread(&LiveSites::Follow, live.get());
    return live;
}

std::unique_ptr<SiteQueries> LiveSites::Queries() const
{
    return std::make_unique<ThreadQueries>(*this);
}

Result<void> LiveSites::Load(const char* told)
{
    auto loaded = m_source->Read([this] { return m_stop.load(); });
    if (!loaded)
        return loaded.Failed();
    // Not the user's to mend: the rows give the same list, only slower.
    if (!loaded->imageRefused.empty())
        m_log("kelvo-service: the site list's image was not used, the sites were read one by "
              "one instead: " +
              loaded->imageRefused);
    const std::size_t size = loaded->index->Size();
    // The old list goes here unless an answer still holds it; its memory back to the system,
    // so that a server's footprint after a reload is one list's again.
    const SiteIndex* index = loaded->index.get();
    std::shared_ptr<const SiteIndex> old = m_current.exchange(std::move(loaded->index));
    m_currentIndex.store(index);
    {
        std::lock_guard lock(m_readers->mutex);
        for (const Reader* reader : m_readers->marks)
            while (old && reader->inUse.load() == old.get())
                std::this_thread::yield(); // an answer's time at most
    }
    old.reset();
    malloc_trim(0);
    m_version = loaded->version;
    m_log("kelvo-service: " + std::string(told) + std::to_string(size) + " sites" +
          (loaded->fromImage ? " (from its image)" : ""));
    return {};
}

void LiveSites::Follow()
{
    bool failing = false;
    while (!m_stop) {
        auto version = m_source->NextVersion(CheckEvery);
        if (m_stop)
            break;
        if (version && *version == m_version) {
            failing = false;
            continue;
        }
        if (!version) // the storage is away: do not spin on it
            std::this_thread::sleep_for(CheckEvery);
        auto loaded = version ? Load("site list reloaded, ") : Result<void>(version.Failed());
        if (m_stop)
            break;
        if (loaded) {
            failing = false;
            continue;
        }
        // Told once until it works again; the list in memory keeps serving meanwhile.
        if (!failing)
            m_log("kelvo-service: cannot reload the site list: " + loaded.Error());
        failing = true;
    }
}

} // namespace kelvo

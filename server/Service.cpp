#include "server/Service.h"

#include "server/Handlers.h"
#include "server/LiveSites.h"
#include "server/Metrics.h"
#include "server/Readiness.h"
#include "server/Storage.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

namespace kelvo {

// One thread that runs the account calls that may wait on the database (writes, look-ups) in
// turn, so that one that waits (for an import's lock, for the database) holds up no server
// thread. Bounded: while the database is slow, what comes beyond is refused at once.
class WriteQueue final
{
public:
    explicit WriteQueue(Logger& logger)
        : m_logger(logger), m_thread([this](std::stop_token stop) { Run(stop); })
    {
    }
    // Stops the thread after the tasks already given.
    ~WriteQueue() = default;
    WriteQueue(const WriteQueue&) = delete;
    WriteQueue& operator=(const WriteQueue&) = delete;

    static constexpr std::size_t MaxTasks = 1024;

    /// False, with the task dropped, when MaxTasks are waiting.
    bool Post(std::function<void()> task)
    {
        {
            std::lock_guard lock(m_mutex);
            if (m_tasks.size() >= MaxTasks)
                return false;
            m_tasks.push_back(std::move(task));
        }
        m_ready.notify_one();
        return true;
    }

private:
    void Run(const std::stop_token& stop)
    {
        for (;;) {
            std::function<void()> task;
            {
                std::unique_lock lock(m_mutex);
                m_ready.wait(lock, stop, [this] { return !m_tasks.empty(); });
                if (m_tasks.empty())
                    return; // stopped, and nothing left to do
                task = std::move(m_tasks.front());
                m_tasks.pop_front();
            }
            // A task answers its failures itself; what it throws must not end the thread.
            try {
                task();
            } catch (const std::exception& e) {
                m_logger.Line(std::string("kelvo-service: an account write failed: ") + e.what());
            }
        }
    }

    Logger& m_logger;
    std::mutex m_mutex;
    std::condition_variable_any m_ready;
    std::deque<std::function<void()>> m_tasks;
    std::jthread m_thread; // last: starts once the rest is made, and ends before it goes
};

// What the service knows of its list and its database, told by the site list's follower: the
// readiness, when the list was put in place, and the lines an operator needs when the database
// goes and comes back (told once each, by a thread of its own, so that a database gone silent
// is told as well as one that fails).
class ServiceWatch final : public ListWatcher
{
public:
    static constexpr std::chrono::milliseconds LookEvery{250};

    ServiceWatch(Logger& logger, bool needsDatabase) : readiness(needsDatabase), m_logger(logger) {}
    ~ServiceWatch() override = default;
    ServiceWatch(const ServiceWatch&) = delete;
    ServiceWatch& operator=(const ServiceWatch&) = delete;

    // Once the list is loaded: the database counts as up from there.
    void StartTelling()
    {
        m_thread = std::jthread([this](std::stop_token stop) { Tell(stop); });
    }

    void ListInPlace(std::size_t) override
    {
        m_loadedAt.store(
            std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
                .count(),
            std::memory_order_relaxed);
        readiness.ListLoaded();
    }
    void StorageAnswered() override
    {
        readiness.DatabaseAnswered(std::chrono::steady_clock::now());
    }
    void StorageFailed(const std::string& why) override { readiness.DatabaseFailed(why); }

    double LoadedAt() const { return m_loadedAt.load(std::memory_order_relaxed); }

    Readiness readiness;

private:
    void Tell(const std::stop_token& stop)
    {
        bool up = true;
        std::mutex mutex;
        std::condition_variable_any wake;
        while (!stop.stop_requested()) {
            const auto now = std::chrono::steady_clock::now();
            if (const bool upNow = readiness.DatabaseUp(now); upNow != up) {
                up = upNow;
                if (up)
                    m_logger.Line("kelvo-service: the database answers again");
                else
                    m_logger.Warning("kelvo-service: database lost: " +
                                     readiness.DatabaseDownReason(now));
            }
            std::unique_lock lock(mutex);
            wake.wait_for(lock, stop, LookEvery, [] { return false; });
        }
    }

    Logger& m_logger;
    std::atomic<double> m_loadedAt{0};
    std::jthread m_thread; // last: it reads the rest
};

namespace {

// The accounts where the storage keeps them; their database calls counted when `metrics` is set.
Result<std::unique_ptr<Accounts>> MakeAccounts(Storage& storage, const AccountPolicy& policy,
                                               Logger& logger, Metrics* metrics)
{
    const AccountKeeping keeping = storage.Accounts();
    if (keeping.shared) {
        auto shared = metrics ? CountingFailures(keeping.shared, *metrics) : keeping.shared;
        return std::unique_ptr<Accounts>(std::make_unique<SharedAccounts>(shared, policy));
    }
    LocalAccountStore* store = keeping.local;
    auto loaded = store->LoadAccounts();
    if (!loaded)
        return Fail("accounts: " + loaded.Error());
    auto save = [store, &logger, metrics](const AccountRecord& record) -> Result<void> {
        // Refused, not answered: an account only this process knew would be lost at a restart.
        auto saved = store->SaveAccount(record);
        if (!saved) {
            if (metrics)
                metrics->DatabaseError();
            logger.Line("kelvo-service: guest account " + std::to_string(record.id) +
                        " not saved: " + saved.Error());
        }
        return saved;
    };
    return std::unique_ptr<Accounts>(std::make_unique<LocalAccounts>(policy, save, *loaded));
}

} // namespace

Service::Service(ServerConfig config)
    : m_server([this, &config] {
          config.logger = &m_logger;
          return std::move(config);
      }())
{
}

Service::~Service()
{
    if (m_watch)
        Stop();
    Wait();
}

Result<std::unique_ptr<Service>> Service::Start(Storage& storage, ServiceSettings settings)
{
    auto metrics = settings.metricsListener
                       ? std::make_unique<Metrics>(AnswerMethods(), GuestAccountMethod())
                       : nullptr;
    settings.server.observer = metrics.get();
    // The proxies in front hold many connections each, for many clients, and name the client
    // in the access log.
    settings.server.uncappedPeers = settings.trustedProxies;
    if (settings.server.accessLog && !settings.trustedProxies.empty())
        settings.server.clientAddress = [proxies =
                                             settings.trustedProxies](const RequestClient& client) {
            return ClientAddress(client.peer, client.forwardedFor, proxies);
        };
    std::unique_ptr<Service> service(new Service(settings.server));
    service->m_metrics = std::move(metrics);
    Metrics* counting = service->m_metrics.get();
    const bool sharedAccounts = static_cast<bool>(storage.Accounts().shared);
    service->m_watch = std::make_unique<ServiceWatch>(service->m_logger, sharedAccounts);
    auto accounts = MakeAccounts(storage, settings.accounts, service->m_logger, counting);
    if (!accounts)
        return accounts.Failed();
    service->m_accounts = std::move(*accounts);
    Logger& logger = service->m_logger;
    auto sites = LiveSites::Start(
        storage, [&logger](const std::string& line) { logger.Line(line); }, service->m_watch.get());
    if (!sites)
        return sites.Failed();
    service->m_sites = std::move(*sites);
    service->m_watch->StartTelling();

    if (auto bound = service->m_server.Bind(); !bound)
        return bound.Failed();
    std::string origin =
        settings.publicOrigin.empty() ? service->m_server.Origin() : settings.publicOrigin;
    while (!origin.empty() && origin.back() == '/')
        origin.pop_back();
    if (settings.guestRatePerMinute > 0)
        service->m_guestRate = std::make_unique<GuestRateLimit>(settings.guestRatePerMinute,
                                                                settings.guestRatePerMinute);
    service->m_writes = std::make_unique<WriteQueue>(service->m_logger);
    service->m_context = std::unique_ptr<ServiceContext>(
        new ServiceContext{*service->m_accounts, settings.picturesDir, origin,
                           service->m_guestRate.get(), settings.trustedProxies,
                           [writes = service->m_writes.get()](std::function<void()> task) {
                               return writes->Post(std::move(task));
                           },
                           &service->m_watch->readiness});

    const ServiceContext& context = *service->m_context;
    const LiveSites& live = *service->m_sites;
    auto started = service->m_server.Start([&live, &context]() -> Result<RequestHandler> {
        std::shared_ptr<SiteQueries> reader = live.Queries();
        return RequestHandler(
            [&context, reader](std::string_view target, const RequestClient& client) {
                return Answer(context, *reader, target, client);
            });
    });
    if (!started)
        return started.Failed();

    if (counting) {
        service->m_metricsServer = std::make_unique<MetricsServer>(*settings.metricsListener);
        Accounts* signIns = service->m_accounts.get();
        const ServiceWatch* watch = service->m_watch.get();
        auto render = [&storage, signIns, counting, watch] {
            MetricsSample sample;
            sample.listLoadedAt = watch->LoadedAt();
            sample.databaseUp = watch->readiness.DatabaseUp(std::chrono::steady_clock::now());
            // A shared store counts its own failures.
            if (const auto active = signIns->LiveCount())
                sample.activeAccounts = *active;
            // The import keeps the count beside the sites: a scrape need not count them.
            const auto last = storage.LastImport();
            if (last && *last) {
                sample.lastImport = (*last)->at;
                sample.sites = (*last)->sites;
            } else if (last) {
                if (const auto count = storage.SiteCount())
                    sample.sites = *count;
                else
                    counting->DatabaseError();
            } else {
                counting->DatabaseError();
            }
            sample.reconnects = storage.Reconnects();
            return counting->Render(sample);
        };
        if (auto served = service->m_metricsServer->Start(render); !served)
            return served.Failed();
    }
    return service;
}

// Empty when no metrics server was set up.
std::string Service::MetricsUrl() const
{
    return m_metricsServer ? m_metricsServer->Url() : std::string();
}

void Service::Drain()
{
    m_watch->readiness.Stopping();
}

void Service::Stop()
{
    m_watch->readiness.Stopping();
    m_server.Stop();
    if (m_metricsServer)
        m_metricsServer->Stop();
}

void Service::StopNow()
{
    m_watch->readiness.Stopping();
    m_server.StopNow();
    if (m_metricsServer)
        m_metricsServer->StopNow();
}

void Service::Wait()
{
    m_server.Wait();
    if (m_metricsServer)
        m_metricsServer->Wait();
}

bool Service::WaitFor(std::chrono::milliseconds atMost)
{
    if (!m_server.WaitFor(atMost))
        return false;
    if (m_metricsServer)
        m_metricsServer->Wait(); // stopped with the server, it ends at once
    return true;
}

} // namespace kelvo

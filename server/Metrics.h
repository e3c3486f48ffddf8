#pragma once
// What kelvo-service counts for its operators, in the Prometheus text format, served on a
// listener of its own (--metrics-listen) so that the public port never shows it. The counting
// costs a few relaxed atomic increments per request; without --metrics-listen nothing counts.

#include "server/GuestRate.h"
#include "server/HttpServer.h"
#include "server/Reply.h"
#include "server/Result.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo {

class SharedAccountStore;

/// What is read at the moment of a scrape rather than counted; a failed reading leaves its
/// metric out (and counts a database error).
struct MetricsSample
{
    std::optional<std::int64_t> activeAccounts;
    std::optional<std::int64_t> sites;
    std::optional<std::int64_t> lastImport; // seconds since the epoch; nullopt: never imported
    std::uint64_t reconnects = 0;
    std::optional<double> listLoadedAt; // when this instance put its list in place (epoch seconds)
    std::optional<bool> databaseUp;
};

/// What the process holds, as Prometheus's own process_* metrics name it; a reading that cannot
/// be had is left out.
struct ProcessSample
{
    std::optional<double> residentBytes;
    std::optional<double> cpuSeconds;
    std::optional<double> openFds;
    std::optional<double> maxFds;
    double startTime = 0; // seconds since the epoch
};

/// This process's readings now; `startTime` as given.
ProcessSample ReadProcess(double startTime);

class Metrics final : public ServerObserver
{
public:
    /// Counts answers by their method: `methods` are every label a routed answer carries (the
    /// last one stands for any other), `guestAccounts` the one whose answers give out guest
    /// accounts. A request refused before it was routed is counted as "refused".
    Metrics(std::vector<std::string_view> methods, std::string_view guestAccounts);

    void Answered(const Reply& reply, std::chrono::steady_clock::duration took) override;
    void ConnectionOpened() override;
    void ConnectionClosed() override;
    void ConnectionRefused(bool descriptorsFull) override;
    void DatabaseError();

    /// The text served at /metrics.
    std::string Render(const MetricsSample& sample) const;
    /// When the Metrics were made, in seconds since the epoch: the process's start, near enough.
    double StartTime() const { return m_startTime; }

    static constexpr std::size_t StatusCount = 10; // the statuses the service answers, and "other"
    static constexpr std::size_t ReturnCodeCount = 7; // 0..5, and none
    static constexpr std::size_t BucketCount = 12;

private:
    using Counter = std::atomic<std::uint64_t>;
    // The label of each method's series, from a fixed few: no client can make up new series.
    std::size_t MethodIndex(std::string_view method) const;

    std::vector<std::string_view> m_methods; // "refused" first
    std::size_t m_guestAccounts = 0;         // the index of the method that gives out accounts
    std::vector<Counter> m_requests;         // by method, status and return code
    std::vector<Counter> m_buckets;          // by method, BucketCount + 1 each (the last: +Inf)
    std::vector<Counter> m_latencyNanos;     // by method
    std::atomic<std::int64_t> m_open{0};
    Counter m_accepted{0};
    Counter m_issued{0};
    Counter m_refused{0};
    std::array<Counter, GuestLimitLabels.size()> m_rateLimited{}; // by GuestLimitLabels
    Counter m_databaseErrors{0};
    Counter m_refusedForAddress{0};
    Counter m_refusedForDescriptors{0};
    double m_startTime = 0;
};

/// `store` with every failed call counted as a database error.
std::shared_ptr<SharedAccountStore> CountingFailures(std::shared_ptr<SharedAccountStore> store,
                                                     Metrics& metrics);

/// The listener of --metrics-listen: GET /metrics answers `render()`, anything else 404.
class MetricsServer final
{
public:
    explicit MetricsServer(ServerConfig config);
    Result<void> Start(std::function<std::string()> render);
    /// "http://host:port/metrics".
    std::string Url() const;
    void Stop();
    void StopNow();
    void Wait();

private:
    HttpServer m_server;
};

} // namespace kelvo

#pragma once
// What kelvo-service counts for its operators, in the Prometheus text format, served on a
// listener of its own (--metrics-listen) so that the public port never shows it. The counting
// costs a few relaxed atomic increments per request; without --metrics-listen nothing counts.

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

namespace kelvo {

class SiteQueries;
class SharedAccountStore;

/// What is read at the moment of a scrape rather than counted; a failed reading leaves its
/// metric out (and counts a database error).
struct MetricsSample
{
    std::optional<std::int64_t> activeAccounts;
    std::optional<std::int64_t> sites;
    std::optional<std::int64_t> lastImport; // seconds since the epoch; nullopt: never imported
    std::uint64_t reconnects = 0;
};

class Metrics final : public ServerObserver
{
public:
    Metrics();

    void Answered(std::string_view target, const Reply& reply,
                  std::chrono::steady_clock::duration took) override;
    void ConnectionOpened() override;
    void ConnectionClosed() override;
    void DatabaseError();

    /// The text served at /metrics.
    std::string Render(const MetricsSample& sample) const;

    /// The method label of a request target: one of a fixed few, so that no client can make
    /// up new series.
    static std::string_view MethodOf(std::string_view target);
    /// The return code of a <kelvo returncode="N"> answer; nullopt for any other body.
    static std::optional<int> ReturnCodeOf(const Reply& reply);

    static constexpr int MethodCount = 10;
    static constexpr int StatusCount = 10;    // the statuses the service answers, and "other"
    static constexpr int ReturnCodeCount = 7; // 0..5, and none
    static constexpr int BucketCount = 12;

private:
    using Counter = std::atomic<std::uint64_t>;
    std::array<Counter, MethodCount * StatusCount * ReturnCodeCount> m_requests{};
    std::array<Counter, MethodCount*(BucketCount + 1)> m_buckets{}; // the last one is +Inf
    std::array<Counter, MethodCount> m_latencyNanos{};
    std::atomic<std::int64_t> m_open{0};
    Counter m_accepted{0};
    Counter m_issued{0};
    Counter m_refused{0};
    Counter m_databaseErrors{0};
};

/// `queries` with every failed call counted as a database error.
std::unique_ptr<SiteQueries> CountingFailures(std::unique_ptr<SiteQueries> queries,
                                              Metrics& metrics);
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
    void Wait();

private:
    HttpServer m_server;
};

} // namespace kelvo

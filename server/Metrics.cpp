/*
 * Counts requests, connections, guest accounts and database failures in atomics, and writes them
 * out as Prometheus text when asked. The server calls Answered and the Connection methods, the
 * store wrapper calls DatabaseError, and Render reads the same counters with no lock, so one
 * scrape is not a single instant across series. Series live in flat vectors indexed by method,
 * status and return code; Answered and Render must compute the same index. MetricsServer holds no
 * counters: it calls the function it was given for each scrape.
 */
#include "server/Metrics.h"

#include "common/Version.h"
#include "server/AccountStore.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>

namespace kelvo {
namespace {

// A request refused before it was routed (a bad request, a method other than GET, an
// oversized one): it carries no method.
constexpr std::string_view Refused = "refused";

// A status's place here is its index in m_requests and its label in Render, so both follow when
// the list changes; StatusCount has to stay one longer, for "other".
constexpr std::array<unsigned, Metrics::StatusCount - 1> Statuses = {200, 400, 404, 405, 413,
                                                                     414, 431, 500, 503};

// Upper bounds in seconds, inclusive, and in rising order: Answered stops at the first one that is
// not exceeded, and Render's running sums need the same order.
constexpr std::array<double, Metrics::BucketCount> BucketBounds = {
    0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 1.0};

// 404 gives 2; a status not in the list, such as 302, gives 9, the index labelled "other".
std::size_t StatusIndex(unsigned status)
{
    for (std::size_t i = 0; i < Statuses.size(); ++i)
        if (Statuses[i] == status)
            return i;
    return Metrics::StatusCount - 1;
}

// Fifteen significant digits print 0.00025 as just that, without the binary noise of seventeen,
// and still leave epoch seconds of ten digits five decimals.
std::string Number(double value)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.15g", value);
    return text;
}

void Family(std::string& out, std::string_view name, std::string_view type, std::string_view help)
{
    out.append("# HELP ").append(name).append(" ").append(help).append("\n");
    out.append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

void Single(std::string& out, std::string_view name, std::string_view type, std::string_view help,
            const std::string& value)
{
    Family(out, name, type, help);
    out.append(name).append(" ").append(value).append("\n");
}

// Passes each call on to the wrapped store and its result back as it came, counting failures on
// the way. It holds the store by shared ownership but the Metrics by reference, so the Metrics
// have to outlive it.
class CountingAccountStore final : public SharedAccountStore
{
public:
    CountingAccountStore(std::shared_ptr<SharedAccountStore> inner, Metrics& metrics)
        : m_inner(std::move(inner)), m_metrics(metrics)
    {
    }

    Result<Claimed> Claim(const AccountRecord& record, std::int64_t now, std::int64_t idleSeconds,
                          std::int64_t pendingSeconds, int startId,
                          const IssueLimits& limits) override
    {
        return Counted(m_inner->Claim(record, now, idleSeconds, pendingSeconds, startId, limits));
    }
    Result<std::optional<StoredAccount>> Fetch(int id) override
    {
        return Counted(m_inner->Fetch(id));
    }
    Result<bool> MarkLoggedOn(int id, const std::array<unsigned char, 32>& hash,
                              std::int64_t now) override
    {
        return Counted(m_inner->MarkLoggedOn(id, hash, now));
    }
    Result<bool> Touch(int id, const std::array<unsigned char, 32>& hash, std::int64_t now) override
    {
        return Counted(m_inner->Touch(id, hash, now));
    }
    Result<std::int64_t> CountLive(std::int64_t now, std::int64_t idleSeconds,
                                   std::int64_t pendingSeconds) override
    {
        return Counted(m_inner->CountLive(now, idleSeconds, pendingSeconds));
    }

private:
    // The test is on the Result, not on what it holds: a Fetch that succeeds with no account, or a
    // Touch that succeeds with false, is not counted as an error.
    template <typename T> T Counted(T result)
    {
        if (!result)
            m_metrics.DatabaseError();
        return result;
    }

    std::shared_ptr<SharedAccountStore> m_inner;
    Metrics& m_metrics;
};

} // namespace

// Keeps views, not copies, of the labels, so their text has to outlive the object. The list must
// not be empty, or unknown methods would land on "refused".
Metrics::Metrics(std::vector<std::string_view> methods, std::string_view guestAccounts)
    : m_methods(std::move(methods))
{
    // Goes in before the index is looked up and the vectors are sized: it moves every label up by
    // one, and index 0 is what MethodIndex gives for an empty method.
    m_methods.insert(m_methods.begin(), Refused);
    m_guestAccounts = MethodIndex(guestAccounts);
    // Atomics can be neither copied nor moved, so the vectors get their final size here, all zero,
    // and never grow; that also lets threads index them without a lock. Each method takes 10 * 7 =
    // 70 request counters and 13 buckets.
    m_requests = std::vector<Counter>(m_methods.size() * StatusCount * ReturnCodeCount);
    m_buckets = std::vector<Counter>(m_methods.size() * (BucketCount + 1));
    m_latencyNanos = std::vector<Counter>(m_methods.size());
    m_startTime =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Each reading stands alone: one that fails leaves its optional empty and the others go on.
ProcessSample ReadProcess(double startTime)
{
    ProcessSample p;
    p.startTime = startTime;
    // The second field of statm: pages resident.
    if (std::ifstream statm("/proc/self/statm"); statm) {
        double size = 0;
        double resident = 0;
        if (statm >> size >> resident)
            p.residentBytes = resident * static_cast<double>(::sysconf(_SC_PAGESIZE));
    }
    if (timespec cpu{}; ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu) == 0)
        p.cpuSeconds = static_cast<double>(cpu.tv_sec) + static_cast<double>(cpu.tv_nsec) / 1e9;
    // With the error_code overloads a failure does not throw; one in mid-listing ends the loop and
    // drops the count rather than giving a partial one.
    std::error_code ec;
    double open = 0;
    for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end;
         it.increment(ec))
        ++open;
    if (!ec)
        p.openFds = open - 1; // the listing's own
    if (rlimit limit{}; ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
        p.maxFds = static_cast<double>(limit.rlim_cur);
    return p;
}

// The search starts at 1, so a method that happens to be called "refused" does not mix with the
// unrouted requests; it ends, like any unknown one, at the last label.
std::size_t Metrics::MethodIndex(std::string_view method) const
{
    if (method.empty())
        return 0;
    for (std::size_t i = 1; i < m_methods.size(); ++i)
        if (m_methods[i] == method)
            return i;
    return m_methods.size() - 1;
}

void Metrics::Answered(const Reply& reply, std::chrono::steady_clock::duration took)
{
    const std::size_t method = MethodIndex(reply.method);
    // The last index stands for an answer that is not a <kelvo> envelope.
    const std::size_t codeIndex =
        reply.returnCode
            ? std::min(static_cast<std::size_t>(*reply.returnCode), ReturnCodeCount - 1)
            : ReturnCodeCount - 1;
    // The index runs by method, then status, then return code: method 2, status 404 (index 2) and
    // code 0 give (2 * 10 + 2) * 7 + 0 = 154.
    const std::size_t series =
        (method * StatusCount + StatusIndex(reply.status)) * ReturnCodeCount + codeIndex;
    m_requests[series].fetch_add(1, std::memory_order_relaxed);

    const double seconds = std::chrono::duration<double>(took).count();
    // One bucket only; Render does the adding up. 3 ms passes the first five bounds and stops at
    // index 5 (0.005); more than 1 s ends at index 12, +Inf.
    std::size_t bucket = 0;
    while (bucket < BucketCount && seconds > BucketBounds[bucket])
        ++bucket;
    m_buckets[method * (BucketCount + 1) + bucket].fetch_add(1, std::memory_order_relaxed);
    m_latencyNanos[method].fetch_add(
        static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(took).count()),
        std::memory_order_relaxed);

    // An answer without a return code equals neither value, so it touches none of these counters.
    if (method == m_guestAccounts && reply.returnCode == ReturnCode::Ok) {
        m_issued.fetch_add(1, std::memory_order_relaxed);
    } else if (method == m_guestAccounts && reply.returnCode == ReturnCode::NoAccountFree) {
        // A limit's refusal names the limit; one without is every user id in use.
        const auto limit =
            std::find(GuestLimitLabels.begin(), GuestLimitLabels.end(), reply.guestLimit);
        // An unlisted limit is counted with the refusals that name none, and never indexes past
        // m_rateLimited.
        if (reply.guestLimit.empty() || limit == GuestLimitLabels.end())
            m_refused.fetch_add(1, std::memory_order_relaxed);
        else
            m_rateLimited[static_cast<std::size_t>(limit - GuestLimitLabels.begin())].fetch_add(
                1, std::memory_order_relaxed);
    }
}

void Metrics::ConnectionOpened()
{
    // The gauge is right only while each opening is matched by one ConnectionClosed; the accepted
    // total never goes down.
    m_open.fetch_add(1, std::memory_order_relaxed);
    m_accepted.fetch_add(1, std::memory_order_relaxed);
}

void Metrics::ConnectionClosed()
{
    m_open.fetch_sub(1, std::memory_order_relaxed);
}

void Metrics::ConnectionRefused(bool descriptorsFull)
{
    (descriptorsFull ? m_refusedForDescriptors : m_refusedForAddress)
        .fetch_add(1, std::memory_order_relaxed);
}

void Metrics::DatabaseError()
{
    m_databaseErrors.fetch_add(1, std::memory_order_relaxed);
}

// Writes each family with its samples together, as the format asks. An empty optional in the
// sample drops its whole family, header included.
std::string Metrics::Render(const MetricsSample& sample) const
{
    std::string out;
    Family(out, "kelvo_build_info", "gauge", "The version of kelvo-service, in its label.");
    out.append("kelvo_build_info{version=\"").append(ulvane::Version()).append("\"} 1\n");

    Family(out, "kelvo_requests_total", "counter",
           "Requests answered, by method, HTTP status and the answer's return code (none: not "
           "a <kelvo> answer).");
    for (std::size_t m = 0; m < m_methods.size(); ++m)
        for (std::size_t s = 0; s < StatusCount; ++s)
            for (std::size_t c = 0; c < ReturnCodeCount; ++c) {
                const auto n = m_requests[(m * StatusCount + s) * ReturnCodeCount + c].load(
                    std::memory_order_relaxed);
                // Each method has 70 combinations; those never seen are left out, so a series
                // first appears with its first answer.
                if (n == 0)
                    continue;
                out.append("kelvo_requests_total{method=\"").append(m_methods[m]);
                out.append("\",status=\"")
                    .append(s < StatusCount - 1 ? std::to_string(Statuses[s]) : "other");
                out.append("\",returncode=\"")
                    .append(c < ReturnCodeCount - 1 ? std::to_string(c) : "none");
                out.append("\"} ").append(std::to_string(n)).append("\n");
            }

    Family(out, "kelvo_request_duration_seconds", "histogram",
           "Time from a request read to its answer made (a streamed site list: to its start), by "
           "method.");
    for (std::size_t m = 0; m < m_methods.size(); ++m) {
        std::array<std::uint64_t, BucketCount + 1> counts{};
        std::uint64_t total = 0;
        // The buckets are loaded once and both the total and the running sums come from that copy,
        // so +Inf equals the count even while requests come in.
        for (std::size_t b = 0; b <= BucketCount; ++b) {
            counts[b] = m_buckets[m * (BucketCount + 1) + b].load(std::memory_order_relaxed);
            total += counts[b];
        }
        if (total == 0)
            continue;
        const std::string label = std::string("method=\"").append(m_methods[m]).append("\"");
        std::uint64_t cumulative = 0;
        for (std::size_t b = 0; b <= BucketCount; ++b) {
            // The format wants each bucket to hold all at or below its bound: counts of 2, 0, 1
            // are written as 2, 2, 3.
            cumulative += counts[b];
            out.append("kelvo_request_duration_seconds_bucket{").append(label);
            out.append(",le=\"").append(b < BucketCount ? Number(BucketBounds[b]) : "+Inf");
            out.append("\"} ").append(std::to_string(cumulative)).append("\n");
        }
        out.append("kelvo_request_duration_seconds_sum{").append(label).append("} ");
        out.append(
               Number(static_cast<double>(m_latencyNanos[m].load(std::memory_order_relaxed)) / 1e9))
            .append("\n");
        out.append("kelvo_request_duration_seconds_count{").append(label).append("} ");
        out.append(std::to_string(total)).append("\n");
    }

    Single(out, "kelvo_open_connections", "gauge", "Client connections open now.",
           std::to_string(m_open.load(std::memory_order_relaxed)));
    Single(out, "kelvo_connections_total", "counter", "Client connections accepted.",
           std::to_string(m_accepted.load(std::memory_order_relaxed)));
    Family(out, "kelvo_connections_refused_total", "counter",
           "Connections closed as soon as accepted: their address held as many as it may, or no "
           "file descriptor was left.");
    out.append("kelvo_connections_refused_total{reason=\"address_limit\"} ")
        .append(std::to_string(m_refusedForAddress.load(std::memory_order_relaxed)))
        .append("\n");
    out.append("kelvo_connections_refused_total{reason=\"descriptors\"} ")
        .append(std::to_string(m_refusedForDescriptors.load(std::memory_order_relaxed)))
        .append("\n");
    Single(out, "kelvo_guest_accounts_issued_total", "counter", "Guest accounts given out.",
           std::to_string(m_issued.load(std::memory_order_relaxed)));
    Single(out, "kelvo_guest_accounts_refused_total", "counter",
           "Guest accounts asked for while every user id was in use.",
           std::to_string(m_refused.load(std::memory_order_relaxed)));
    Family(out, "kelvo_guest_accounts_rate_limited_total", "counter",
           "Guest accounts refused by a limit on new guests, by the limit: address (new ones a "
           "minute from one IPv4 address), net64 (the same from one IPv6 /64), total (new ones a "
           "minute for the whole service), held (held at once by one address or /64).");
    // Unlike the request series these are written at zero too, so each limit is there from the
    // first scrape.
    for (std::size_t i = 0; i < GuestLimitLabels.size(); ++i)
        out.append("kelvo_guest_accounts_rate_limited_total{limit=\"")
            .append(GuestLimitLabels[i])
            .append("\"} ")
            .append(std::to_string(m_rateLimited[i].load(std::memory_order_relaxed)))
            .append("\n");
    if (sample.activeAccounts)
        Single(out, "kelvo_guest_accounts_active", "gauge",
               "Guest accounts live now (issued or used within their time).",
               std::to_string(*sample.activeAccounts));
    Single(out, "kelvo_database_errors_total", "counter",
           "Database calls that failed while answering.",
           std::to_string(m_databaseErrors.load(std::memory_order_relaxed)));
    Single(out, "kelvo_database_reconnects_total", "counter",
           "Connections to the database made again after one broke.",
           std::to_string(sample.reconnects));
    if (sample.sites)
        Single(out, "kelvo_sites", "gauge", "Sites in the database.",
               std::to_string(*sample.sites));
    if (sample.lastImport)
        Single(out, "kelvo_sites_last_import_timestamp_seconds", "gauge",
               "When the database's sites were last replaced, in seconds since the epoch.",
               std::to_string(*sample.lastImport));
    if (sample.listLoadedAt)
        Single(out, "kelvo_sites_loaded_timestamp_seconds", "gauge",
               "When this instance put the site list it answers from in place, in seconds since "
               "the epoch.",
               Number(*sample.listLoadedAt));
    if (sample.databaseUp)
        Single(out, "kelvo_database_up", "gauge",
               "1 while the database answers (within the last few seconds), else 0.",
               *sample.databaseUp ? "1" : "0");

    // Read anew at each scrape, except the start time, which the constructor fixed.
    const ProcessSample process = ReadProcess(m_startTime);
    if (process.residentBytes)
        Single(out, "process_resident_memory_bytes", "gauge", "Resident memory size in bytes.",
               Number(*process.residentBytes));
    if (process.cpuSeconds)
        Single(out, "process_cpu_seconds_total", "counter",
               "Total user and system CPU time spent in seconds.", Number(*process.cpuSeconds));
    if (process.openFds)
        Single(out, "process_open_fds", "gauge", "Number of open file descriptors.",
               Number(*process.openFds));
    if (process.maxFds)
        Single(out, "process_max_fds", "gauge", "Maximum number of open file descriptors.",
               Number(*process.maxFds));
    Single(out, "process_start_time_seconds", "gauge",
           "Start time of the process since unix epoch in seconds.", Number(process.startTime));
    return out;
}

// NOLINTNEXTLINE(performance-unnecessary-value-param): moved; clang-tidy 14 misses it
std::shared_ptr<SharedAccountStore> CountingFailures(std::shared_ptr<SharedAccountStore> store,
                                                     Metrics& metrics)
{
    return std::make_shared<CountingAccountStore>(std::move(store), metrics);
}

MetricsServer::MetricsServer(ServerConfig config) : m_server(std::move(config)) {}

// Binding comes first and apart, so that a port that cannot be had is reported under the option
// that named it. render runs once for each request to /metrics, so what it captures has to live
// until the server has stopped.
Result<void> MetricsServer::Start(std::function<std::string()> render)
{
    if (auto bound = m_server.Bind(); !bound)
        return Fail("--metrics-listen: " + bound.Error());
    return m_server.Start([render = std::move(render)]() -> Result<RequestHandler> {
        return RequestHandler([render](std::string_view target, const RequestClient&) {
            Reply reply;
            // Set before the path is looked at, so the 404 carries it too.
            reply.noStore = true;
            // The query is cut off before an exact comparison: /metrics?a=1 is served, /metrics/
            // is not.
            if (target.substr(0, target.find('?')) != "/metrics") {
                reply.status = 404;
                reply.contentType = "text/plain; charset=utf-8";
                reply.body = "not found: the metrics are at /metrics\n";
                return reply;
            }
            // 0.0.4 is the version of the Prometheus text format, not of the service.
            reply.contentType = "text/plain; version=0.0.4; charset=utf-8";
            reply.body = render();
            return reply;
        });
    });
}

std::string MetricsServer::Url() const
{
    return m_server.Origin() + "/metrics";
}

void MetricsServer::Stop()
{
    m_server.Stop();
}

void MetricsServer::StopNow()
{
    m_server.StopNow();
}

void MetricsServer::Wait()
{
    m_server.Wait();
}

} // namespace kelvo

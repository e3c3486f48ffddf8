#pragma once
// One libpq connection of the PostgreSQL backend: connected with the service's defaults, its
// statements prepared once with a generic plan, made again when it breaks, so the service
// answers "internal error" while the database is away and serves again once it is back. Every
// call waits on the socket for a bounded time, since a database that is stopped (not gone)
// answers nothing and closes nothing: past its deadline a call is cancelled and the connection
// dropped, and the next call connects again. With the binary codecs of the values the queries
// send and read, and the URL's redaction for messages.

#include "server/Result.h"

#include <libpq-fe.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kelvo {

// Type ids of the parameters sent in binary (pg_type.h).
inline constexpr Oid Int4Oid = 23;
inline constexpr Oid Int8Oid = 20;
inline constexpr Oid ByteaOid = 17;

struct PgResultDeleter
{
    void operator()(PGresult* r) const { PQclear(r); }
};
using PgResult = std::unique_ptr<PGresult, PgResultDeleter>;

/// Binary parameters, kept alive until the statement has run.
class PgParams final
{
public:
    void Int4(std::int32_t v);
    void Int8(std::int64_t v);
    void Bytes(const unsigned char* data, std::size_t size) { Add(data, size); }

    int Count() const { return static_cast<int>(m_values.size()); }
    const char* const* Values();
    const int* Lengths() const { return m_lengths.data(); }
    const int* Formats() const { return m_formats.data(); }

private:
    void Add(const void* data, std::size_t size);

    std::vector<std::string> m_values;
    std::vector<const char*> m_pointers;
    std::vector<int> m_lengths;
    std::vector<int> m_formats;
};

/// Values of a binary result.
std::int64_t Int8At(const PGresult* r, int row, int col);
std::int32_t Int4At(const PGresult* r, int row, int col);
double Float8At(const PGresult* r, int row, int col);
std::string TextAt(const PGresult* r, int row, int col);

/// A statement a connection prepares whenever it connects.
struct PgStatement
{
    const char* name;
    std::string sql;
    std::vector<Oid> types;
};

/// How long a connection's calls may wait on the database; zero: without end.
struct PgLimits
{
    /// The connect with its session's set-up and its statements' preparation.
    std::chrono::milliseconds connect{5000};
    /// Each statement, from its send to its last result.
    std::chrono::milliseconds statement{0};
};

/// Connection settings as keyword and value, as PQconnectStartParams takes them.
using PgSettings = std::vector<std::pair<std::string, std::string>>;

/// A connection string parsed into one set of settings per host it names, in its order (one
/// set when it names one host), and the time each host may take (connect_timeout; zero: none).
struct PgHosts
{
    std::vector<PgSettings> attempts;
    std::chrono::milliseconds perHost{0};
};
Result<PgHosts> SplitHosts(const std::string& url);

class PgConnection final
{
public:
    /// `sessionSql` runs after each connect, before the statements are prepared.
    PgConnection(std::string url, std::vector<PgStatement> statements, std::string sessionSql,
                 PgLimits limits = {});
    ~PgConnection() { Close(); }
    PgConnection(const PgConnection&) = delete;
    PgConnection& operator=(const PgConnection&) = delete;

    PGconn* Raw() const { return m_conn; }

    /// Connects (again) when there is no good connection. A reconnection that failed is not
    /// tried again for a second, so that requests fail fast while the database is away.
    Result<void> Ensure();

    /// Runs `step` (giving a Result of any kind) on a good connection; when the connection broke
    /// under it, connects again at once and runs it a second time (the database may just have
    /// been restarted). The connect, the statements and the second try together take at most
    /// one statement's limit.
    template <typename Step> auto Run(Step&& step) -> decltype(step())
    {
        const RunBound bound(*this);
        if (auto ensured = Ensure(); !ensured)
            return ensured.Failed();
        m_timedOut = false;
        auto done = step();
        // A statement that ran out of time is not sent again: the caller waited enough.
        if (done || m_timedOut || PQstatus(m_conn) == CONNECTION_OK)
            return done;
        Close();
        if (!Ensure())
            return done;
        return step();
    }

    /// Runs a prepared statement; binary results.
    Result<PgResult> Prepared(const char* name, PgParams& params);
    /// Runs `sql` (one statement) with binary results.
    Result<PgResult> Query(const std::string& sql);
    /// The same with binary parameters, whose types `sql` gives by casts ($1::bigint).
    Result<PgResult> Query(const std::string& sql, PgParams& params);
    /// Runs `sql`, any number of statements.
    Result<void> Exec(const std::string& sql);
    /// Ends an open transaction after a failure, if the connection still stands.
    void Rollback();
    void Close();

    /// While the guard lives, each statement may take `atMost` (zero: without end) in place of
    /// the connection's limit, and gives up within a tenth of a second once `stopped` (when
    /// given) says so: a list's load, which takes as long as the list is big, may take longer
    /// than a look-up, and a service's counts less than an import. Calls made outside Prepared,
    /// Query and Exec (a COPY on Raw()) block as libpq does.
    class [[nodiscard]] Limit final
    {
    public:
        ~Limit();
        Limit(const Limit&) = delete;
        Limit& operator=(const Limit&) = delete;

    private:
        friend class PgConnection;
        Limit(PgConnection& conn, std::chrono::milliseconds atMost, std::function<bool()> stopped);
        PgConnection& m_conn;
        std::chrono::milliseconds m_before;
        std::function<bool()> m_stoppedBefore;
    };
    Limit Limited(std::chrono::milliseconds atMost, std::function<bool()> stopped = {});

private:
    using Clock = std::chrono::steady_clock;
    struct Within
    {
        Clock::time_point at;
        std::chrono::milliseconds span; // for the message
    };
    using Deadline = std::optional<Within>;

    class RunBound final
    {
    public:
        explicit RunBound(PgConnection& conn);
        ~RunBound();
        RunBound(const RunBound&) = delete;
        RunBound& operator=(const RunBound&) = delete;

    private:
        PgConnection& m_conn;
        bool m_set = false;
    };

    Result<void> Connect();
    // One host's connect, until `deadline`; m_conn stands on success, is closed otherwise.
    Result<void> ConnectTo(const PgSettings& settings, Deadline deadline);
    // Sends with `send` (a PQsend* call) and waits for the results until `deadline`: the last
    // result, or the first that is an error.
    Result<PgResult> Call(const std::function<int(PGconn*)>& send, Deadline deadline);
    // Waits until libpq has sent everything and holds a whole result, or `deadline` passed.
    Result<void> AwaitResult(Deadline deadline);
    Deadline StatementDeadline() const;
    // `deadline`, or the end of the Run it is part of when that comes first.
    Deadline Earlier(Deadline deadline) const;
    // Past the deadline: the statement cancelled (not waited for) and the connection dropped.
    Failure GiveUp(const std::string& why);
    std::string LastError() const;

    std::string m_url;
    std::vector<PgStatement> m_statements;
    std::string m_sessionSql;
    PgLimits m_limits;
    std::function<bool()> m_stopped;
    Deadline m_runUntil; // within Run
    PGconn* m_conn = nullptr;
    bool m_connectedBefore = false;
    bool m_timedOut = false; // by the last call
    std::optional<std::chrono::steady_clock::time_point> m_failedAt;
    std::string m_lastError;
};

/// The connection's last error, on one line.
std::string PgError(PGconn* conn);

/// How many times a connection of this process was made again after it had stood (for the
/// metrics).
std::uint64_t PgReconnects();

/// `url` with any password in it replaced by "***", for messages.
std::string RedactedUrl(const std::string& url);

} // namespace kelvo

#pragma once
// One libpq connection of the PostgreSQL backend: connected with the service's defaults, its
// statements prepared once with a generic plan, made again when it breaks, so the service
// answers "internal error" while the database is away and serves again once it is back. With
// the binary codecs of the values the queries send and read, and the URL's redaction for
// messages.

#include "server/Result.h"

#include <libpq-fe.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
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

class PgConnection final
{
public:
    /// `sessionSql` runs after each connect, before the statements are prepared.
    PgConnection(std::string url, std::vector<PgStatement> statements, std::string sessionSql);
    ~PgConnection() { Close(); }
    PgConnection(const PgConnection&) = delete;
    PgConnection& operator=(const PgConnection&) = delete;

    PGconn* Raw() const { return m_conn; }

    /// Connects (again) when there is no good connection. A reconnection that failed is not
    /// tried again for a second, so that requests fail fast while the database is away.
    Result<void> Ensure();

    /// Runs `step` (giving a Result of any kind) on a good connection; when the connection broke
    /// under it, connects again at once and runs it a second time (the database may just have
    /// been restarted).
    template <typename Step> auto Run(Step&& step) -> decltype(step())
    {
        if (auto ensured = Ensure(); !ensured)
            return ensured.Failed();
        auto done = step();
        if (done || PQstatus(m_conn) == CONNECTION_OK)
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

private:
    Result<void> Connect();
    std::string LastError() const;

    std::string m_url;
    std::vector<PgStatement> m_statements;
    std::string m_sessionSql;
    PGconn* m_conn = nullptr;
    bool m_connectedBefore = false;
    std::optional<std::chrono::steady_clock::time_point> m_failedAt;
    std::string m_lastError;
};

/// Serving connections (the accounts'): a generic plan for every execution, and no query may
/// hold a thread for long.
inline constexpr const char* ServingSession = "SET plan_cache_mode = force_generic_plan;"
                                              "SET statement_timeout = '10s';"
                                              "SET client_min_messages = warning;";

/// The connection's last error, on one line.
std::string PgError(PGconn* conn);

/// How many times a connection of this process was made again after it had stood (for the
/// metrics).
std::uint64_t PgReconnects();

/// `url` with any password in it replaced by "***", for messages.
std::string RedactedUrl(const std::string& url);

} // namespace kelvo

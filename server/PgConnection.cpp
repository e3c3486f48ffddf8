#include "server/PgConnection.h"

#include <arpa/inet.h>

#include <atomic>
#include <cstring>

namespace kelvo {
namespace {

constexpr auto ReconnectPause = std::chrono::milliseconds(1000);

std::atomic<std::uint64_t> g_reconnects{0};

std::uint32_t Be32(const char* p)
{
    std::uint32_t n = 0;
    std::memcpy(&n, p, sizeof n);
    return ntohl(n);
}

} // namespace

std::string PgError(PGconn* conn)
{
    const char* message = conn ? PQerrorMessage(conn) : nullptr;
    std::string text = message ? message : "";
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    for (char& c : text)
        if (c == '\n')
            c = ' ';
    return text;
}

namespace {

bool Succeeded(const PgResult& r)
{
    const auto status = r ? PQresultStatus(r.get()) : PGRES_FATAL_ERROR;
    return status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK;
}

} // namespace

void PgParams::Int4(std::int32_t v)
{
    const std::uint32_t n = htonl(static_cast<std::uint32_t>(v));
    Add(&n, sizeof n);
}

void PgParams::Int8(std::int64_t v)
{
    const auto u = static_cast<std::uint64_t>(v);
    const std::uint32_t parts[2] = {htonl(static_cast<std::uint32_t>(u >> 32)),
                                    htonl(static_cast<std::uint32_t>(u))};
    Add(parts, sizeof parts);
}

const char* const* PgParams::Values()
{
    m_pointers.clear();
    for (const std::string& v : m_values)
        m_pointers.push_back(v.data());
    return m_pointers.data();
}

void PgParams::Add(const void* data, std::size_t size)
{
    m_values.emplace_back(static_cast<const char*>(data), size);
    m_lengths.push_back(static_cast<int>(size));
    m_formats.push_back(1);
}

std::int64_t Int8At(const PGresult* r, int row, int col)
{
    const char* p = PQgetvalue(r, row, col);
    return static_cast<std::int64_t>((static_cast<std::uint64_t>(Be32(p)) << 32) | Be32(p + 4));
}

std::int32_t Int4At(const PGresult* r, int row, int col)
{
    return static_cast<std::int32_t>(Be32(PQgetvalue(r, row, col)));
}

double Float8At(const PGresult* r, int row, int col)
{
    const std::int64_t bits = Int8At(r, row, col);
    double v = 0;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

std::string TextAt(const PGresult* r, int row, int col)
{
    return std::string(PQgetvalue(r, row, col), static_cast<std::size_t>(PQgetlength(r, row, col)));
}

PgConnection::PgConnection(std::string url, std::vector<PgStatement> statements,
                           std::string sessionSql)
    : m_url(std::move(url)), m_statements(std::move(statements)),
      m_sessionSql(std::move(sessionSql))
{
}

Result<void> PgConnection::Ensure()
{
    if (m_conn && PQstatus(m_conn) == CONNECTION_OK)
        return {};
    const auto now = std::chrono::steady_clock::now();
    if (m_failedAt && now - *m_failedAt < ReconnectPause)
        return Fail("database unreachable: " + m_lastError);
    auto connected = Connect();
    if (connected) {
        if (m_connectedBefore)
            g_reconnects.fetch_add(1, std::memory_order_relaxed);
        m_connectedBefore = true;
        m_failedAt.reset();
        return connected;
    }
    m_failedAt = now;
    m_lastError = connected.Error();
    return connected;
}

Result<PgResult> PgConnection::Prepared(const char* name, PgParams& params)
{
    PgResult r(PQexecPrepared(m_conn, name, params.Count(), params.Values(), params.Lengths(),
                              params.Formats(), 1));
    if (!Succeeded(r))
        return Fail(std::string(name) + ": " + LastError());
    return r;
}

Result<PgResult> PgConnection::Query(const std::string& sql)
{
    PgResult r(PQexecParams(m_conn, sql.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 1));
    if (!Succeeded(r))
        return Fail(LastError());
    return r;
}

Result<PgResult> PgConnection::Query(const std::string& sql, PgParams& params)
{
    PgResult r(PQexecParams(m_conn, sql.c_str(), params.Count(), nullptr, params.Values(),
                            params.Lengths(), params.Formats(), 1));
    if (!Succeeded(r))
        return Fail(LastError());
    return r;
}

Result<void> PgConnection::Exec(const std::string& sql)
{
    if (!Succeeded(PgResult(PQexec(m_conn, sql.c_str()))))
        return Fail(LastError());
    return {};
}

void PgConnection::Rollback()
{
    // Whatever made us roll back is the error to tell; a failed ROLLBACK adds nothing to it.
    if (m_conn && PQstatus(m_conn) == CONNECTION_OK)
        (void)Exec("ROLLBACK");
}

void PgConnection::Close()
{
    if (m_conn)
        PQfinish(m_conn);
    m_conn = nullptr;
}

std::string PgConnection::LastError() const
{
    return PgError(m_conn);
}

Result<void> PgConnection::Connect()
{
    Close();
    // Later entries win, so the URL's own settings override these defaults.
    const char* keys[] = {"connect_timeout", "tcp_user_timeout", "application_name", "dbname",
                          nullptr};
    const char* values[] = {"5", "10000", "kelvo-service", m_url.c_str(), nullptr};
    m_conn = PQconnectdbParams(keys, values, 1);
    if (!m_conn)
        return Fail("out of memory");
    if (PQstatus(m_conn) != CONNECTION_OK) {
        auto failed = Fail("cannot connect to " + RedactedUrl(m_url) + ": " + LastError());
        Close();
        return failed;
    }
    if (!m_sessionSql.empty())
        if (auto set = Exec(m_sessionSql); !set) {
            Close();
            return set;
        }
    for (const PgStatement& s : m_statements) {
        PgResult r(PQprepare(m_conn, s.name, s.sql.c_str(), static_cast<int>(s.types.size()),
                             s.types.data()));
        if (!r || PQresultStatus(r.get()) != PGRES_COMMAND_OK) {
            auto failed = Fail(std::string("prepare ") + s.name + ": " + LastError());
            Close();
            return failed;
        }
    }
    return {};
}

std::uint64_t PgReconnects()
{
    return g_reconnects.load(std::memory_order_relaxed);
}

std::string RedactedUrl(const std::string& url)
{
    std::string out = url;
    const auto scheme = out.find("://");
    if (scheme != std::string::npos) {
        const auto start = scheme + 3;
        const auto end = out.find_first_of("/?", start);
        const auto at = out.rfind('@', end == std::string::npos ? std::string::npos : end);
        if (at != std::string::npos && at >= start) {
            const auto colon = out.find(':', start);
            if (colon != std::string::npos && colon < at)
                out.replace(colon + 1, at - colon - 1, "***");
        }
    }
    // password=... among the query parameters
    for (std::size_t pos = out.find("password="); pos != std::string::npos;
         pos = out.find("password=", pos + 1)) {
        if (pos > 0 && out[pos - 1] != '?' && out[pos - 1] != '&')
            continue;
        const auto valueStart = pos + 9;
        const auto valueEnd = out.find('&', valueStart);
        out.replace(valueStart,
                    (valueEnd == std::string::npos ? out.size() : valueEnd) - valueStart, "***");
    }
    return out;
}

} // namespace kelvo

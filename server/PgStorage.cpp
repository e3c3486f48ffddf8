#include "server/PgStorage.h"

#include "server/Accounts.h"
#include "server/Geo.h"
#include "server/SiteStore.h"

#include <libpq-fe.h>

#include <arpa/inet.h>

#include <charconv>
#include <chrono>
#include <cstring>
#include <mutex>

namespace kelvo {
namespace {

// Type ids of the parameters sent in binary (pg_type.h).
constexpr Oid Int4Oid = 23;
constexpr Oid Int8Oid = 20;
constexpr Oid Float8Oid = 701;
constexpr Oid ByteaOid = 17;

// Advisory lock keys: schema changes and account claims are serialised across instances.
constexpr std::int64_t SchemaLock = 0x6b656c766f01;
constexpr std::int64_t AccountLock = 0x6b656c766f02;

// A reconnection that failed is not tried again sooner, so that requests fail fast while the
// database is away instead of each one waiting for a connection time-out.
constexpr auto ReconnectPause = std::chrono::milliseconds(1000);
constexpr int CopyBatchBytes = 1 << 20;

std::string SitesTableSql(const char* name)
{
    return std::string("CREATE TABLE IF NOT EXISTS ") + name + R"sql((
  key bigint NOT NULL,
  groupid bigint NOT NULL,
  wireid integer NOT NULL,
  latitude double precision NOT NULL,
  longitude double precision NOT NULL,
  title text NOT NULL,
  description text NOT NULL,
  imagename text NOT NULL,
  devkeys text NOT NULL,
  position geometry(Point, 4326) GENERATED ALWAYS AS (ST_SetSRID(ST_MakePoint(longitude, latitude), 4326)) STORED))sql";
}

std::string SitesIndexSql(const char* table, const char* suffix)
{
    const std::string t = table;
    const std::string s = suffix;
    return "ALTER TABLE " + t + " ADD CONSTRAINT kelvo_sites_pkey" + s + " PRIMARY KEY (key);" +
           "CREATE INDEX kelvo_sites_position" + s + " ON " + t + " USING gist(position);" +
           "CREATE INDEX kelvo_sites_group" + s + " ON " + t + "(groupid, key);";
}

constexpr const char* AccountsTableSql = R"sql(
CREATE TABLE IF NOT EXISTS kelvo_accounts(
  id integer PRIMARY KEY CHECK (id BETWEEN 1 AND 32767),
  name text NOT NULL,
  salt bytea NOT NULL,
  hash bytea NOT NULL,
  issued bigint NOT NULL,
  loggedon boolean NOT NULL,
  lastused bigint NOT NULL))sql";

constexpr const char* SiteColumns =
    "key, wireid, groupid, latitude, longitude, title, description, imagename, devkeys";

struct ResultDeleter
{
    void operator()(PGresult* r) const { PQclear(r); }
};
using Result = std::unique_ptr<PGresult, ResultDeleter>;

// Binary parameters, kept alive until the statement has run.
class Params final
{
public:
    void Int4(std::int32_t v)
    {
        const std::uint32_t n = htonl(static_cast<std::uint32_t>(v));
        Add(&n, sizeof n);
    }
    void Int8(std::int64_t v)
    {
        const auto u = static_cast<std::uint64_t>(v);
        const std::uint32_t parts[2] = {htonl(static_cast<std::uint32_t>(u >> 32)),
                                        htonl(static_cast<std::uint32_t>(u))};
        Add(parts, sizeof parts);
    }
    void Float8(double v)
    {
        std::int64_t bits = 0;
        std::memcpy(&bits, &v, sizeof bits);
        Int8(bits);
    }
    void Bytes(const unsigned char* data, std::size_t size) { Add(data, size); }

    int Count() const { return static_cast<int>(m_values.size()); }
    const char* const* Values()
    {
        m_pointers.clear();
        for (const std::string& v : m_values)
            m_pointers.push_back(v.data());
        return m_pointers.data();
    }
    const int* Lengths() const { return m_lengths.data(); }
    const int* Formats() const { return m_formats.data(); }

private:
    void Add(const void* data, std::size_t size)
    {
        m_values.emplace_back(static_cast<const char*>(data), size);
        m_lengths.push_back(static_cast<int>(size));
        m_formats.push_back(1);
    }
    std::vector<std::string> m_values;
    std::vector<const char*> m_pointers;
    std::vector<int> m_lengths;
    std::vector<int> m_formats;
};

std::uint32_t Be32(const char* p)
{
    std::uint32_t n = 0;
    std::memcpy(&n, p, sizeof n);
    return ntohl(n);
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

void ReadSite(const PGresult* r, int row, Site& site)
{
    site.key = Int8At(r, row, 0);
    site.wireId = Int4At(r, row, 1);
    site.groupId = Int8At(r, row, 2);
    site.latitude = Float8At(r, row, 3);
    site.longitude = Float8At(r, row, 4);
    site.title = TextAt(r, row, 5);
    site.description = TextAt(r, row, 6);
    site.imageName = TextAt(r, row, 7);
    site.devKeys = TextAt(r, row, 8);
}

std::string Trimmed(const char* message)
{
    std::string text = message ? message : "";
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    for (char& c : text)
        if (c == '\n')
            c = ' ';
    return text;
}

struct Statement
{
    const char* name;
    std::string sql;
    std::vector<Oid> types;
};

// One libpq connection with its statements, made again when it breaks.
class PgConnection final
{
public:
    PgConnection(std::string url, std::vector<Statement> statements, std::string sessionSql)
        : m_url(std::move(url)), m_statements(std::move(statements)),
          m_sessionSql(std::move(sessionSql))
    {
    }
    ~PgConnection() { Close(); }
    PgConnection(const PgConnection&) = delete;
    PgConnection& operator=(const PgConnection&) = delete;

    PGconn* Raw() const { return m_conn; }

    /// Connects (again) when there is no good connection; false with `error` set on failure.
    bool Ensure(std::string& error)
    {
        if (m_conn && PQstatus(m_conn) == CONNECTION_OK)
            return true;
        const auto now = std::chrono::steady_clock::now();
        if (m_failedAt && now - *m_failedAt < ReconnectPause) {
            error = "database unreachable: " + m_lastError;
            return false;
        }
        if (Connect(error)) {
            m_failedAt.reset();
            return true;
        }
        m_failedAt = now;
        m_lastError = error;
        return false;
    }

    /// Runs `step` on a good connection; when the connection broke under it, connects again at
    /// once and runs it a second time (the database may just have been restarted).
    template <typename Step> bool Run(Step&& step, std::string& error)
    {
        if (!Ensure(error))
            return false;
        if (step(error))
            return true;
        if (PQstatus(m_conn) == CONNECTION_OK)
            return false;
        Close();
        std::string again;
        if (!Ensure(again))
            return false;
        error.clear();
        return step(error);
    }

    Result Prepared(const char* name, Params& params, std::string& error)
    {
        Result r(PQexecPrepared(m_conn, name, params.Count(), params.Values(), params.Lengths(),
                                params.Formats(), 1));
        const auto status = r ? PQresultStatus(r.get()) : PGRES_FATAL_ERROR;
        if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
            error = std::string(name) + ": " + Trimmed(PQerrorMessage(m_conn));
            return nullptr;
        }
        return r;
    }

    bool Exec(const std::string& sql, std::string& error)
    {
        Result r(PQexec(m_conn, sql.c_str()));
        const auto status = r ? PQresultStatus(r.get()) : PGRES_FATAL_ERROR;
        if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
            error = Trimmed(PQerrorMessage(m_conn));
            return false;
        }
        return true;
    }

    void Close()
    {
        if (m_conn)
            PQfinish(m_conn);
        m_conn = nullptr;
    }

private:
    bool Connect(std::string& error)
    {
        Close();
        // Later entries win, so the URL's own settings override these defaults.
        const char* keys[] = {"connect_timeout", "tcp_user_timeout", "application_name", "dbname",
                              nullptr};
        const char* values[] = {"5", "10000", "kelvo-service", m_url.c_str(), nullptr};
        m_conn = PQconnectdbParams(keys, values, 1);
        if (!m_conn) {
            error = "out of memory";
            return false;
        }
        if (PQstatus(m_conn) != CONNECTION_OK) {
            error =
                "cannot connect to " + RedactedUrl(m_url) + ": " + Trimmed(PQerrorMessage(m_conn));
            Close();
            return false;
        }
        if (!m_sessionSql.empty() && !Exec(m_sessionSql, error)) {
            Close();
            return false;
        }
        for (const Statement& s : m_statements) {
            Result r(PQprepare(m_conn, s.name, s.sql.c_str(), static_cast<int>(s.types.size()),
                               s.types.data()));
            if (!r || PQresultStatus(r.get()) != PGRES_COMMAND_OK) {
                error = std::string("prepare ") + s.name + ": " + Trimmed(PQerrorMessage(m_conn));
                Close();
                return false;
            }
        }
        return true;
    }

    std::string m_url;
    std::vector<Statement> m_statements;
    std::string m_sessionSql;
    PGconn* m_conn = nullptr;
    std::optional<std::chrono::steady_clock::time_point> m_failedAt;
    std::string m_lastError;
};

// Serving connections: a generic plan for every execution (the plan does not depend on where a
// query point lies), and no query may hold a thread for long.
constexpr const char* ServingSession = "SET plan_cache_mode = force_generic_plan;"
                                       "SET statement_timeout = '10s';"
                                       "SET client_min_messages = warning;";

class PgQueries final : public SiteQueries
{
public:
    explicit PgQueries(const std::string& url)
        : m_conn(url,
                 {{"near",
                   // "+ 0" keeps the GiST prefilter in charge: a generic plan cannot know that a
                   // group holds most of the sites, and would otherwise walk the group's index.
                   std::string("SELECT ") + SiteColumns +
                       " FROM kelvo_sites WHERE position && ST_MakeEnvelope($1, $2, $3, $4, 4326)"
                       " AND groupid + 0 = $5",
                   {Float8Oid, Float8Oid, Float8Oid, Float8Oid, Int8Oid}},
                  {"group",
                   std::string("SELECT ") + SiteColumns +
                       " FROM kelvo_sites WHERE groupid = $1 AND key > $2 ORDER BY key LIMIT $3",
                   {Int8Oid, Int8Oid, Int4Oid}}},
                 ServingSession)
    {
    }

    bool Open(std::string& error) { return m_conn.Ensure(error); }

    bool FindNear(double lat, double lon, double feet, std::int64_t groupId,
                  std::vector<NearSite>& out, std::string& error) override
    {
        const auto boxes = BoundingBoxes(lat, lon, feet, PrefilterMarginDegrees);
        return m_conn.Run(
            [&](std::string& stepError) {
                out.clear();
                for (const Box& box : boxes) {
                    Params p;
                    p.Float8(box.minLon);
                    p.Float8(box.minLat);
                    p.Float8(box.maxLon);
                    p.Float8(box.maxLat);
                    p.Int8(groupId);
                    Result r = m_conn.Prepared("near", p, stepError);
                    if (!r)
                        return false;
                    for (int row = 0; row < PQntuples(r.get()); ++row) {
                        const double siteLat = Float8At(r.get(), row, 3);
                        const double siteLon = Float8At(r.get(), row, 4);
                        const std::int64_t distance =
                            NearDistanceFeet(lat, lon, feet, siteLat, siteLon);
                        if (distance < 0)
                            continue;
                        NearSite near;
                        ReadSite(r.get(), row, near.site);
                        near.distanceFeet = distance;
                        out.push_back(std::move(near));
                    }
                }
                SortNear(out);
                return true;
            },
            error);
    }

    bool GroupBatch(std::int64_t groupId, std::int64_t afterKey, int limit, std::vector<Site>& out,
                    std::string& error) override
    {
        return m_conn.Run(
            [&](std::string& stepError) {
                out.clear();
                Params p;
                p.Int8(groupId);
                p.Int8(afterKey);
                p.Int4(limit);
                Result r = m_conn.Prepared("group", p, stepError);
                if (!r)
                    return false;
                for (int row = 0; row < PQntuples(r.get()); ++row) {
                    out.emplace_back();
                    ReadSite(r.get(), row, out.back());
                }
                return true;
            },
            error);
    }

private:
    PgConnection m_conn;
};

class PgAccountStore final : public SharedAccountStore
{
public:
    explicit PgAccountStore(const std::string& url)
        : m_conn(url,
                 {{"claim",
                   R"sql(WITH free AS (
  SELECT g.id FROM generate_series(1, 32767) AS g(id) LEFT JOIN kelvo_accounts a ON a.id = g.id
  WHERE a.id IS NULL OR $1 - a.lastused > CASE WHEN a.loggedon THEN $2 ELSE $3 END
  ORDER BY (g.id - $4 + 32767) % 32767
  LIMIT 1)
INSERT INTO kelvo_accounts(id, name, salt, hash, issued, loggedon, lastused)
SELECT id, 'guest' || id, $5, $6, $1, false, $1 FROM free
ON CONFLICT (id) DO UPDATE SET name = EXCLUDED.name, salt = EXCLUDED.salt, hash = EXCLUDED.hash,
  issued = EXCLUDED.issued, loggedon = false, lastused = EXCLUDED.lastused
  WHERE $1 - kelvo_accounts.lastused > CASE WHEN kelvo_accounts.loggedon THEN $2 ELSE $3 END
RETURNING id)sql",
                   {Int8Oid, Int8Oid, Int8Oid, Int4Oid, ByteaOid, ByteaOid}},
                  {"fetch",
                   "SELECT name, salt, hash, issued, loggedon, lastused FROM kelvo_accounts WHERE "
                   "id = $1",
                   {Int4Oid}},
                  {"logon",
                   "UPDATE kelvo_accounts SET loggedon = true, lastused = GREATEST(lastused, $3)"
                   " WHERE id = $1 AND hash = $2",
                   {Int4Oid, ByteaOid, Int8Oid}},
                  {"touch",
                   "UPDATE kelvo_accounts SET lastused = GREATEST(lastused, $3) WHERE id = $1 AND "
                   "hash = $2",
                   {Int4Oid, ByteaOid, Int8Oid}}},
                 ServingSession)
    {
    }

    Outcome Claim(const AccountRecord& record, std::int64_t now, std::int64_t idleSeconds,
                  std::int64_t pendingSeconds, int startId, int& id) override
    {
        std::lock_guard lock(m_mutex);
        bool none = false;
        const bool ok = m_conn.Run(
            [&](std::string& error) {
                none = false;
                // The lock makes every instance's claim see the claims committed before it.
                if (!m_conn.Exec("BEGIN; SELECT pg_advisory_xact_lock(" +
                                     std::to_string(AccountLock) + ")",
                                 error))
                    return Abort();
                Params p;
                p.Int8(now);
                p.Int8(idleSeconds);
                p.Int8(pendingSeconds);
                p.Int4(startId);
                p.Bytes(record.salt.data(), record.salt.size());
                p.Bytes(record.hash.data(), record.hash.size());
                Result r = m_conn.Prepared("claim", p, error);
                if (!r)
                    return Abort();
                if (PQntuples(r.get()) == 1)
                    id = Int4At(r.get(), 0, 0);
                else
                    none = true;
                if (!m_conn.Exec("COMMIT", error))
                    return Abort();
                return true;
            },
            m_error);
        if (!ok)
            return Outcome::Failed;
        return none ? Outcome::NoRow : Outcome::Done;
    }

    Outcome Fetch(int id, StoredAccount& out) override
    {
        std::lock_guard lock(m_mutex);
        bool found = false;
        const bool ok = m_conn.Run(
            [&](std::string& error) {
                Params p;
                p.Int4(id);
                Result r = m_conn.Prepared("fetch", p, error);
                if (!r)
                    return false;
                found = PQntuples(r.get()) == 1;
                if (!found)
                    return true;
                AccountRecord& a = out.record;
                a.id = id;
                a.name = TextAt(r.get(), 0, 0);
                found = PQgetlength(r.get(), 0, 1) == int(a.salt.size()) &&
                        PQgetlength(r.get(), 0, 2) == int(a.hash.size());
                if (!found)
                    return true; // not one of ours
                std::memcpy(a.salt.data(), PQgetvalue(r.get(), 0, 1), a.salt.size());
                std::memcpy(a.hash.data(), PQgetvalue(r.get(), 0, 2), a.hash.size());
                a.issuedAt = Int8At(r.get(), 0, 3);
                a.loggedOn = PQgetvalue(r.get(), 0, 4)[0] != 0;
                out.lastUsed = Int8At(r.get(), 0, 5);
                return true;
            },
            m_error);
        if (!ok)
            return Outcome::Failed;
        return found ? Outcome::Done : Outcome::NoRow;
    }

    Outcome MarkLoggedOn(int id, const std::array<unsigned char, 32>& hash,
                         std::int64_t now) override
    {
        return Update("logon", id, hash, now);
    }

    Outcome Touch(int id, const std::array<unsigned char, 32>& hash, std::int64_t now) override
    {
        return Update("touch", id, hash, now);
    }

private:
    bool Abort()
    {
        std::string ignored;
        if (PQstatus(m_conn.Raw()) == CONNECTION_OK)
            m_conn.Exec("ROLLBACK", ignored);
        return false;
    }

    Outcome Update(const char* statement, int id, const std::array<unsigned char, 32>& hash,
                   std::int64_t now)
    {
        std::lock_guard lock(m_mutex);
        bool changed = false;
        const bool ok = m_conn.Run(
            [&](std::string& error) {
                Params p;
                p.Int4(id);
                p.Bytes(hash.data(), hash.size());
                p.Int8(now);
                Result r = m_conn.Prepared(statement, p, error);
                if (!r)
                    return false;
                changed = std::strcmp(PQcmdTuples(r.get()), "1") == 0;
                return true;
            },
            m_error);
        if (!ok)
            return Outcome::Failed;
        return changed ? Outcome::Done : Outcome::NoRow;
    }

    std::mutex m_mutex; // account calls are rare beside the location queries: one connection
    PgConnection m_conn;
    std::string m_error;
};

void AppendCopyText(std::string& out, const std::string& text)
{
    for (const char c : text) {
        switch (c) {
        case '\\':
            out += "\\\\";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        default:
            out += c;
        }
    }
}

void AppendNumber(std::string& out, auto value)
{
    char buffer[32];
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr; // shortest, exact
    out.append(buffer, end);
}

class PgStorage final : public Storage
{
public:
    explicit PgStorage(std::string url)
        : m_url(std::move(url)), m_shown(RedactedUrl(m_url)),
          m_conn(m_url, {}, "SET client_min_messages = warning;"),
          m_accounts(std::make_shared<PgAccountStore>(m_url))
    {
    }

    bool Open(std::string& error)
    {
        if (!m_conn.Ensure(error))
            return false;
        if (!m_conn.Exec("BEGIN; SELECT pg_advisory_xact_lock(" + std::to_string(SchemaLock) + ")",
                         error))
            return Fail(error);
        Result r(PQexec(m_conn.Raw(), "SELECT 1 FROM pg_extension WHERE extname = 'postgis'"));
        if (!r || PQresultStatus(r.get()) != PGRES_TUPLES_OK)
            return Fail(error = Trimmed(PQerrorMessage(m_conn.Raw())));
        if (PQntuples(r.get()) == 0 &&
            !m_conn.Exec("CREATE EXTENSION IF NOT EXISTS postgis", error)) {
            error = m_shown + " has no PostGIS, and it cannot be added here (" + error +
                    "): run CREATE EXTENSION postgis; in that database as its owner";
            return Fail(error);
        }
        if (!m_conn.Exec(SitesTableSql("kelvo_sites"), error) ||
            !m_conn.Exec(
                "CREATE UNIQUE INDEX IF NOT EXISTS kelvo_sites_pkey ON kelvo_sites(key);"
                "CREATE INDEX IF NOT EXISTS kelvo_sites_position ON kelvo_sites USING "
                "gist(position);"
                "CREATE INDEX IF NOT EXISTS kelvo_sites_group ON kelvo_sites(groupid, key);",
                error) ||
            !m_conn.Exec(AccountsTableSql, error) || !m_conn.Exec("COMMIT", error)) {
            error = m_shown + ": cannot set up the tables: " + error;
            return Fail(error);
        }
        return true;
    }

    const std::string& Path() const override { return m_shown; }

    std::int64_t SiteCount() override
    {
        std::lock_guard lock(m_mutex);
        std::string error;
        std::int64_t count = -1;
        m_conn.Run(
            [&](std::string& stepError) {
                Result r(PQexecParams(m_conn.Raw(), "SELECT count(*) FROM kelvo_sites", 0, nullptr,
                                      nullptr, nullptr, nullptr, 1));
                if (!r || PQresultStatus(r.get()) != PGRES_TUPLES_OK) {
                    stepError = Trimmed(PQerrorMessage(m_conn.Raw()));
                    return false;
                }
                count = Int8At(r.get(), 0, 0);
                return true;
            },
            error);
        return count;
    }

    bool ReplaceSites(const std::vector<Site>& sites,
                      const std::function<void(std::size_t)>& progress, std::string& error) override
    {
        for (const Site& s : sites) {
            for (const std::string* text : {&s.title, &s.description, &s.imageName, &s.devKeys})
                if (text->find('\0') != std::string::npos) {
                    error = "site " + std::to_string(s.key) +
                            ": PostgreSQL text cannot hold a NUL character";
                    return false;
                }
        }
        std::lock_guard lock(m_mutex);
        if (!m_conn.Ensure(error))
            return false;
        // A new table, filled and indexed, then put in the old one's place: readers see the old
        // sites until the commit, and nothing changes when anything fails.
        const std::string begin =
            "BEGIN; SELECT pg_advisory_xact_lock(" + std::to_string(SchemaLock) +
            "); SET LOCAL maintenance_work_mem = '256MB'; DROP TABLE IF EXISTS kelvo_sites_next; " +
            SitesTableSql("kelvo_sites_next");
        if (!m_conn.Exec(begin, error))
            return Fail(error);
        Result copy(
            PQexec(m_conn.Raw(),
                   (std::string("COPY kelvo_sites_next(") + SiteColumns + ") FROM STDIN").c_str()));
        if (!copy || PQresultStatus(copy.get()) != PGRES_COPY_IN)
            return Fail(error = Trimmed(PQerrorMessage(m_conn.Raw())));
        std::string buffer;
        std::size_t done = 0;
        const auto flush = [&] {
            const bool ok =
                PQputCopyData(m_conn.Raw(), buffer.data(), static_cast<int>(buffer.size())) == 1;
            buffer.clear();
            return ok;
        };
        for (const Site& s : sites) {
            AppendNumber(buffer, s.key);
            buffer += '\t';
            AppendNumber(buffer, s.wireId);
            buffer += '\t';
            AppendNumber(buffer, s.groupId);
            buffer += '\t';
            AppendNumber(buffer, s.latitude);
            buffer += '\t';
            AppendNumber(buffer, s.longitude);
            for (const std::string* text : {&s.title, &s.description, &s.imageName, &s.devKeys}) {
                buffer += '\t';
                AppendCopyText(buffer, *text);
            }
            buffer += '\n';
            if (buffer.size() >= CopyBatchBytes && !flush())
                break;
            if (++done % 4096 == 0 && progress)
                progress(done);
        }
        const bool sent = (buffer.empty() || flush()) && done == sites.size();
        PQputCopyEnd(m_conn.Raw(), sent ? nullptr : "the import stopped");
        Result copied(PQgetResult(m_conn.Raw()));
        const bool copyOk = copied && PQresultStatus(copied.get()) == PGRES_COMMAND_OK;
        while (Result more{PQgetResult(m_conn.Raw())}) {
        }
        if (!sent || !copyOk)
            return Fail(error = Trimmed(PQerrorMessage(m_conn.Raw())));
        if (progress)
            progress(done);
        const std::string swap =
            SitesIndexSql("kelvo_sites_next", "_next") +
            "DROP TABLE kelvo_sites;"
            "ALTER TABLE kelvo_sites_next RENAME TO kelvo_sites;"
            "ALTER INDEX kelvo_sites_pkey_next RENAME TO kelvo_sites_pkey;"
            "ALTER INDEX kelvo_sites_position_next RENAME TO kelvo_sites_position;"
            "ALTER INDEX kelvo_sites_group_next RENAME TO kelvo_sites_group;"
            "COMMIT;";
        if (!m_conn.Exec(swap, error))
            return Fail(error);
        std::string ignored;
        m_conn.Exec("ANALYZE kelvo_sites", ignored); // the planner's figures for the new table
        return true;
    }

    std::vector<AccountRecord> LoadAccounts(std::string& error) override
    {
        error.clear();
        return {}; // shared: nothing is held in this process
    }

    bool SaveAccount(const AccountRecord&, std::string& error) override
    {
        error = "the accounts are kept by the shared account store";
        return false;
    }

    std::shared_ptr<SharedAccountStore> SharedAccounts() override { return m_accounts; }

    std::unique_ptr<SiteQueries> OpenQueries(std::string& error) override
    {
        auto queries = std::make_unique<PgQueries>(m_url);
        if (!queries->Open(error))
            return nullptr;
        return queries;
    }

private:
    bool Fail(const std::string&)
    {
        std::string ignored;
        if (PQstatus(m_conn.Raw()) == CONNECTION_OK)
            m_conn.Exec("ROLLBACK", ignored);
        return false;
    }

    std::string m_url;
    std::string m_shown;
    std::mutex m_mutex;
    PgConnection m_conn;
    std::shared_ptr<PgAccountStore> m_accounts;
};

} // namespace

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

std::unique_ptr<Storage> OpenPostgres(const std::string& url, std::string& error)
{
    auto storage = std::make_unique<PgStorage>(url);
    if (!storage->Open(error))
        return nullptr;
    return storage;
}

} // namespace kelvo

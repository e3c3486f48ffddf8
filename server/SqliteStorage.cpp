#include "server/SqliteStorage.h"

#include "server/Geo.h"
#include "server/Near.h"

#include <sqlite3.h>

#include <cstring>
#include <mutex>

namespace kelvo {
namespace {

constexpr int BusyTimeoutMs = 2000;

constexpr const char* SchemaSql = R"sql(
CREATE TABLE IF NOT EXISTS sites(
  key INTEGER PRIMARY KEY,
  groupid INTEGER NOT NULL,
  wireid INTEGER NOT NULL,
  latitude REAL NOT NULL,
  longitude REAL NOT NULL,
  title TEXT NOT NULL,
  description TEXT NOT NULL,
  imagename TEXT NOT NULL,
  devkeys TEXT NOT NULL);
CREATE INDEX IF NOT EXISTS sites_by_group ON sites(groupid, key);
CREATE VIRTUAL TABLE IF NOT EXISTS sites_box USING rtree(key, minlat, maxlat, minlon, maxlon);
CREATE TABLE IF NOT EXISTS accounts(
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL,
  salt BLOB NOT NULL,
  hash BLOB NOT NULL,
  issued INTEGER NOT NULL,
  loggedon INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS imports(at INTEGER NOT NULL, sites INTEGER NOT NULL);
)sql";

constexpr const char* SiteColumns = "s.key, s.wireid, s.groupid, s.latitude, s.longitude, s.title, "
                                    "s.description, s.imagename, s.devkeys";

struct StatementDeleter
{
    void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementDeleter>;
struct ConnectionDeleter
{
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using Connection = std::unique_ptr<sqlite3, ConnectionDeleter>;

std::string ErrorOf(sqlite3* db, const char* what)
{
    return std::string(what) + ": " + (db ? sqlite3_errmsg(db) : "out of memory");
}

Result<Statement> Prepare(sqlite3* db, const std::string& sql)
{
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v3(db, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) !=
        SQLITE_OK) {
        sqlite3_finalize(stmt);
        return Fail(ErrorOf(db, "prepare"));
    }
    return Statement(stmt);
}

std::string TextAt(sqlite3_stmt* stmt, int column)
{
    const auto* text = sqlite3_column_text(stmt, column);
    return text ? std::string(reinterpret_cast<const char*>(text),
                              sqlite3_column_bytes(stmt, column))
                : std::string();
}

void ReadSite(sqlite3_stmt* stmt, Site& site)
{
    site.key = sqlite3_column_int64(stmt, 0);
    site.wireId = sqlite3_column_int(stmt, 1);
    site.groupId = sqlite3_column_int64(stmt, 2);
    site.latitude = sqlite3_column_double(stmt, 3);
    site.longitude = sqlite3_column_double(stmt, 4);
    site.title = TextAt(stmt, 5);
    site.description = TextAt(stmt, 6);
    site.imageName = TextAt(stmt, 7);
    site.devKeys = TextAt(stmt, 8);
}

// One value for each parameter of a statement, from ?1 on; false when any bind failed.
struct Text
{
    const std::string& text;
};
struct Blob
{
    const unsigned char* data;
    std::size_t size;
};

int BindOne(sqlite3_stmt* stmt, int index, std::int64_t v)
{
    return sqlite3_bind_int64(stmt, index, v);
}
int BindOne(sqlite3_stmt* stmt, int index, int v)
{
    return sqlite3_bind_int(stmt, index, v);
}
int BindOne(sqlite3_stmt* stmt, int index, double v)
{
    return sqlite3_bind_double(stmt, index, v);
}
int BindOne(sqlite3_stmt* stmt, int index, Text v)
{
    return sqlite3_bind_text(stmt, index, v.text.data(), static_cast<int>(v.text.size()),
                             SQLITE_TRANSIENT);
}
int BindOne(sqlite3_stmt* stmt, int index, Blob v)
{
    return sqlite3_bind_blob(stmt, index, v.data, static_cast<int>(v.size), SQLITE_TRANSIENT);
}

template <typename... Values> bool Bind(sqlite3_stmt* stmt, Values... values)
{
    int index = 0;
    return ((BindOne(stmt, ++index, values) == SQLITE_OK) && ...);
}

// Resets the statement whatever happens, so the read transaction never stays open.
struct ResetGuard
{
    sqlite3_stmt* stmt;
    ~ResetGuard()
    {
        sqlite3_reset(stmt);
        sqlite3_clear_bindings(stmt);
    }
};

// Configures SQLite for this process once (before any connection): no allocation statistics,
// which Debian's build would otherwise serialise every allocation on.
void InitSqlite()
{
    static std::once_flag once;
    std::call_once(once, [] {
        sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
        sqlite3_initialize();
    });
}

Result<Connection> OpenConnection(const std::string& path, int flags)
{
    InitSqlite();
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
    Connection db(raw);
    if (rc != SQLITE_OK)
        return Fail(ErrorOf(raw, ("cannot open " + path).c_str()));
    sqlite3_busy_timeout(raw, BusyTimeoutMs);
    return db;
}

Result<void> Exec(sqlite3* db, const char* sql)
{
    char* message = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
        std::string error = message ? message : sqlite3_errmsg(db);
        sqlite3_free(message);
        return Fail(std::move(error));
    }
    return {};
}

// A read-only connection with its statements prepared once; one per server thread.
class SqliteQueries final : public SiteQueries
{
public:
    static Result<std::unique_ptr<SiteQueries>> Open(const std::string& path);

    Result<std::vector<NearSite>> FindNear(double lat, double lon, double feet,
                                           std::int64_t groupId) override;
    Result<std::vector<Site>> GroupBatch(std::int64_t groupId, std::int64_t afterKey,
                                         int limit) override;

private:
    SqliteQueries(Connection db, Statement near, Statement group)
        : m_db(std::move(db)), m_near(std::move(near)), m_group(std::move(group))
    {
    }

    Connection m_db; // declared first: the statements go before their connection
    Statement m_near;
    Statement m_group;
};

class SqliteStorage final : public Storage, public LocalAccountStore
{
public:
    static Result<std::unique_ptr<Storage>> Open(const std::string& path);

    const std::string& Path() const override { return m_path; }
    Result<std::int64_t> SiteCount() override;
    Result<std::optional<ImportRecord>> LastImport() override;
    Result<void> ReplaceSites(const std::vector<Site>& sites,
                              const std::function<void(std::size_t)>& progress) override;
    AccountKeeping Accounts() override { return {this, nullptr}; }
    /// A read-only connection on the same file.
    Result<std::unique_ptr<SiteQueries>> OpenQueries() override
    {
        return SqliteQueries::Open(m_path);
    }

    Result<std::vector<AccountRecord>> LoadAccounts() override;
    Result<void> SaveAccount(const AccountRecord& account) override;

private:
    SqliteStorage(std::string path, Connection db) : m_path(std::move(path)), m_db(std::move(db)) {}

    std::string m_path;
    Connection m_db;
    std::mutex m_mutex; // one writer connection shared by the server's threads
};

Result<std::unique_ptr<Storage>> SqliteStorage::Open(const std::string& path)
{
    auto db =
        OpenConnection(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX);
    if (!db)
        return db.Failed();
    for (const char* sql : {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=NORMAL", SchemaSql})
        if (const auto done = Exec(db->get(), sql); !done)
            return Fail(path + ": " + done.Error());
    return std::unique_ptr<Storage>(new SqliteStorage(path, std::move(*db)));
}

Result<std::int64_t> SqliteStorage::SiteCount()
{
    std::lock_guard lock(m_mutex);
    auto stmt = Prepare(m_db.get(), "SELECT count(*) FROM sites");
    if (!stmt)
        return stmt.Failed();
    if (sqlite3_step(stmt->get()) != SQLITE_ROW)
        return Fail(ErrorOf(m_db.get(), "count"));
    return std::int64_t(sqlite3_column_int64(stmt->get(), 0));
}

Result<std::optional<ImportRecord>> SqliteStorage::LastImport()
{
    std::lock_guard lock(m_mutex);
    auto stmt = Prepare(m_db.get(), "SELECT at, sites FROM imports ORDER BY at DESC LIMIT 1");
    if (!stmt)
        return stmt.Failed();
    const int stepped = sqlite3_step(stmt->get());
    if (stepped == SQLITE_DONE)
        return std::optional<ImportRecord>();
    if (stepped != SQLITE_ROW)
        return Fail(ErrorOf(m_db.get(), "last import"));
    return std::optional<ImportRecord>(
        ImportRecord{sqlite3_column_int64(stmt->get(), 0), sqlite3_column_int64(stmt->get(), 1)});
}

Result<void> SqliteStorage::ReplaceSites(const std::vector<Site>& sites,
                                         const std::function<void(std::size_t)>& progress)
{
    std::lock_guard lock(m_mutex);
    sqlite3* db = m_db.get();
    // A big cache keeps the R*Tree's pages in memory while a large list goes in; only speed
    // depends on it.
    (void)Exec(db, "PRAGMA cache_size=-262144");
    if (auto begun = Exec(db, "BEGIN IMMEDIATE"); !begun)
        return begun;
    const auto fail = [db](std::string message) -> Result<void> {
        (void)Exec(db, "ROLLBACK"); // the error that made us roll back is the one to tell
        return Fail(std::move(message));
    };
    if (auto emptied = Exec(db, "DELETE FROM sites; DELETE FROM sites_box;"); !emptied)
        return fail(emptied.Error());
    auto site = Prepare(db, "INSERT INTO sites(key, groupid, wireid, latitude, longitude, title, "
                            "description, imagename, devkeys) "
                            "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
    if (!site)
        return fail(site.Error());
    auto box = Prepare(db, "INSERT INTO sites_box(key, minlat, maxlat, minlon, maxlon) "
                           "VALUES(?1, ?2, ?2, ?3, ?3)");
    if (!box)
        return fail(box.Error());
    std::size_t done = 0;
    for (const Site& s : sites) {
        sqlite3_stmt* a = site->get();
        if (!Bind(a, s.key, s.groupId, s.wireId, s.latitude, s.longitude, Text{s.title},
                  Text{s.description}, Text{s.imageName}, Text{s.devKeys}) ||
            sqlite3_step(a) != SQLITE_DONE)
            return fail(ErrorOf(db, ("site " + std::to_string(s.key)).c_str()));
        sqlite3_reset(a);
        sqlite3_stmt* b = box->get();
        if (!Bind(b, s.key, s.latitude, s.longitude) || sqlite3_step(b) != SQLITE_DONE)
            return fail(ErrorOf(db, ("site box " + std::to_string(s.key)).c_str()));
        sqlite3_reset(b);
        if (++done % 4096 == 0 && progress)
            progress(done);
    }
    if (progress)
        progress(done);
    const std::string note = "DELETE FROM imports; INSERT INTO imports(at, sites) VALUES(CAST("
                             "strftime('%s', 'now') AS INTEGER), " +
                             std::to_string(sites.size()) + ")";
    if (auto noted = Exec(db, note.c_str()); !noted)
        return fail(noted.Error());
    if (auto committed = Exec(db, "COMMIT"); !committed)
        return fail(committed.Error());
    return {};
}

Result<std::vector<AccountRecord>> SqliteStorage::LoadAccounts()
{
    std::lock_guard lock(m_mutex);
    auto stmt = Prepare(m_db.get(), "SELECT id, name, salt, hash, issued, loggedon FROM accounts");
    if (!stmt)
        return stmt.Failed();
    std::vector<AccountRecord> out;
    sqlite3_stmt* s = stmt->get();
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
        AccountRecord a;
        a.id = sqlite3_column_int(s, 0);
        a.name = TextAt(s, 1);
        const void* salt = sqlite3_column_blob(s, 2);
        const int saltBytes = sqlite3_column_bytes(s, 2);
        const void* hash = sqlite3_column_blob(s, 3);
        const int hashBytes = sqlite3_column_bytes(s, 3);
        if (a.id < 1 || a.id > 32767 || saltBytes != int(a.salt.size()) ||
            hashBytes != int(a.hash.size()))
            continue; // not one of ours: the slot stays free
        std::memcpy(a.salt.data(), salt, a.salt.size());
        std::memcpy(a.hash.data(), hash, a.hash.size());
        a.issuedAt = sqlite3_column_int64(s, 4);
        a.loggedOn = sqlite3_column_int(s, 5) != 0;
        out.push_back(std::move(a));
    }
    if (rc != SQLITE_DONE)
        return Fail(ErrorOf(m_db.get(), "accounts"));
    return out;
}

Result<void> SqliteStorage::SaveAccount(const AccountRecord& a)
{
    std::lock_guard lock(m_mutex);
    auto stmt = Prepare(m_db.get(), "INSERT OR REPLACE INTO accounts(id, name, salt, hash, issued, "
                                    "loggedon) VALUES(?1, ?2, ?3, ?4, ?5, ?6)");
    if (!stmt)
        return stmt.Failed();
    if (!Bind(stmt->get(), a.id, Text{a.name}, Blob{a.salt.data(), a.salt.size()},
              Blob{a.hash.data(), a.hash.size()}, a.issuedAt, a.loggedOn ? 1 : 0) ||
        sqlite3_step(stmt->get()) != SQLITE_DONE)
        return Fail(ErrorOf(m_db.get(), "save account"));
    return {};
}

Result<std::unique_ptr<SiteQueries>> SqliteQueries::Open(const std::string& path)
{
    // One connection per thread: SQLite's own mutex would only cost time.
    auto db = OpenConnection(path, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
    if (!db)
        return db.Failed();
    // Memory-mapped reads are a speed-up only; without them the reads go through the cache.
    (void)Exec(db->get(), "PRAGMA mmap_size=268435456");
    auto near = Prepare(
        db->get(),
        std::string("SELECT ") +
            SiteColumns
            // CROSS JOIN keeps the R*Tree outermost: left to itself, the planner walks the
            // group's index and probes the tree once per site of the group.
            + " FROM sites_box b CROSS JOIN sites s ON s.key = b.key"
              " WHERE b.minlat <= ?2 AND b.maxlat >= ?1 AND b.minlon <= ?4 AND b.maxlon >= ?3"
              " AND +s.groupid = ?5");
    if (!near)
        return near.Failed();
    auto group = Prepare(
        db->get(), std::string("SELECT ") + SiteColumns +
                       " FROM sites s WHERE s.groupid = ?1 AND s.key > ?2 ORDER BY s.key LIMIT ?3");
    if (!group)
        return group.Failed();
    return std::unique_ptr<SiteQueries>(
        new SqliteQueries(std::move(*db), std::move(*near), std::move(*group)));
}

Result<std::vector<NearSite>> SqliteQueries::FindNear(double lat, double lon, double feet,
                                                      std::int64_t groupId)
{
    std::vector<NearSite> out;
    sqlite3_stmt* stmt = m_near.get();
    for (const Box& box : BoundingBoxes(lat, lon, feet, PrefilterMarginDegrees)) {
        ResetGuard guard{stmt};
        if (!Bind(stmt, box.minLat, box.maxLat, box.minLon, box.maxLon, groupId))
            return Fail(ErrorOf(m_db.get(), "find near"));
        int rc;
        while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
            const double siteLat = sqlite3_column_double(stmt, 3);
            const double siteLon = sqlite3_column_double(stmt, 4);
            const std::int64_t distance = NearDistanceFeet(lat, lon, feet, siteLat, siteLon);
            if (distance < 0)
                continue;
            NearSite near;
            ReadSite(stmt, near.site);
            near.distanceFeet = distance;
            out.push_back(std::move(near));
        }
        if (rc != SQLITE_DONE)
            return Fail(ErrorOf(m_db.get(), "find near"));
    }
    SortNear(out);
    return out;
}

Result<std::vector<Site>> SqliteQueries::GroupBatch(std::int64_t groupId, std::int64_t afterKey,
                                                    int limit)
{
    std::vector<Site> out;
    sqlite3_stmt* stmt = m_group.get();
    ResetGuard guard{stmt};
    if (!Bind(stmt, groupId, afterKey, limit))
        return Fail(ErrorOf(m_db.get(), "group"));
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        out.emplace_back();
        ReadSite(stmt, out.back());
    }
    if (rc != SQLITE_DONE)
        return Fail(ErrorOf(m_db.get(), "group"));
    return out;
}

} // namespace

Result<std::unique_ptr<Storage>> OpenSqliteStorage(const std::string& path)
{
    return SqliteStorage::Open(path);
}

} // namespace kelvo

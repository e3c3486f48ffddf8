/*
 * Keeps the site list and the accounts in one SQLite file. A Database owns the writing connection
 * and takes its mutex around each read or write of the tables; OpenQueries hands out a SiteReader
 * with its own read-only connection and two prepared queries, meant for one thread. Database::Open
 * has to come first, since it creates the file and the tables that a reader's queries are prepared
 * against. A near query goes from bounding boxes through the R*Tree to an exact distance test,
 * then to SortNear for order and duplicates. Failures come back as a false, null or -1 result or
 * through an error string, not as exceptions.
 */
#include "server/SiteStore.h"

#include "server/Geo.h"

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace kelvo {
namespace {

// How long a connection waits on another one's lock before its call fails as busy. Both the writer
// and the readers use it.
constexpr int BusyTimeoutMs = 2000;

// Runs at each open, so each statement must be harmless on a file that already has the tables.
// sites_box repeats the key and position of each row in sites, and the near query joins the two by
// key, so they must change together.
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
)sql";

// The order is a contract: ReadSite and FindNear fetch these columns by position, and the s.
// prefix requires queries to alias sites as s.
constexpr const char* SiteColumns = "s.key, s.wireid, s.groupid, s.latitude, s.longitude, s.title, "
                                    "s.description, s.imagename, s.devkeys";

// A null db means SQLite could not even allocate the handle, so there is no message to ask for.
// Call it before another call on the same connection replaces the message.
std::string ErrorOf(sqlite3* db, const char* what)
{
    return std::string(what) + ": " + (db ? sqlite3_errmsg(db) : "out of memory");
}

// Returns null and fills error on failure. The persistent flag tells SQLite that the statement may
// be kept for long and reused, as the readers do.
Statement Prepare(sqlite3* db, const std::string& sql, std::string& error)
{
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v3(db, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) !=
        SQLITE_OK) {
        error = ErrorOf(db, "prepare");
        sqlite3_finalize(stmt);
        return nullptr;
    }
    return Statement(stmt);
}

std::string Text(sqlite3_stmt* stmt, int column)
{
    // The text is fetched before its length because the fetch may convert the value, and the byte
    // count must describe the converted form. Passing the length keeps embedded zero bytes, and a
    // NULL column becomes an empty string.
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
    site.title = Text(stmt, 5);
    site.description = Text(stmt, 6);
    site.imageName = Text(stmt, 7);
    site.devKeys = Text(stmt, 8);
}

bool BindText(sqlite3_stmt* stmt, int index, const std::string& text)
{
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so the string may change or die before the
    // step. An empty string still has a non-null data pointer, so it is stored as empty text and
    // passes the NOT NULL columns.
    return sqlite3_bind_text(stmt, index, text.data(), static_cast<int>(text.size()),
                             SQLITE_TRANSIENT) == SQLITE_OK;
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

} // namespace

// Rounds to whole feet before comparing, so the limit applies to the number reported: with feet =
// 100, a site 100.4 away gives 100 and is kept, while one 100.5 away rounds to 101 and gives -1.
// Callers treat a negative result as out of range.
std::int64_t NearDistanceFeet(double lat, double lon, double feet, double siteLat, double siteLon)
{
    const auto distance =
        static_cast<std::int64_t>(std::llround(DistanceFeet(lat, lon, siteLat, siteLon)));
    return static_cast<double>(distance) > feet ? -1 : distance;
}

// Farthest first, and the higher key first at equal distance: (20 ft, key 5), (10 ft, key 9), (20
// ft, key 7) becomes keys 7, 5, 9.
void SortNear(std::vector<NearSite>& sites)
{
    std::sort(sites.begin(), sites.end(), [](const NearSite& a, const NearSite& b) {
        if (a.distanceFeet != b.distanceFeet)
            return a.distanceFeet > b.distanceFeet;
        return a.site.key > b.site.key;
    });
    // unique drops only neighbours. Copies of one site have the same key and distance, so the sort
    // has already put them side by side.
    sites.erase(
        std::unique(sites.begin(), sites.end(),
                    [](const NearSite& a, const NearSite& b) { return a.site.key == b.site.key; }),
        sites.end());
}

void InitSqlite()
{
    // sqlite3_config is accepted only before the library is initialized, so both ways of opening a
    // connection come through here first, and call_once makes threads that race wait for the
    // first.
    static std::once_flag once;
    std::call_once(once, [] {
        sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
        sqlite3_initialize();
    });
}

void StatementDeleter::operator()(sqlite3_stmt* stmt) const
{
    sqlite3_finalize(stmt);
}
void ConnectionDeleter::operator()(sqlite3* db) const
{
    sqlite3_close_v2(db);
}

Database::Database(std::string path, Connection connection)
    : m_path(std::move(path)), m_db(std::move(connection))
{
}

Database::~Database() = default;

std::unique_ptr<Database> Database::Open(const std::string& path, std::string& error)
{
    InitSqlite();
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(
        path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
        nullptr);
    // Takes ownership before the result is checked, because SQLite usually returns a handle even
    // when opening fails, and that handle must be closed too.
    Connection db(raw);
    if (rc != SQLITE_OK) {
        error = ErrorOf(raw, ("cannot open " + path).c_str());
        return nullptr;
    }
    sqlite3_busy_timeout(raw, BusyTimeoutMs);
    std::unique_ptr<Database> self(new Database(path, std::move(db)));
    // WAL lets readers go on with the old contents while a write is under way. No lock is taken
    // for these calls since no one else has the object yet.
    if (!self->Exec("PRAGMA journal_mode=WAL", error) ||
        !self->Exec("PRAGMA synchronous=NORMAL", error) || !self->Exec(SchemaSql, error)) {
        error = path + ": " + error;
        return nullptr;
    }
    return self;
}

// Takes no lock itself: callers hold m_mutex, except Open. It may run several statements from one
// string and stops at the first that fails. The message is allocated by SQLite and has to be freed
// by it.
bool Database::Exec(const char* sql, std::string& error)
{
    char* message = nullptr;
    if (sqlite3_exec(m_db.get(), sql, nullptr, nullptr, &message) != SQLITE_OK) {
        error = message ? message : sqlite3_errmsg(m_db.get());
        sqlite3_free(message);
        return false;
    }
    return true;
}

// Returns -1 when the count cannot be read, which keeps a failure apart from an empty list's 0.
std::int64_t Database::SiteCount()
{
    std::lock_guard lock(m_mutex);
    std::string error;
    Statement stmt = Prepare(m_db.get(), "SELECT count(*) FROM sites", error);
    if (!stmt || sqlite3_step(stmt.get()) != SQLITE_ROW)
        return -1;
    return sqlite3_column_int64(stmt.get(), 0);
}

// Replaces the whole list in one transaction, so readers see either the old list or the new one. A
// repeated key breaks the primary key and rolls everything back to the old list; an empty vector
// leaves both tables empty. The progress callback runs with the mutex held and the transaction
// open.
bool Database::ReplaceSites(const std::vector<Site>& sites,
                            const std::function<void(std::size_t)>& progress, std::string& error)
{
    std::lock_guard lock(m_mutex);
    // A big cache keeps the R*Tree's pages in memory while a large list goes in.
    std::string ignored;
    // A negative size counts KiB, so this allows 256 MiB. The result is ignored because the load
    // works without it, only slower.
    Exec("PRAGMA cache_size=-262144", ignored);
    // IMMEDIATE claims the write lock now, so a competing writer shows up here and not partway
    // through the inserts.
    if (!Exec("BEGIN IMMEDIATE", error))
        return false;
    // Takes the message by value because callers pass error itself, or text read from the
    // connection, which the ROLLBACK would overwrite. The rollback's own failure is dropped in
    // favour of the first cause.
    const auto fail = [&](std::string message) {
        error = std::move(message);
        std::string ignored;
        Exec("ROLLBACK", ignored);
        return false;
    };
    if (!Exec("DELETE FROM sites; DELETE FROM sites_box;", error))
        return fail(error);
    Statement site =
        Prepare(m_db.get(),
                "INSERT INTO sites(key, groupid, wireid, latitude, longitude, title, description, "
                "imagename, devkeys) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
                error);
    // A site is a point, so its box has equal minimum and maximum: ?2 and ?3 are each used twice.
    // The tree stores 32-bit floats and rounds outward, which is why exact positions are read from
    // sites.
    Statement box = Prepare(
        m_db.get(),
        "INSERT INTO sites_box(key, minlat, maxlat, minlon, maxlon) VALUES(?1, ?2, ?2, ?3, ?3)",
        error);
    if (!site || !box)
        return fail(error);
    std::size_t done = 0;
    for (const Site& s : sites) {
        sqlite3_stmt* a = site.get();
        sqlite3_bind_int64(a, 1, s.key);
        sqlite3_bind_int64(a, 2, s.groupId);
        sqlite3_bind_int(a, 3, s.wireId);
        sqlite3_bind_double(a, 4, s.latitude);
        sqlite3_bind_double(a, 5, s.longitude);
        if (!BindText(a, 6, s.title) || !BindText(a, 7, s.description) ||
            !BindText(a, 8, s.imageName) || !BindText(a, 9, s.devKeys) ||
            sqlite3_step(a) != SQLITE_DONE)
            return fail(ErrorOf(m_db.get(), ("site " + std::to_string(s.key)).c_str()));
        // A statement must be reset before new values can be bound for the next site.
        sqlite3_reset(a);
        sqlite3_stmt* b = box.get();
        sqlite3_bind_int64(b, 1, s.key);
        sqlite3_bind_double(b, 2, s.latitude);
        sqlite3_bind_double(b, 3, s.longitude);
        if (sqlite3_step(b) != SQLITE_DONE)
            return fail(ErrorOf(m_db.get(), ("site box " + std::to_string(s.key)).c_str()));
        sqlite3_reset(b);
        // For 10000 sites this reports 4096 and 8192, and the call after the loop reports 10000.
        // That last call also gives an empty list its one report, 0.
        if (++done % 4096 == 0 && progress)
            progress(done);
    }
    if (progress)
        progress(done);
    if (!Exec("COMMIT", error))
        return fail(error);
    return true;
}

// A failure partway sets error but still returns the rows read so far, so callers must look at
// error and not at whether the list is empty.
std::vector<AccountRecord> Database::LoadAccounts(std::string& error)
{
    std::lock_guard lock(m_mutex);
    std::vector<AccountRecord> out;
    Statement stmt =
        Prepare(m_db.get(), "SELECT id, name, salt, hash, issued, loggedon FROM accounts", error);
    if (!stmt)
        return out;
    int rc;
    while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
        AccountRecord a;
        a.id = sqlite3_column_int(stmt.get(), 0);
        a.name = Text(stmt.get(), 1);
        const void* salt = sqlite3_column_blob(stmt.get(), 2);
        const int saltBytes = sqlite3_column_bytes(stmt.get(), 2);
        const void* hash = sqlite3_column_blob(stmt.get(), 3);
        const int hashBytes = sqlite3_column_bytes(stmt.get(), 3);
        // The size checks must come before the copies below, which always take the full length of
        // the fixed-size fields. An id of 32768 or a salt one byte short skips that row only.
        if (a.id < 1 || a.id > 32767 || saltBytes != int(a.salt.size()) ||
            hashBytes != int(a.hash.size()))
            continue; // not one of ours: the slot stays free
        std::memcpy(a.salt.data(), salt, a.salt.size());
        std::memcpy(a.hash.data(), hash, a.hash.size());
        a.issuedAt = sqlite3_column_int64(stmt.get(), 4);
        a.loggedOn = sqlite3_column_int(stmt.get(), 5) != 0;
        out.push_back(std::move(a));
    }
    if (rc != SQLITE_DONE)
        error = ErrorOf(m_db.get(), "accounts");
    return out;
}

// Inserts a new account or overwrites the whole row with the same id, so the record must carry
// every field, not just the changed ones.
bool Database::SaveAccount(const AccountRecord& a, std::string& error)
{
    std::lock_guard lock(m_mutex);
    Statement stmt =
        Prepare(m_db.get(),
                "INSERT OR REPLACE INTO accounts(id, name, salt, hash, issued, loggedon) "
                "VALUES(?1, ?2, ?3, ?4, ?5, ?6)",
                error);
    if (!stmt)
        return false;
    sqlite3_bind_int(stmt.get(), 1, a.id);
    BindText(stmt.get(), 2, a.name);
    sqlite3_bind_blob(stmt.get(), 3, a.salt.data(), int(a.salt.size()), SQLITE_TRANSIENT);
    sqlite3_bind_blob(stmt.get(), 4, a.hash.data(), int(a.hash.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(stmt.get(), 5, a.issuedAt);
    sqlite3_bind_int(stmt.get(), 6, a.loggedOn ? 1 : 0);
    if (sqlite3_step(stmt.get()) != SQLITE_DONE) {
        error = ErrorOf(m_db.get(), "save account");
        return false;
    }
    return true;
}

// Needs no lock, as it touches only the path; the reader gets a separate connection and does not
// queue behind m_mutex.
std::unique_ptr<SiteQueries> Database::OpenQueries(std::string& error)
{
    return SiteReader::Open(m_path, error);
}

SiteReader::SiteReader(Connection connection) : m_db(std::move(connection)) {}

SiteReader::~SiteReader()
{
    // The statements are finalized before the connection is closed, whatever order the members are
    // declared in.
    m_near.reset();
    m_group.reset();
}

std::unique_ptr<SiteReader> SiteReader::Open(const std::string& path, std::string& error)
{
    InitSqlite();
    sqlite3* raw = nullptr;
    // One connection per thread: SQLite's own mutex would only cost time.
    const int rc =
        sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
    Connection db(raw);
    if (rc != SQLITE_OK) {
        error = ErrorOf(raw, ("cannot open " + path).c_str());
        return nullptr;
    }
    sqlite3_busy_timeout(raw, BusyTimeoutMs);
    // Lets reads go through up to 256 MiB of mapped file instead of copying pages. It is an
    // optimization, so its result is not checked.
    sqlite3_exec(raw, "PRAGMA mmap_size=268435456", nullptr, nullptr, nullptr);
    std::unique_ptr<SiteReader> self(new SiteReader(std::move(db)));
    // Keeps boxes that overlap the search box: ?1 to ?4 are its minimum and maximum latitude, then
    // longitude. The plus before s.groupid bars that term from using an index, so the group only
    // filters what the tree found.
    self->m_near = Prepare(
        raw,
        std::string("SELECT ") +
            SiteColumns
            // CROSS JOIN keeps the R*Tree outermost: left to itself, the planner walks the
            // group's index and probes the tree once per site of the group.
            + " FROM sites_box b CROSS JOIN sites s ON s.key = b.key"
              " WHERE b.minlat <= ?2 AND b.maxlat >= ?1 AND b.minlon <= ?4 AND b.maxlon >= ?3"
              " AND +s.groupid = ?5",
        error);
    // The index on (groupid, key) serves the filter and the order together, so a batch starts
    // right after ?2 without sorting or skipping rows.
    self->m_group =
        Prepare(raw,
                std::string("SELECT ") + SiteColumns +
                    " FROM sites s WHERE s.groupid = ?1 AND s.key > ?2 ORDER BY s.key LIMIT ?3",
                error);
    if (!self->m_near || !self->m_group)
        return nullptr;
    return self;
}

// Clears out first. When it returns false, out may hold unsorted matches from before the error and
// should not be used.
bool SiteReader::FindNear(double lat, double lon, double feet, std::int64_t groupId,
                          std::vector<NearSite>& out, std::string& error)
{
    out.clear();
    sqlite3_stmt* stmt = m_near.get();
    for (const Box& box : BoundingBoxes(lat, lon, feet, PrefilterMarginDegrees)) {
        // Scoped to one pass, so the statement is reset before the next box is bound, and also on
        // the error return.
        ResetGuard guard{stmt};
        sqlite3_bind_double(stmt, 1, box.minLat);
        sqlite3_bind_double(stmt, 2, box.maxLat);
        sqlite3_bind_double(stmt, 3, box.minLon);
        sqlite3_bind_double(stmt, 4, box.maxLon);
        sqlite3_bind_int64(stmt, 5, groupId);
        int rc;
        while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
            const double siteLat = sqlite3_column_double(stmt, 3);
            const double siteLon = sqlite3_column_double(stmt, 4);
            const std::int64_t distance = NearDistanceFeet(lat, lon, feet, siteLat, siteLon);
            // The boxes are a coarse filter with a margin and let in sites beyond the radius.
            // Testing the two coordinates first avoids copying the texts of sites that are then
            // dropped.
            if (distance < 0)
                continue;
            NearSite near;
            ReadSite(stmt, near.site);
            near.distanceFeet = distance;
            out.push_back(std::move(near));
        }
        if (rc != SQLITE_DONE) {
            error = ErrorOf(m_db.get(), "find near");
            return false;
        }
    }
    // Runs once after all boxes, since a site found through two of them must appear once and the
    // order spans them.
    SortNear(out);
    return true;
}

// Pages through a group by passing the last key received as afterKey: with keys 3, 8, 12 and limit
// 2, starting after 0 gives 3 and 8, then after 8 gives 12. An empty batch with a true result
// means the end.
bool SiteReader::GroupBatch(std::int64_t groupId, std::int64_t afterKey, int limit,
                            std::vector<Site>& out, std::string& error)
{
    out.clear();
    sqlite3_stmt* stmt = m_group.get();
    ResetGuard guard{stmt};
    sqlite3_bind_int64(stmt, 1, groupId);
    sqlite3_bind_int64(stmt, 2, afterKey);
    sqlite3_bind_int(stmt, 3, limit);
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        out.emplace_back();
        ReadSite(stmt, out.back());
    }
    if (rc != SQLITE_DONE) {
        error = ErrorOf(m_db.get(), "group");
        return false;
    }
    return true;
}

} // namespace kelvo

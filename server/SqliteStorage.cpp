#include "server/SqliteStorage.h"

#include "server/SiteIndexImage.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <numeric>
#include <set>
#include <thread>
#include <utility>

namespace kelvo {
namespace {

// How long a write waits for another connection's (an import in another process): SQLite's
// own busy time-out sleeps up to 100 ms between tries, and an import that lets go of the lock
// for a moment between its batches would slip past it; this handler tries every millisecond.
constexpr int BusyTimeoutMs = 10'000;

int WaitForLock(void*, int tries)
{
    if (tries >= BusyTimeoutMs)
        return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return 1;
}

// How long one transaction of an import that builds the new list holds the write lock, and
// how long it then lets go of it, so that the accounts of a running service are saved in
// between without waiting long.
constexpr auto ImportBatchTime = std::chrono::milliseconds(10);
constexpr auto ImportPause = std::chrono::milliseconds(2);
// How much an import lets the write-ahead log hold before it is folded into the file: the log
// is the import's room on the disk beyond the new list itself.
constexpr std::int64_t ImportLogBytes = std::int64_t(16) << 20;
// What an import keeps free on the database's disk while it writes, and gives back first when it
// fails: room to fold the log's last commits into the file (at most the log's limit and one
// image part past it), and to log the drop of what it wrote, so that a failure on a full disk
// can still be cleaned up.
constexpr off_t ImportReserveBytes =
    off_t(ImportLogBytes) + off_t(ImagePartBytes) + (off_t(8) << 20);

// Images of any list but the current one: an old list's, or what an import cut off had written
// under the version it would have given.
constexpr std::string_view DropOtherImagesSql =
    "DELETE FROM site_image WHERE version <> (SELECT version FROM site_list);";

// The R*Tree an older kelvo-service kept beside the sites, and what an import of it cut off left
// behind: nothing reads them, and the next import drops them.
constexpr std::string_view DropBoxTablesSql = "DROP TABLE IF EXISTS sites_box; "
                                              "DROP TABLE IF EXISTS sites_box_next; "
                                              "DROP TABLE IF EXISTS sites_box_old; ";

// The sites in key order (their table's rowid), the order the rows go in fastest.
std::vector<std::uint32_t> KeyOrder(const std::vector<Site>& sites)
{
    std::vector<std::uint32_t> order(sites.size());
    std::iota(order.begin(), order.end(), 0u);
    std::sort(order.begin(), order.end(),
              [&](std::uint32_t a, std::uint32_t b) { return sites[a].key < sites[b].key; });
    return order;
}

// The index image in parts, each with its ImageChecksum ahead of its bytes.
constexpr const char* SiteImageTableSql = R"sql(
CREATE TABLE IF NOT EXISTS site_image(
  version INTEGER NOT NULL,
  part INTEGER NOT NULL,
  total INTEGER NOT NULL,
  checksum INTEGER NOT NULL,
  bytes BLOB NOT NULL,
  PRIMARY KEY (version, part));
)sql";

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
  devkeys TEXT NOT NULL,
  source TEXT NOT NULL DEFAULT '',
  direction TEXT NOT NULL DEFAULT '');
CREATE TABLE IF NOT EXISTS site_list(
  id INTEGER PRIMARY KEY CHECK (id = 1),
  version INTEGER NOT NULL);
INSERT OR IGNORE INTO site_list(id, version) VALUES(1, 0);
CREATE TABLE IF NOT EXISTS accounts(
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL,
  salt BLOB NOT NULL,
  hash BLOB NOT NULL,
  issued INTEGER NOT NULL,
  loggedon INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS imports(at INTEGER NOT NULL, sites INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS site_origin(
  id INTEGER PRIMARY KEY CHECK (id = 1),
  file TEXT NOT NULL,
  data_time TEXT NOT NULL);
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
    sqlite3_busy_handler(raw, WaitForLock, nullptr);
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

// Whether freed pages are zeroed on this connection (0, 1 or 2 for FAST): Debian's SQLite zeroes
// them unless told otherwise.
int SecureDelete(sqlite3* db)
{
    auto was = Prepare(db, "PRAGMA secure_delete");
    return was && sqlite3_step(was->get()) == SQLITE_ROW ? sqlite3_column_int(was->get(), 0) : 1;
}

// A descriptor closed with its owner.
class Descriptor final
{
public:
    Descriptor() = default;
    explicit Descriptor(int fd) : m_fd(fd) {}
    Descriptor(Descriptor&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    Descriptor& operator=(Descriptor&& other) noexcept
    {
        std::swap(m_fd, other.m_fd);
        return *this;
    }
    ~Descriptor()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    int Get() const { return m_fd; }
    void Close() { Descriptor gone(std::exchange(m_fd, -1)); }

private:
    int m_fd = -1;
};

// One import at a time into a database, by any process: an exclusive flock on a file beside it
// (not the database itself, whose locks SQLite keeps, and which a close of another descriptor
// of it would drop). The kernel lets go of it however the holder ends. Waits for the holder,
// after `waiting()`.
// The databases whose import lock this process holds through a SqliteImportTurn: its own
// imports into them take no second lock (a second flock of the file would wait for the first).
std::mutex heldTurnsMutex;
std::set<std::string> heldTurns;

bool HoldsTurn(const std::string& path)
{
    std::lock_guard lock(heldTurnsMutex);
    return heldTurns.contains(path);
}

Result<Descriptor> LockImports(const std::string& path, const std::function<void()>& waiting)
{
    if (HoldsTurn(path))
        return Descriptor();
    const std::string lockPath = path + "-import-lock";
    int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0 && errno == EACCES) // another user's lock file: reading it is enough for flock
        fd = ::open(lockPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return Fail("cannot open " + lockPath + ": " + std::strerror(errno));
    Descriptor lock(fd);
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
        return lock;
    if (errno != EWOULDBLOCK)
        return Fail("cannot lock " + lockPath + ": " + std::strerror(errno));
    if (waiting)
        waiting();
    while (::flock(fd, LOCK_EX) != 0)
        if (errno != EINTR)
            return Fail("cannot lock " + lockPath + ": " + std::strerror(errno));
    return lock;
}

// ImportReserveBytes on the database's disk, in a file of no name that the kernel frees when it
// is closed or its process ends.
Result<Descriptor> ReserveRoom(const std::string& path)
{
    std::filesystem::path dir = std::filesystem::path(path).parent_path();
    if (dir.empty())
        dir = ".";
    std::string name = (dir / ".kelvo-import-room-XXXXXX").string();
    Descriptor room(::mkostemp(name.data(), O_CLOEXEC));
    if (room.Get() < 0)
        return Fail("cannot make room for the import in " + dir.string() + ": " +
                    std::strerror(errno));
    (void)::unlink(name.c_str());
    if (const int error = ::posix_fallocate(room.Get(), 0, ImportReserveBytes); error != 0)
        return Fail("no room for the import in " + dir.string() + ": it keeps " +
                    std::to_string(ImportReserveBytes >> 20) +
                    " MiB free beyond what it writes, to clean up should it fail (" +
                    std::strerror(error) + ")");
    return room;
}

// A read-only connection of its own that reads the whole list and polls its version: a read of
// one row, a few times a second.
class SqliteListSource final : public SiteListSource
{
public:
    static Result<std::unique_ptr<SiteListSource>> Open(const std::string& path);

    Result<LoadedSites> Read(const std::function<bool()>& cancelled) override;
    Result<std::int64_t> NextVersion(std::chrono::milliseconds atMost) override;

private:
    SqliteListSource(std::string path, Connection db, Statement version)
        : m_path(std::move(path)), m_db(std::move(db)), m_version(std::move(version))
    {
    }
    Result<std::int64_t> Version();
    Result<std::optional<ImageBytes>> Image(std::int64_t version,
                                            const std::function<bool()>& cancelled);
    // Parts first, first + step, ... of the image of `version` into `image` at `starts`, on
    // `db` (in its read) or, when null, on a connection of its own.
    // Each part is checked against its checksum (`sums`, one a part) as it is read.
    Result<void> ReadParts(sqlite3* db, std::int64_t version,
                           const std::vector<std::size_t>& starts,
                           const std::vector<std::uint32_t>& sums, std::size_t first,
                           std::size_t step, ImageBytes& image,
                           const std::function<bool()>& cancelled) const;
    Result<void> Rows(SiteIndex::Builder& builder, const std::function<bool()>& cancelled);

    std::string m_path;
    Connection m_db;
    Statement m_version;
};

class SqliteStorage final : public Storage, public LocalAccountStore
{
public:
    static Result<std::unique_ptr<Storage>> Open(const std::string& path);

    const std::string& Path() const override { return m_path; }
    Result<std::int64_t> SiteCount() override;
    Result<std::optional<ImportRecord>> LastImport() override;
    Result<std::vector<SiteIdentity>> SiteIdentities() override;
    Result<void> RecordOrigin(const SiteListOrigin& origin) override;
    Result<std::optional<SiteListOrigin>> Origin() override;
    Result<std::vector<KindCount>> CountByKind() override;
    using Storage::ReplaceSites;
    Result<void> ReplaceSites(const std::vector<Site>& sites,
                              const std::function<std::string_view()>& image,
                              const std::function<void(std::size_t)>& progress,
                              const std::function<void()>& waiting) override;
    AccountKeeping Accounts() override { return {this, nullptr}; }
    Result<std::unique_ptr<SiteListSource>> OpenSiteListSource() override
    {
        return SqliteListSource::Open(m_path);
    }

    Result<std::vector<AccountRecord>> LoadAccounts() override;
    Result<void> SaveAccount(const AccountRecord& account) override;

private:
    SqliteStorage(std::string path, Connection db) : m_path(std::move(path)), m_db(std::move(db)) {}

    std::string m_path;
    Connection m_db;
    std::mutex m_mutex; // one writer connection shared by the server's threads
};

// The image of the list being swapped in, in parts, under the version the swap will give the
// list: readers take only the image of the version they read, so it is theirs exactly when the
// list is. A part a transaction: `between` ends one and starts the next, so that the write lock
// is never held long for the image (about 1 GB at 10^7 sites).
Result<void> WriteImage(sqlite3* db, std::string_view image,
                        const std::function<Result<void>()>& between)
{
    if (image.empty())
        return {};
    auto version = Prepare(db, "SELECT version + 1 FROM site_list WHERE id = 1");
    if (!version)
        return version.Failed();
    if (sqlite3_step(version->get()) != SQLITE_ROW)
        return Fail(ErrorOf(db, "site list version"));
    const std::int64_t next = sqlite3_column_int64(version->get(), 0);
    // Done with: a statement left open would keep its read snapshot across the commits below,
    // and a guest saved meanwhile would make the next BEGIN IMMEDIATE fail at once.
    version->reset();
    auto insert = Prepare(db, "INSERT INTO site_image(version, part, total, bytes, checksum) "
                              "VALUES(?1, ?2, ?3, ?4, ?5)");
    if (!insert)
        return insert.Failed();
    sqlite3_stmt* stmt = insert->get();
    for (std::size_t at = 0, part = 0; at < image.size(); at += ImagePartBytes, ++part) {
        const std::string_view bytes = image.substr(at, ImagePartBytes);
        // The bytes stay where they are until the row is written: no copy.
        if (!Bind(stmt, next, static_cast<std::int64_t>(part),
                  static_cast<std::int64_t>(image.size())) ||
            sqlite3_bind_blob64(stmt, 4, bytes.data(), bytes.size(), SQLITE_STATIC) != SQLITE_OK ||
            sqlite3_bind_int64(stmt, 5, ImageChecksum(bytes)) != SQLITE_OK ||
            sqlite3_step(stmt) != SQLITE_DONE) {
            sqlite3_reset(stmt);
            return Fail(ErrorOf(db, "site index image"));
        }
        sqlite3_reset(stmt);
        if (auto done = between(); !done)
            return done;
    }
    return {};
}

// A number the query answers, or -1 when it cannot be read.
std::int64_t NumberOf(sqlite3* db, const char* sql)
{
    auto stmt = Prepare(db, sql);
    return stmt && sqlite3_step(stmt->get()) == SQLITE_ROW ? sqlite3_column_int64(stmt->get(), 0)
                                                           : -1;
}

// A database an older kelvo-service made keeps its image's parts without checksums: that image
// cannot be checked, so it goes (servers read the rows until the next import), and the table is
// made anew with the checksum ahead of the bytes, where a read of it does not walk the part.
Result<void> AddImageChecksums(sqlite3* db)
{
    // Read first: the write lock is taken only for a table that needs it.
    if (NumberOf(db, "SELECT count(*) FROM pragma_table_info('site_image') "
                     "WHERE name = 'checksum'") == 1)
        return {};
    if (auto begun = Exec(db, "BEGIN IMMEDIATE"); !begun)
        return begun;
    auto columns = Prepare(db, "SELECT count(*) FROM pragma_table_info('site_image') "
                               "WHERE name = 'checksum'");
    if (!columns || sqlite3_step(columns->get()) != SQLITE_ROW) {
        (void)Exec(db, "ROLLBACK");
        return Fail(ErrorOf(db, "site_image"));
    }
    const bool has = sqlite3_column_int(columns->get(), 0) != 0;
    columns->reset();
    if (!has) {
        // Its pages are not zeroed (a gigabyte more in the log): they hold sites, no secret.
        const int secureDelete = SecureDelete(db);
        const std::string remake = "PRAGMA secure_delete=FAST; DROP TABLE site_image; " +
                                   std::string(SiteImageTableSql) +
                                   "PRAGMA secure_delete=" + std::to_string(secureDelete);
        if (auto made = Exec(db, remake.c_str()); !made) {
            (void)Exec(db, "ROLLBACK");
            return made;
        }
    }
    return Exec(db, "COMMIT");
}

Result<std::unique_ptr<Storage>> SqliteStorage::Open(const std::string& path)
{
    auto db =
        OpenConnection(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX);
    if (!db)
        return db.Failed();
    // The set-up writes only what is missing: a database already set up is only read, so that a
    // server or an import that starts while another import holds the write lock is not kept
    // waiting for it, nor refused when it takes long.
    const bool wal = [&] {
        auto mode = Prepare(db->get(), "PRAGMA journal_mode");
        return mode && sqlite3_step(mode->get()) == SQLITE_ROW && TextAt(mode->get(), 0) == "wal";
    }();
    std::vector<const char*> setUp;
    if (!wal)
        setUp.push_back("PRAGMA journal_mode=WAL");
    setUp.push_back("PRAGMA synchronous=NORMAL");
    if (NumberOf(db->get(), "SELECT count(*) FROM sqlite_schema WHERE type = 'table' AND name IN "
                            "('sites', 'site_list', 'accounts', 'imports', 'site_origin', "
                            "'site_image')") != 6 ||
        NumberOf(db->get(), "SELECT count(*) FROM site_list WHERE id = 1") != 1) {
        setUp.push_back(SchemaSql);
        setUp.push_back(SiteImageTableSql);
    }
    for (const char* sql : setUp)
        if (const auto done = Exec(db->get(), sql); !done)
            return Fail(path + ": " + done.Error());
    // A list stored before sites kept their source and direction gains the two, empty.
    for (const char* column : {"source", "direction"}) {
        if (Prepare(db->get(), std::string("SELECT ") + column + " FROM sites LIMIT 0"))
            continue;
        const std::string add =
            std::string("ALTER TABLE sites ADD COLUMN ") + column + " TEXT NOT NULL DEFAULT ''";
        if (const auto done = Exec(db->get(), add.c_str()); !done)
            return Fail(path + ": " + done.Error());
    }
    if (const auto checked = AddImageChecksums(db->get()); !checked)
        return Fail(path + ": " + checked.Error());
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

Result<std::vector<SiteIdentity>> SqliteStorage::SiteIdentities()
{
    std::lock_guard lock(m_mutex);
    auto stmt = Prepare(m_db.get(), "SELECT key, wireid, source FROM sites");
    if (!stmt)
        return stmt.Failed();
    std::vector<SiteIdentity> out;
    int stepped = 0;
    while ((stepped = sqlite3_step(stmt->get())) == SQLITE_ROW)
        out.push_back({sqlite3_column_int64(stmt->get(), 0), sqlite3_column_int(stmt->get(), 1),
                       TextAt(stmt->get(), 2)});
    if (stepped != SQLITE_DONE)
        return Fail(ErrorOf(m_db.get(), "site identities"));
    return out;
}

Result<void> SqliteStorage::RecordOrigin(const SiteListOrigin& origin)
{
    std::lock_guard lock(m_mutex);
    auto stmt = Prepare(
        m_db.get(), "INSERT OR REPLACE INTO site_origin(id, file, data_time) VALUES(1, ?1, ?2)");
    if (!stmt)
        return stmt.Failed();
    if (!Bind(stmt->get(), Text{origin.file}, Text{origin.dataTime}) ||
        sqlite3_step(stmt->get()) != SQLITE_DONE)
        return Fail(ErrorOf(m_db.get(), "site list origin"));
    return {};
}

Result<std::optional<SiteListOrigin>> SqliteStorage::Origin()
{
    std::lock_guard lock(m_mutex);
    auto stmt = Prepare(m_db.get(), "SELECT file, data_time FROM site_origin WHERE id = 1");
    if (!stmt)
        return stmt.Failed();
    const int stepped = sqlite3_step(stmt->get());
    if (stepped == SQLITE_DONE)
        return std::optional<SiteListOrigin>();
    if (stepped != SQLITE_ROW)
        return Fail(ErrorOf(m_db.get(), "site list origin"));
    return std::optional<SiteListOrigin>(
        SiteListOrigin{TextAt(stmt->get(), 0), TextAt(stmt->get(), 1)});
}

Result<std::vector<KindCount>> SqliteStorage::CountByKind()
{
    std::lock_guard lock(m_mutex);
    auto stmt = Prepare(m_db.get(), "SELECT devkeys, count(*) AS n FROM sites GROUP BY devkeys "
                                    "ORDER BY n DESC, devkeys");
    if (!stmt)
        return stmt.Failed();
    std::vector<KindCount> out;
    int stepped = 0;
    while ((stepped = sqlite3_step(stmt->get())) == SQLITE_ROW)
        out.push_back({TextAt(stmt->get(), 0), sqlite3_column_int64(stmt->get(), 1)});
    if (stepped != SQLITE_DONE)
        return Fail(ErrorOf(m_db.get(), "sites per kind"));
    return out;
}

// What an import cut off (killed, or the disk full) left behind, and the old list after a swap:
// dropped, and the log folded into the file and emptied, so that the disk gets back the room
// the log took (the tables' pages stay in the file, free for the next import).
// A log that readers still use is folded as far as they allow, and emptied by a later fold.
Result<void> DropImportTables(sqlite3* db)
{
    const std::string drop = "DROP TABLE IF EXISTS sites_next; DROP TABLE IF EXISTS sites_old; " +
                             std::string(DropBoxTablesSql) + std::string(DropOtherImagesSql);
    auto dropped = Exec(db, drop.c_str());
    const int folded =
        sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
    if (dropped && folded != SQLITE_OK && folded != SQLITE_BUSY)
        return Fail(ErrorOf(db, "folding the log into the file"));
    return dropped;
}

Result<void> SqliteStorage::ReplaceSites(const std::vector<Site>& sites,
                                         const std::function<std::string_view()>& image,
                                         const std::function<void(std::size_t)>& progress,
                                         const std::function<void()>& waiting)
{
    // Before the connection is taken: a service's guest saves go on while another process's
    // import is waited for.
    auto importing = LockImports(m_path, waiting);
    if (!importing)
        return importing.Failed();
    std::lock_guard lock(m_mutex);
    sqlite3* db = m_db.get();
    // A big cache keeps the new table's pages in memory while a large list goes in. The log is
    // folded into the file whenever it passes ImportLogBytes: it is what a failure must fold
    // and empty on a disk that may be full. Freed pages are not zeroed (which would log the
    // whole old list once more): they hold sites, which are no secret.
    (void)Exec(db, "PRAGMA cache_size=-262144");
    {
        auto pageSize = Prepare(db, "PRAGMA page_size");
        const std::int64_t page =
            pageSize && sqlite3_step(pageSize->get()) == SQLITE_ROW
                ? std::max<std::int64_t>(512, sqlite3_column_int64(pageSize->get(), 0))
                : 4096;
        (void)Exec(db,
                   ("PRAGMA wal_autocheckpoint=" + std::to_string(ImportLogBytes / page)).c_str());
    }
    (void)Exec(db, ("PRAGMA journal_size_limit=" + std::to_string(ImportLogBytes)).c_str());
    const int secureDelete = SecureDelete(db);
    (void)Exec(db, "PRAGMA secure_delete=FAST");
    struct Restore
    {
        sqlite3* db;
        int secureDelete;
        ~Restore()
        {
            (void)Exec(db, ("PRAGMA secure_delete=" + std::to_string(secureDelete)).c_str());
            (void)Exec(db, "PRAGMA journal_size_limit=-1");
            (void)Exec(db, "PRAGMA wal_autocheckpoint=1000");
        }
    } restore{db, secureDelete};

    if (auto dropped = DropImportTables(db); !dropped)
        return Fail("cannot remove what the import before left behind: " + dropped.Error());
    auto room = ReserveRoom(m_path);
    if (!room)
        return room.Failed();
    const auto fail = [db, &room](std::string message) -> Result<void> {
        // The error that made us give up is the one to tell; what was written goes, with the
        // room kept for it given back first.
        if (!sqlite3_get_autocommit(db))
            (void)Exec(db, "ROLLBACK");
        room->Close();
        auto cleaned = DropImportTables(db);
        if (!cleaned)
            cleaned = DropImportTables(db); // the first may have made room for the second
        if (!cleaned)
            message += " (what it wrote stays until the next import: " + cleaned.Error() + ")";
        return Fail(std::move(message));
    };
    if (auto made =
            Exec(db, "CREATE TABLE sites_next(key INTEGER PRIMARY KEY, groupid INTEGER NOT NULL, "
                     "wireid INTEGER NOT NULL, latitude REAL NOT NULL, longitude REAL NOT NULL, "
                     "title TEXT NOT NULL, description TEXT NOT NULL, imagename TEXT NOT NULL, "
                     "devkeys TEXT NOT NULL, source TEXT NOT NULL DEFAULT '', "
                     "direction TEXT NOT NULL DEFAULT '');");
        !made)
        return fail(made.Error());
    auto site = Prepare(db, "INSERT INTO sites_next(key, groupid, wireid, latitude, longitude, "
                            "title, description, imagename, devkeys, source, direction) "
                            "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)");
    if (!site)
        return fail(site.Error());

    // The new list is built beside the old one in short transactions, each holding the write
    // lock for a moment: a running service goes on answering from the old list and saving its
    // accounts meanwhile.
    if (auto begun = Exec(db, "BEGIN IMMEDIATE"); !begun)
        return fail(begun.Error());
    auto until = std::chrono::steady_clock::now() + ImportBatchTime;
    std::size_t done = 0;
    Result<void> stepped;
    const auto breathe = [&]() -> Result<void> {
        if (auto committed = Exec(db, "COMMIT"); !committed)
            return committed;
        std::this_thread::sleep_for(ImportPause);
        until = std::chrono::steady_clock::now() + ImportBatchTime;
        return Exec(db, "BEGIN IMMEDIATE");
    };
    const auto step = [&] {
        if (++done % 8192 == 0 && progress)
            progress(done);
        if (done % 64 != 0 || !stepped || std::chrono::steady_clock::now() < until)
            return;
        stepped = breathe();
    };
    for (const std::uint32_t i : KeyOrder(sites)) {
        const Site& s = sites[i];
        sqlite3_stmt* a = site->get();
        if (!Bind(a, s.key, s.groupId, s.wireId, s.latitude, s.longitude, Text{s.title},
                  Text{s.description}, Text{s.imageName}, Text{s.devKeys}, Text{s.source},
                  Text{s.direction}) ||
            sqlite3_step(a) != SQLITE_DONE)
            return fail(ErrorOf(db, ("site " + std::to_string(s.key)).c_str()));
        sqlite3_reset(a);
        step();
        if (!stepped)
            return fail(stepped.Error());
    }
    site->reset();
    if (auto stored = WriteImage(db, image ? image() : std::string_view(), breathe); !stored)
        return fail(stored.Error());
    if (progress)
        progress(sites.size());

    // The swap, with the note of this import: renames only, so the lock is held for a moment.
    // Running servers reload when they see the version move (SqliteListSource).
    const std::string swap = "ALTER TABLE sites RENAME TO sites_old; "
                             "ALTER TABLE sites_next RENAME TO sites; "
                             "DELETE FROM imports; INSERT INTO imports(at, sites) VALUES(CAST("
                             "strftime('%s', 'now') AS INTEGER), " +
                             std::to_string(sites.size()) +
                             "); UPDATE site_list SET version = version + 1; COMMIT;";
    if (auto swapped = Exec(db, swap.c_str()); !swapped)
        return fail(swapped.Error());
    // The old list goes after; were this to fail, the next import drops it. Readers take only
    // the image of the list's version, so an old one left behind is never used.
    room->Close();
    (void)DropImportTables(db);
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

Result<std::unique_ptr<SiteListSource>> SqliteListSource::Open(const std::string& path)
{
    auto db = OpenConnection(path, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
    if (!db)
        return db.Failed();
    auto version = Prepare(db->get(), "SELECT version FROM site_list WHERE id = 1");
    if (!version)
        return version.Failed();
    return std::unique_ptr<SiteListSource>(
        new SqliteListSource(path, std::move(*db), std::move(*version)));
}

Result<std::int64_t> SqliteListSource::Version()
{
    sqlite3_stmt* stmt = m_version.get();
    ResetGuard guard{stmt};
    if (sqlite3_step(stmt) != SQLITE_ROW)
        return Fail(ErrorOf(m_db.get(), "site list version"));
    return std::int64_t(sqlite3_column_int64(stmt, 0));
}

Result<std::int64_t> SqliteListSource::NextVersion(std::chrono::milliseconds atMost)
{
    std::this_thread::sleep_for(atMost);
    return Version();
}

Result<LoadedSites> SqliteListSource::Read(const std::function<bool()>& cancelled)
{
    sqlite3* db = m_db.get();
    // One read transaction: the version, the image and the rows are of the same list.
    if (auto begun = Exec(db, "BEGIN"); !begun)
        return begun.Failed();
    const auto end = [db](Result<LoadedSites> result) {
        (void)Exec(db, "COMMIT"); // only ends the read
        return result;
    };
    auto version = Version();
    if (!version)
        return end(version.Failed());
    return end(LoadSites(*version, Image(*version, cancelled),
                         [&](SiteIndex::Builder& builder) { return Rows(builder, cancelled); }));
}

Result<std::optional<ImageBytes>> SqliteListSource::Image(std::int64_t version,
                                                          const std::function<bool()>& cancelled)
{
    sqlite3* db = m_db.get();
    auto parts = Prepare(db, "SELECT part, total, length(bytes), checksum FROM site_image "
                             "WHERE version = ?1 ORDER BY part");
    if (!parts)
        return parts.Failed();
    if (!Bind(parts->get(), version))
        return Fail(ErrorOf(db, "site index image"));
    // Where each part starts in the image, and after the last, the image's end.
    std::vector<std::size_t> starts{0};
    std::vector<std::uint32_t> sums;
    std::int64_t total = 0;
    int rc;
    while ((rc = sqlite3_step(parts->get())) == SQLITE_ROW) {
        if (sqlite3_column_type(parts->get(), 3) != SQLITE_INTEGER)
            return Fail("site index image: stored without checksums");
        sums.push_back(static_cast<std::uint32_t>(sqlite3_column_int64(parts->get(), 3)));
        const std::int64_t part = sqlite3_column_int64(parts->get(), 0);
        const std::int64_t size = sqlite3_column_int64(parts->get(), 2);
        if (starts.size() == 1)
            total = sqlite3_column_int64(parts->get(), 1);
        if (part + 1 != static_cast<std::int64_t>(starts.size()) ||
            sqlite3_column_int64(parts->get(), 1) != total || size < 0)
            return Fail("site index image: its parts do not follow one another");
        starts.push_back(starts.back() + static_cast<std::size_t>(size));
    }
    if (rc != SQLITE_DONE)
        return Fail(ErrorOf(db, "site index image"));
    const std::size_t count = starts.size() - 1;
    if (count == 0)
        return std::optional<ImageBytes>();
    if (static_cast<std::int64_t>(starts.back()) != total)
        return Fail("site index image: its parts hold " + std::to_string(starts.back()) +
                    " bytes, not " + std::to_string(total));
    // Copying out of the file is most of a load's time, so the parts are read over a few
    // connections at once, each straight into its place in the one buffer the index then answers
    // from. The other connections' reads are not this one, but a part never changes once
    // written, so under (version, part) they find the same bytes; a part that an import has
    // deleted since fails the load, and the rows are read instead.
    auto image = ImageBytes::Allocate(static_cast<std::size_t>(total));
    if (!image)
        return Fail("site index image: " + image.Error());
    const std::size_t readers = std::min(ImageReaders, count);
    // The first share on this connection, in its read.
    if (auto read = ReadShares(readers,
                               [&](std::size_t share, std::size_t shares) {
                                   return ReadParts(share == 0 ? db : nullptr, version, starts,
                                                    sums, share, shares, *image, cancelled);
                               });
        !read)
        return read.Failed();
    return std::optional<ImageBytes>(std::move(*image));
}

Result<void> SqliteListSource::ReadParts(sqlite3* db, std::int64_t version,
                                         const std::vector<std::size_t>& starts,
                                         const std::vector<std::uint32_t>& sums, std::size_t first,
                                         std::size_t step, ImageBytes& image,
                                         const std::function<bool()>& cancelled) const
{
    Connection own;
    if (!db) {
        auto opened = OpenConnection(m_path, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
        if (!opened)
            return opened.Failed();
        own = std::move(*opened);
        db = own.get();
        if (auto begun = Exec(db, "BEGIN"); !begun)
            return begun;
    }
    const auto failed = [db] { return Fail(ErrorOf(db, "site index image")); };
    auto row = Prepare(db, "SELECT rowid FROM site_image WHERE version = ?1 AND part = ?2");
    if (!row)
        return row.Failed();
    for (std::size_t part = first; part + 1 < starts.size(); part += step) {
        if (cancelled())
            return Fail("stopped");
        sqlite3_stmt* stmt = row->get();
        ResetGuard guard{stmt};
        if (!Bind(stmt, version, static_cast<std::int64_t>(part)))
            return failed();
        if (sqlite3_step(stmt) != SQLITE_ROW)
            return Fail("site index image: a part went while it was read");
        const std::size_t size = starts[part + 1] - starts[part];
        sqlite3_blob* blob = nullptr;
        const bool read = sqlite3_blob_open(db, "main", "site_image", "bytes",
                                            sqlite3_column_int64(stmt, 0), 0, &blob) == SQLITE_OK &&
                          sqlite3_blob_bytes(blob) == static_cast<int>(size) &&
                          sqlite3_blob_read(blob, image.Data() + starts[part],
                                            static_cast<int>(size), 0) == SQLITE_OK;
        sqlite3_blob_close(blob);
        if (!read)
            return failed();
        // Checked here, on the thread that read it, while the part is still in its cache.
        if (ImageChecksum({image.Data() + starts[part], size}) != sums[part])
            return Fail("site index image: part " + std::to_string(part) +
                        " does not match its checksum");
    }
    if (own)
        (void)Exec(db, "COMMIT"); // only ends the read
    return {};
}

Result<void> SqliteListSource::Rows(SiteIndex::Builder& builder,
                                    const std::function<bool()>& cancelled)
{
    sqlite3* db = m_db.get();
    auto count = Prepare(db, "SELECT count(*) FROM sites");
    if (!count)
        return count.Failed();
    if (sqlite3_step(count->get()) == SQLITE_ROW)
        builder.Reserve(static_cast<std::size_t>(sqlite3_column_int64(count->get(), 0)));
    auto rows = Prepare(db, std::string("SELECT ") + SiteColumns + " FROM sites s");
    if (!rows)
        return rows.Failed();
    Site site;
    std::size_t done = 0;
    int rc;
    while ((rc = sqlite3_step(rows->get())) == SQLITE_ROW) {
        ReadSite(rows->get(), site);
        builder.Add(site);
        if (++done % 4096 == 0 && cancelled())
            return Fail("stopped");
    }
    if (rc != SQLITE_DONE)
        return Fail(ErrorOf(db, "sites"));
    return {};
}

} // namespace

Result<std::unique_ptr<Storage>> OpenSqliteStorage(const std::string& path)
{
    return SqliteStorage::Open(path);
}

namespace {

class SqliteImportTurn final : public ImportTurn
{
public:
    SqliteImportTurn(std::string path, Descriptor lock)
        : m_path(std::move(path)), m_lock(std::move(lock))
    {
        std::lock_guard held(heldTurnsMutex);
        heldTurns.insert(m_path);
    }
    ~SqliteImportTurn() override
    {
        std::lock_guard held(heldTurnsMutex);
        heldTurns.erase(m_path);
    }

private:
    std::string m_path;
    Descriptor m_lock;
};

} // namespace

Result<std::unique_ptr<ImportTurn>> TakeSqliteImportTurn(const std::string& path,
                                                         const std::function<void()>& waiting)
{
    if (HoldsTurn(path))
        return Fail(path + ": this process holds its import turn already");
    auto lock = LockImports(path, waiting);
    if (!lock)
        return lock.Failed();
    return std::unique_ptr<ImportTurn>(new SqliteImportTurn(path, std::move(*lock)));
}

} // namespace kelvo

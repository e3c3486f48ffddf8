#include "server/SqliteStorage.h"

#include "server/Geo.h"
#include "server/Near.h"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <numeric>
#include <thread>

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

// An import builds the new list in tables of their own and renames them into place, so the
// group index of the sites carries one of two names, whichever the list before did not.
constexpr const char* GroupIndexNames[] = {"sites_by_group", "sites_by_group_b"};

// How long one transaction of an import that builds the new list holds the write lock, and
// how long it then lets go of it, so that the accounts of a running service are saved in
// between without waiting long.
constexpr auto ImportBatchTime = std::chrono::milliseconds(10);
constexpr auto ImportPause = std::chrono::milliseconds(2);
// Images of any list but the current one: an old list's, or what an import cut off had written
// under the version it would have given.
constexpr std::string_view DropOtherImagesSql =
    "DELETE FROM site_image WHERE version <> (SELECT version FROM site_list);";

constexpr const char* BoxTableSql =
    "CREATE VIRTUAL TABLE IF NOT EXISTS sites_box USING rtree(key, minlat, maxlat, minlon, maxlon)";

// The position's place along a Hilbert curve over a 65536 x 65536 grid of the earth: sites
// close on the curve are close on the ground, so R*Tree inserts in this order keep touching the
// same few nodes.
std::uint64_t HilbertOrder(double lat, double lon)
{
    constexpr std::uint32_t Side = 1u << 16;
    const auto cell = [](double v, double low, double span) {
        const double scaled = (v - low) / span * Side;
        return static_cast<std::uint32_t>(std::clamp(scaled, 0.0, double(Side - 1)));
    };
    std::uint32_t x = cell(lon, -180.0, 360.0), y = cell(lat, -90.0, 180.0);
    std::uint64_t d = 0;
    for (std::uint32_t s = Side / 2; s > 0; s /= 2) {
        const std::uint32_t rx = (x & s) ? 1 : 0, ry = (y & s) ? 1 : 0;
        d += std::uint64_t(s) * s * ((3 * rx) ^ ry);
        if (ry == 0) { // rotate the quadrant
            if (rx == 1) {
                x = s - 1 - x;
                y = s - 1 - y;
            }
            std::swap(x, y);
        }
    }
    return d;
}

// The order to insert `sites` in: by `key` (their table's rowid), or along the Hilbert curve.
std::vector<std::uint32_t> InsertOrder(const std::vector<Site>& sites, bool byPlace)
{
    std::vector<std::uint32_t> order(sites.size());
    std::iota(order.begin(), order.end(), 0u);
    if (!byPlace) {
        std::sort(order.begin(), order.end(),
                  [&](std::uint32_t a, std::uint32_t b) { return sites[a].key < sites[b].key; });
        return order;
    }
    std::vector<std::uint64_t> place(sites.size());
    for (std::size_t i = 0; i < sites.size(); ++i)
        place[i] = HilbertOrder(sites[i].latitude, sites[i].longitude);
    std::sort(order.begin(), order.end(),
              [&](std::uint32_t a, std::uint32_t b) { return place[a] < place[b]; });
    return order;
}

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
CREATE TABLE IF NOT EXISTS site_list(
  id INTEGER PRIMARY KEY CHECK (id = 1),
  version INTEGER NOT NULL);
INSERT OR IGNORE INTO site_list(id, version) VALUES(1, 0);
CREATE TABLE IF NOT EXISTS site_image(
  version INTEGER NOT NULL,
  part INTEGER NOT NULL,
  total INTEGER NOT NULL,
  bytes BLOB NOT NULL,
  PRIMARY KEY (version, part));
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

// The name of the group index `table` has; empty when it has none.
Result<std::string> GroupIndexOf(sqlite3* db, const char* table)
{
    auto stmt = Prepare(db, "SELECT name FROM sqlite_master WHERE type = 'index' AND "
                            "tbl_name = ?1 AND name IN ('sites_by_group', 'sites_by_group_b')");
    if (!stmt)
        return stmt.Failed();
    if (sqlite3_bind_text(stmt->get(), 1, table, -1, SQLITE_STATIC) != SQLITE_OK)
        return Fail(ErrorOf(db, "schema"));
    const int rc = sqlite3_step(stmt->get());
    if (rc == SQLITE_ROW)
        return TextAt(stmt->get(), 0);
    if (rc != SQLITE_DONE)
        return Fail(ErrorOf(db, "schema"));
    return std::string();
}

// The R*Tree of `sites` (in Hilbert order) written whole into the virtual table's own tables,
// packed bottom-up: each node full, its box the union of its cells'. What SQLite's rtree module
// would have built by inserting row by row (in the file format it reads and keeps up to date:
// big-endian cells of an id and float bounds rounded outwards, the depth in the root's first two
// bytes), in a fraction of the time. The table must be new and empty.
class BoxPacker
{
public:
    static Result<void> Fill(sqlite3* db, const std::string& table, const std::vector<Site>& sites,
                             const std::vector<std::uint32_t>& order,
                             const std::function<void()>& step)
    {
        BoxPacker packer(db, table);
        if (auto ready = packer.Prepare(); !ready)
            return ready;
        if (sites.empty())
            return {};
        std::vector<Cell> level;
        level.reserve(sites.size());
        for (const std::uint32_t i : order) {
            const Site& s = sites[i];
            const float lat0 = Down(s.latitude), lat1 = Up(s.latitude);
            const float lon0 = Down(s.longitude), lon1 = Up(s.longitude);
            level.push_back({s.key, {lat0, lat1, lon0, lon1}});
        }
        int depth = 0;
        for (;;) {
            const bool root = level.size() <= packer.m_perNode;
            std::vector<Cell> above;
            for (std::size_t first = 0; first < level.size(); first += packer.m_perNode) {
                const std::size_t last = std::min(level.size(), first + packer.m_perNode);
                const std::int64_t node = root ? 1 : packer.m_nextNode++;
                if (auto written =
                        packer.WriteNode(node, root ? depth : 0, level, first, last, depth == 0);
                    !written)
                    return written;
                above.push_back({node, Union(level, first, last)});
            }
            if (depth == 0) {
                if (auto placed = packer.WriteLeafOf(step); !placed)
                    return placed;
            }
            if (root)
                return {};
            if (auto parents = packer.WriteParents(above); !parents)
                return parents;
            level = std::move(above);
            ++depth;
        }
    }

private:
    struct Cell
    {
        std::int64_t id;          // the site's key in a leaf, the child node's number above
        std::array<float, 4> box; // minlat, maxlat, minlon, maxlon
    };

    BoxPacker(sqlite3* db, std::string table) : m_db(db), m_table(std::move(table)) {}

    static float Down(double v)
    {
        const float f = static_cast<float>(v);
        return f > v ? std::nextafter(f, -INFINITY) : f;
    }
    static float Up(double v)
    {
        const float f = static_cast<float>(v);
        return f < v ? std::nextafter(f, INFINITY) : f;
    }
    static std::array<float, 4> Union(const std::vector<Cell>& cells, std::size_t first,
                                      std::size_t last)
    {
        std::array<float, 4> box = cells[first].box;
        for (std::size_t i = first + 1; i < last; ++i) {
            const auto& b = cells[i].box;
            box = {std::min(box[0], b[0]), std::max(box[1], b[1]), std::min(box[2], b[2]),
                   std::max(box[3], b[3])};
        }
        return box;
    }
    static void Put(unsigned char* at, std::uint64_t value, int bytes)
    {
        for (int i = bytes - 1; i >= 0; --i, value >>= 8)
            at[i] = static_cast<unsigned char>(value);
    }

    Result<void> Prepare()
    {
        // The node size the module chose at creation (from the page size) is the root's length.
        auto size =
            kelvo::Prepare(m_db, "SELECT length(data) FROM " + m_table + "_node WHERE nodeno = 1");
        if (!size)
            return size.Failed();
        if (sqlite3_step(size->get()) != SQLITE_ROW)
            return Fail(ErrorOf(m_db, (m_table + " root").c_str()));
        m_nodeBytes = static_cast<std::size_t>(sqlite3_column_int(size->get(), 0));
        if (m_nodeBytes < 4 + 2 * CellBytes)
            return Fail(m_table + ": unexpected node size " + std::to_string(m_nodeBytes));
        m_perNode = (m_nodeBytes - 4) / CellBytes;
        for (auto [stmt, sql] :
             {std::pair{&m_node,
                        "INSERT OR REPLACE INTO " + m_table + "_node(nodeno, data) VALUES(?1, ?2)"},
              std::pair{&m_rowid,
                        "INSERT INTO " + m_table + "_rowid(rowid, nodeno) VALUES(?1, ?2)"},
              std::pair{&m_parent,
                        "INSERT INTO " + m_table + "_parent(nodeno, parentnode) VALUES(?1, ?2)"}}) {
            auto prepared = kelvo::Prepare(m_db, sql);
            if (!prepared)
                return prepared.Failed();
            *stmt = std::move(*prepared);
        }
        return {};
    }

    Result<void> WriteNode(std::int64_t node, int depth, const std::vector<Cell>& cells,
                           std::size_t first, std::size_t last, bool leaf)
    {
        std::vector<unsigned char> data(m_nodeBytes, 0);
        Put(data.data(), static_cast<std::uint64_t>(depth), 2);
        Put(data.data() + 2, last - first, 2);
        unsigned char* at = data.data() + 4;
        for (std::size_t i = first; i < last; ++i, at += CellBytes) {
            Put(at, static_cast<std::uint64_t>(cells[i].id), 8);
            for (int c = 0; c < 4; ++c) {
                std::uint32_t bits = 0;
                std::memcpy(&bits, &cells[i].box[c], sizeof bits);
                Put(at + 8 + 4 * c, bits, 4);
            }
            if (leaf)
                m_leafOf.emplace_back(cells[i].id, node);
        }
        sqlite3_stmt* stmt = m_node.get();
        if (!Bind(stmt, node, Blob{data.data(), data.size()}) ||
            sqlite3_step(stmt) != SQLITE_DONE) {
            sqlite3_reset(stmt);
            return Fail(ErrorOf(m_db, "site box node"));
        }
        sqlite3_reset(stmt);
        return {};
    }

    // Which leaf holds each site, written in key order: the leaves come along the curve, and
    // rows in random key order would touch pages all over the table in every short transaction
    // of the import, which the log would take again and again (tens of GB at 10^7 sites).
    Result<void> WriteLeafOf(const std::function<void()>& step)
    {
        std::sort(m_leafOf.begin(), m_leafOf.end());
        for (const auto& [key, node] : m_leafOf) {
            if (!Run(m_rowid.get(), key, node))
                return Fail(ErrorOf(m_db, "site box"));
            step();
        }
        m_leafOf = {};
        return {};
    }

    Result<void> WriteParents(const std::vector<Cell>& nodes)
    {
        // Each node of this level is a cell of the next one up; its parent is known once that
        // level is laid out the same way: block i / perNode, numbered from m_nextNode on, or the
        // root when one block holds them all.
        const bool root = nodes.size() <= m_perNode;
        for (std::size_t i = 0; i < nodes.size(); ++i) {
            const std::int64_t parent =
                root ? 1 : m_nextNode + static_cast<std::int64_t>(i / m_perNode);
            if (!Run(m_parent.get(), nodes[i].id, parent))
                return Fail(ErrorOf(m_db, "site box parent"));
        }
        return {};
    }

    static bool Run(sqlite3_stmt* stmt, std::int64_t a, std::int64_t b)
    {
        const bool ok = Bind(stmt, a, b) && sqlite3_step(stmt) == SQLITE_DONE;
        sqlite3_reset(stmt);
        return ok;
    }

    static constexpr std::size_t CellBytes = 8 + 4 * 4;

    sqlite3* m_db;
    std::string m_table; // the rtree virtual table; its own tables carry its name
    std::size_t m_nodeBytes = 0;
    std::size_t m_perNode = 0;
    std::int64_t m_nextNode = 2;
    std::vector<std::pair<std::int64_t, std::int64_t>> m_leafOf; // (site key, leaf node)
    Statement m_node, m_rowid, m_parent;
};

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
    Result<void> ReadParts(sqlite3* db, std::int64_t version,
                           const std::vector<std::size_t>& starts, std::size_t first,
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
    using Storage::ReplaceSites;
    Result<void> ReplaceSites(const std::vector<Site>& sites,
                              const std::function<std::string_view()>& image,
                              const std::function<void(std::size_t)>& progress) override;
    AccountKeeping Accounts() override { return {this, nullptr}; }
    /// A read-only connection on the same file.
    Result<std::unique_ptr<SiteQueries>> OpenQueries() override
    {
        return SqliteQueries::Open(m_path);
    }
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
    auto insert = Prepare(db, "INSERT INTO site_image(version, part, total, bytes) "
                              "VALUES(?1, ?2, ?3, ?4)");
    if (!insert)
        return insert.Failed();
    sqlite3_stmt* stmt = insert->get();
    for (std::size_t at = 0, part = 0; at < image.size(); at += ImagePartBytes, ++part) {
        const std::string_view bytes = image.substr(at, ImagePartBytes);
        // The bytes stay where they are until the row is written: no copy.
        if (!Bind(stmt, next, static_cast<std::int64_t>(part),
                  static_cast<std::int64_t>(image.size())) ||
            sqlite3_bind_blob64(stmt, 4, bytes.data(), bytes.size(), SQLITE_STATIC) != SQLITE_OK ||
            sqlite3_step(stmt) != SQLITE_DONE) {
            sqlite3_reset(stmt);
            return Fail(ErrorOf(db, "site index image"));
        }
        sqlite3_reset(stmt);
        if (auto next = between(); !next)
            return next;
    }
    return {};
}

Result<std::unique_ptr<Storage>> SqliteStorage::Open(const std::string& path)
{
    auto db =
        OpenConnection(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX);
    if (!db)
        return db.Failed();
    for (const char* sql :
         {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=NORMAL", SchemaSql, BoxTableSql})
        if (const auto done = Exec(db->get(), sql); !done)
            return Fail(path + ": " + done.Error());
    const auto index = GroupIndexOf(db->get(), "sites");
    if (!index)
        return Fail(path + ": " + index.Error());
    if (index->empty())
        if (const auto done = Exec(db->get(), "CREATE INDEX sites_by_group ON sites(groupid, key)");
            !done)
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
                                         const std::function<std::string_view()>& image,
                                         const std::function<void(std::size_t)>& progress)
{
    std::lock_guard lock(m_mutex);
    sqlite3* db = m_db.get();
    // A big cache keeps the R*Tree's pages in memory while a large list goes in, and the log is
    // folded into the file once, at the end; only speed depends on either.
    (void)Exec(db, "PRAGMA cache_size=-262144");
    (void)Exec(db, "PRAGMA wal_autocheckpoint=0");
    struct Checkpoint
    {
        sqlite3* db;
        ~Checkpoint()
        {
            (void)Exec(db, "PRAGMA wal_autocheckpoint=1000");
            (void)Exec(db, "PRAGMA wal_checkpoint(PASSIVE)");
        }
    } checkpoint{db};

    const auto current = GroupIndexOf(db, "sites");
    if (!current)
        return current.Failed();
    const std::string index =
        *current == GroupIndexNames[0] ? GroupIndexNames[1] : GroupIndexNames[0];
    // What an import cut off (killed, or the disk full) left behind goes first.
    const std::string leftovers = "DROP TABLE IF EXISTS sites_next; "
                                  "DROP TABLE IF EXISTS sites_box_next; "
                                  "DROP TABLE IF EXISTS sites_old; "
                                  "DROP TABLE IF EXISTS sites_box_old; " +
                                  std::string(DropOtherImagesSql);
    if (auto dropped = Exec(db, leftovers.c_str()); !dropped)
        return dropped;
    const auto fail = [db](std::string message) -> Result<void> {
        // The error that made us give up is the one to tell; the new tables go if they can.
        if (!sqlite3_get_autocommit(db))
            (void)Exec(db, "ROLLBACK");
        const std::string cleanUp =
            "DROP TABLE IF EXISTS sites_next; DROP TABLE IF EXISTS sites_box_next; " +
            std::string(DropOtherImagesSql);
        (void)Exec(db, cleanUp.c_str());
        return Fail(std::move(message));
    };
    if (auto made =
            Exec(db, "CREATE TABLE sites_next(key INTEGER PRIMARY KEY, groupid INTEGER NOT NULL, "
                     "wireid INTEGER NOT NULL, latitude REAL NOT NULL, longitude REAL NOT NULL, "
                     "title TEXT NOT NULL, description TEXT NOT NULL, imagename TEXT NOT NULL, "
                     "devkeys TEXT NOT NULL); "
                     "CREATE VIRTUAL TABLE sites_box_next USING rtree(key, minlat, maxlat, minlon, "
                     "maxlon);");
        !made)
        return fail(made.Error());
    auto site = Prepare(db, "INSERT INTO sites_next(key, groupid, wireid, latitude, longitude, "
                            "title, description, imagename, devkeys) "
                            "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
    if (!site)
        return fail(site.Error());

    // The new list is built beside the old one in short transactions, each holding the write
    // lock for a moment: a running service goes on answering from the old list and saving its
    // accounts meanwhile. Progress counts each site twice (its row, then its box).
    if (auto begun = Exec(db, "BEGIN IMMEDIATE"); !begun)
        return fail(begun.Error());
    auto until = std::chrono::steady_clock::now() + ImportBatchTime;
    std::size_t steps = 0;
    Result<void> stepped;
    const auto breathe = [&]() -> Result<void> {
        if (auto committed = Exec(db, "COMMIT"); !committed)
            return committed;
        std::this_thread::sleep_for(ImportPause);
        until = std::chrono::steady_clock::now() + ImportBatchTime;
        return Exec(db, "BEGIN IMMEDIATE");
    };
    const auto step = [&] {
        if (++steps % 8192 == 0 && progress)
            progress(steps / 2);
        if (steps % 64 != 0 || !stepped || std::chrono::steady_clock::now() < until)
            return;
        stepped = breathe();
    };
    for (const std::uint32_t i : InsertOrder(sites, false)) {
        const Site& s = sites[i];
        sqlite3_stmt* a = site->get();
        if (!Bind(a, s.key, s.groupId, s.wireId, s.latitude, s.longitude, Text{s.title},
                  Text{s.description}, Text{s.imageName}, Text{s.devKeys}) ||
            sqlite3_step(a) != SQLITE_DONE)
            return fail(ErrorOf(db, ("site " + std::to_string(s.key)).c_str()));
        sqlite3_reset(a);
        step();
        if (!stepped)
            return fail(stepped.Error());
    }
    site->reset();
    if (auto boxes = BoxPacker::Fill(db, "sites_box_next", sites, InsertOrder(sites, true), step);
        !boxes || !stepped)
        return fail(!stepped ? stepped.Error() : boxes.Error());
    if (auto stored = WriteImage(db, image ? image() : std::string_view(), breathe); !stored)
        return fail(stored.Error());
    // The group index after the rows, which is several times faster than keeping it up to date
    // row by row; it takes the lock the while.
    const std::string indexSql = "CREATE INDEX " + index + " ON sites_next(groupid, key)";
    if (auto indexed = Exec(db, indexSql.c_str()); !indexed)
        return fail(indexed.Error());
    if (progress)
        progress(sites.size());

    // The swap, with the note of this import: renames only, so the lock is held for a moment.
    // Running servers reload when they see the version move (SqliteListSource).
    const std::string swap = "ALTER TABLE sites RENAME TO sites_old; "
                             "ALTER TABLE sites_box RENAME TO sites_box_old; "
                             "ALTER TABLE sites_next RENAME TO sites; "
                             "ALTER TABLE sites_box_next RENAME TO sites_box; "
                             "DELETE FROM imports; INSERT INTO imports(at, sites) VALUES(CAST("
                             "strftime('%s', 'now') AS INTEGER), " +
                             std::to_string(sites.size()) +
                             "); UPDATE site_list SET version = version + 1; COMMIT;";
    if (auto swapped = Exec(db, swap.c_str()); !swapped)
        return fail(swapped.Error());
    // The old list goes after; were this to fail, the next import drops it. Readers take only
    // the image of the list's version, so an old one left behind is never used.
    const std::string oldList =
        "DROP TABLE IF EXISTS sites_old; DROP TABLE IF EXISTS sites_box_old; " +
        std::string(DropOtherImagesSql);
    (void)Exec(db, oldList.c_str());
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
    // The rule rounds to whole feet: a site up to half a foot beyond `feet` is in.
    for (const Box& box : BoundingBoxes(lat, lon, feet + 0.5, PrefilterMarginDegrees)) {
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
    auto parts = Prepare(db, "SELECT part, total, length(bytes) FROM site_image "
                             "WHERE version = ?1 ORDER BY part");
    if (!parts)
        return parts.Failed();
    if (!Bind(parts->get(), version))
        return Fail(ErrorOf(db, "site index image"));
    // Where each part starts in the image, and after the last, the image's end.
    std::vector<std::size_t> starts{0};
    std::int64_t total = 0;
    int rc;
    while ((rc = sqlite3_step(parts->get())) == SQLITE_ROW) {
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
                                                    share, shares, *image, cancelled);
                               });
        !read)
        return read.Failed();
    return std::optional<ImageBytes>(std::move(*image));
}

Result<void> SqliteListSource::ReadParts(sqlite3* db, std::int64_t version,
                                         const std::vector<std::size_t>& starts, std::size_t first,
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

} // namespace kelvo

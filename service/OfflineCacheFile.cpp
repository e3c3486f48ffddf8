/*
 * Stores one Area in an SQLite file and loads it back. WriteCacheFile builds a complete new
 * database beside the old one and renames it into place, so a reader finds either the old cache or
 * the new one. ReadCacheFile checks the file's marks, its area row and its number of sites before
 * it hands anything out, then runs Prepare, because the search order and wholeFeet are not stored.
 * Both share the schema and the small owners of the SQLite handles, and both can be stopped
 * between sites.
 */
#include "service/OfflineCacheFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <sqlite3.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace ulvane::offline {
namespace {

// "ULVC": tells our file from any other SQLite database.
constexpr int ApplicationId = 0x554C5643;
// ReadCacheFile refuses any other number, so a change to the tables or to the meaning of a column
// needs a new one here.
constexpr int FormatVersion = 1;

// The INSERT statements name no columns and depend on this order. The sites column of area holds
// the number of rows in the sites table, which lets the reader notice missing or surplus ones.
constexpr const char* SchemaSql = R"sql(
CREATE TABLE area(
  origin TEXT NOT NULL,
  version INTEGER NOT NULL,
  latitude REAL NOT NULL,
  longitude REAL NOT NULL,
  miles REAL NOT NULL,
  cut INTEGER NOT NULL,
  fetched_at INTEGER NOT NULL,
  sites INTEGER NOT NULL);
CREATE TABLE sites(
  key INTEGER PRIMARY KEY,
  id INTEGER NOT NULL,
  latitude REAL NOT NULL,
  longitude REAL NOT NULL,
  title TEXT NOT NULL,
  description TEXT NOT NULL,
  imagename TEXT NOT NULL,
  devkeys TEXT NOT NULL,
  direction TEXT NOT NULL);
)sql";

// Owns the connection. SQLite usually leaves a handle behind even when opening fails; it carries
// the error message and must still be closed, so the destructor goes by the pointer and not by
// success.
class Db final
{
public:
    ~Db()
    {
        if (db)
            sqlite3_close_v2(db);
    }
    QString error() const
    {
        // SQLite gives no handle at all when it cannot allocate one, hence the fixed text for
        // null.
        return db ? QString::fromUtf8(sqlite3_errmsg(db)) : QStringLiteral("out of memory");
    }
    bool exec(const char* sql)
    {
        return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
    }
    sqlite3* db = nullptr;
};

// Owns one prepared statement. Use prepare once per object, since a second call would overwrite
// the pointer and leak the first statement. Finalizing null does nothing, so a failed prepare
// needs no special care.
class Statement final
{
public:
    ~Statement() { sqlite3_finalize(stmt); }
    bool prepare(sqlite3* db, const char* sql)
    {
        return sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) == SQLITE_OK;
    }
    void text(int index, const QString& value)
    {
        const QByteArray utf8 = value.toUtf8();
        // SQLITE_TRANSIENT makes SQLite take its own copy; utf8 is gone when this method returns,
        // before the statement is stepped.
        sqlite3_bind_text(stmt, index, utf8.constData(), static_cast<int>(utf8.size()),
                          SQLITE_TRANSIENT);
    }
    QString column(int index) const
    {
        // The text is fetched before its length, because sqlite3_column_text may convert the value
        // and so change its size in bytes.
        const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(stmt, index));
        return t ? QString::fromUtf8(t, sqlite3_column_bytes(stmt, index)) : QString();
    }
    sqlite3_stmt* stmt = nullptr;
};

// Gives the first column of the first row, or nullopt when the statement cannot be prepared or
// yields no row.
std::optional<std::int64_t> pragma(sqlite3* db, const char* sql)
{
    Statement s;
    if (!s.prepare(db, sql) || sqlite3_step(s.stmt) != SQLITE_ROW)
        return std::nullopt;
    return sqlite3_column_int64(s.stmt, 0);
}

} // namespace

QString DefaultCachePath()
{
    return QDir(QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation))
        .filePath(QStringLiteral("Ulvane/sites.sqlite"));
}

// Ends in one of three ways: missing set, an error text, or a prepared area. Sites are collected
// in a local Area, so a failure or a stop halfway hands out none of them.
CacheRead ReadCacheFile(const QString& path, const std::function<bool()>& stop)
{
    CacheRead out;
    if (!QFileInfo::exists(path)) {
        out.missing = true;
        return out;
    }
    Db d;
    const QByteArray name = QFile::encodeName(path);
    // Read-only and without creating anything: a cache that cannot be read is left as it is.
    if (sqlite3_open_v2(name.constData(), &d.db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        out.error = QStringLiteral("the cache file cannot be opened: ") + d.error();
        return out;
    }
    // Opening does not yet read the contents, so a file that is no database at all usually shows
    // itself at these first queries.
    const auto appId = pragma(d.db, "PRAGMA application_id");
    const auto version = pragma(d.db, "PRAGMA user_version");
    if (!appId || !version) {
        out.error = QStringLiteral("the cache file is damaged: ") + d.error();
        return out;
    }
    // Checked before the version, since the version number of a foreign database would mean
    // nothing here.
    if (*appId != ApplicationId) {
        out.error = QStringLiteral("the cache file is not Ulvane's");
        return out;
    }
    if (*version != FormatVersion) {
        out.error = QStringLiteral("the cache file is of another version (%1, this one reads %2)")
                        .arg(*version)
                        .arg(FormatVersion);
        return out;
    }
    Area area;
    std::int64_t expected = 0;
    {
        Statement s;
        if (!s.prepare(d.db, "SELECT origin, version, latitude, longitude, miles, cut, "
                             "fetched_at, sites FROM area") ||
            sqlite3_step(s.stmt) != SQLITE_ROW) {
            out.error = QStringLiteral("the cache file is damaged: ") + d.error();
            return out;
        }
        area.origin = s.column(0);
        area.version = sqlite3_column_int64(s.stmt, 1);
        area.latitude = sqlite3_column_double(s.stmt, 2);
        area.longitude = sqlite3_column_double(s.stmt, 3);
        area.miles = sqlite3_column_double(s.stmt, 4);
        area.cut = sqlite3_column_int(s.stmt, 5) != 0;
        area.fetchedAt = sqlite3_column_int64(s.stmt, 6);
        expected = sqlite3_column_int64(s.stmt, 7);
    }
    // Bounds the count before it is used for reserve below. The radius test is written in the
    // negative so that a NaN, for which each comparison is false, is refused as well.
    if (expected < 0 || expected > MaxAreaSites ||
        !(area.miles > 0 && area.miles <= MaxAreaMiles)) {
        out.error = QStringLiteral("the cache file is damaged: its area is out of range");
        return out;
    }
    // No ORDER BY is needed, as Prepare sorts the sites itself.
    Statement s;
    if (!s.prepare(d.db, "SELECT key, id, latitude, longitude, title, description, imagename, "
                         "devkeys, direction FROM sites")) {
        out.error = QStringLiteral("the cache file is damaged: ") + d.error();
        return out;
    }
    area.sites.reserve(static_cast<std::size_t>(expected));
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(s.stmt)) == SQLITE_ROW) {
        // A row beyond the promised number marks the file as damaged, so surplus rows cannot grow
        // the list past MaxAreaSites.
        if (static_cast<std::int64_t>(area.sites.size()) >= expected) {
            rc = SQLITE_CORRUPT;
            break;
        }
        CachedSite site;
        site.key = sqlite3_column_int64(s.stmt, 0);
        site.id = sqlite3_column_int(s.stmt, 1);
        site.latitude = sqlite3_column_double(s.stmt, 2);
        site.longitude = sqlite3_column_double(s.stmt, 3);
        site.title = s.column(4);
        site.description = s.column(5);
        site.imageName = s.column(6);
        site.devKeys = s.column(7);
        site.direction = s.column(8);
        area.sites.push_back(std::move(site));
        if (stop && (area.sites.size() & 1023) == 0 && stop()) {
            out.error = QStringLiteral("stopped");
            return out;
        }
    }
    // Only SQLITE_DONE means the table was read to its end. With 500 sites promised and 499 rows
    // found, rc is SQLITE_DONE but the count differs, and the file is refused.
    if (rc != SQLITE_DONE || static_cast<std::int64_t>(area.sites.size()) != expected) {
        out.error = QStringLiteral("the cache file is damaged: ") +
                    (rc == SQLITE_DONE ? QStringLiteral("sites are missing") : d.error());
        return out;
    }
    area.Prepare();
    out.area = std::move(area);
    return out;
}

// Returns nullopt on success and the reason otherwise. Until the rename the old cache file itself
// is not touched, so a full disk or a stop while writing leaves it as it was.
std::optional<QString> WriteCacheFile(const QString& path, const Area& area,
                                      const std::function<bool()>& stop)
{
    const QFileInfo info(path);
    if (!QDir().mkpath(info.absolutePath()))
        return QStringLiteral("cannot make the folder %1").arg(info.absolutePath());
    // Placed in the same folder, so the rename stays within one file system, where it can replace
    // the target in one step.
    const QString temporary = path + QStringLiteral(".new");
    // Clears what an interrupted run may have left: CREATE TABLE would fail on tables that already
    // exist, and an old journal could be applied to the new file.
    for (const char* suffix : {"", "-journal"})
        QFile::remove(temporary + QLatin1String(suffix));
    const auto failed = [&](const QString& why) {
        for (const char* suffix : {"", "-journal"})
            QFile::remove(temporary + QLatin1String(suffix));
        return std::optional<QString>(QStringLiteral("cannot write the cache file: ") + why);
    };
    {
        // The braces around this block end the statements and close the connection before the file
        // is renamed.
        Db d;
        const QByteArray name = QFile::encodeName(temporary);
        if (sqlite3_open_v2(name.constData(), &d.db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                            nullptr) != SQLITE_OK)
            return failed(d.error());
        // Journal mode DELETE removes the journal at commit, so the finished cache is a single
        // file that one rename can move.
        const QByteArray head = QByteArray("PRAGMA application_id=") +
                                QByteArray::number(ApplicationId) +
                                ";PRAGMA user_version=" + QByteArray::number(FormatVersion) +
                                ";PRAGMA journal_mode=DELETE;";
        // One transaction holds the schema and all rows; without BEGIN each INSERT would be
        // committed to disk on its own, which is far slower.
        if (!d.exec(head.constData()) || !d.exec("BEGIN") || !d.exec(SchemaSql))
            return failed(d.error());
        {
            Statement a;
            if (!a.prepare(d.db, "INSERT INTO area VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)"))
                return failed(d.error());
            a.text(1, area.origin);
            sqlite3_bind_int64(a.stmt, 2, area.version);
            sqlite3_bind_double(a.stmt, 3, area.latitude);
            sqlite3_bind_double(a.stmt, 4, area.longitude);
            sqlite3_bind_double(a.stmt, 5, area.miles);
            sqlite3_bind_int(a.stmt, 6, area.cut ? 1 : 0);
            sqlite3_bind_int64(a.stmt, 7, area.fetchedAt);
            sqlite3_bind_int64(a.stmt, 8, static_cast<std::int64_t>(area.sites.size()));
            if (sqlite3_step(a.stmt) != SQLITE_DONE)
                return failed(d.error());
        }
        Statement s;
        // Should a key occur twice, the later site replaces the earlier. The area row would then
        // promise more sites than the table holds, and the reader would refuse the file; Prepare
        // prevents this by removing duplicates.
        if (!s.prepare(d.db,
                       "INSERT OR REPLACE INTO sites VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)"))
            return failed(d.error());
        std::size_t done = 0;
        for (const CachedSite& site : area.sites) {
            sqlite3_bind_int64(s.stmt, 1, site.key);
            sqlite3_bind_int(s.stmt, 2, site.id);
            sqlite3_bind_double(s.stmt, 3, site.latitude);
            sqlite3_bind_double(s.stmt, 4, site.longitude);
            s.text(5, site.title);
            s.text(6, site.description);
            s.text(7, site.imageName);
            s.text(8, site.devKeys);
            s.text(9, site.direction);
            if (sqlite3_step(s.stmt) != SQLITE_DONE)
                return failed(d.error());
            // A statement must be reset before it is bound again. Old bindings survive the reset,
            // but all nine are set anew for each site.
            sqlite3_reset(s.stmt);
            // The counter advances only when a stop function was given; stop() is then asked after
            // every 1024th site.
            if (stop && (++done & 1023) == 0 && stop())
                return failed(QStringLiteral("stopped"));
        }
        if (!d.exec("COMMIT"))
            return failed(d.error());
    }
    // rename(2) replaces the old file in one step, whatever it held; a journal left beside the
    // old one would be played into the new.
    QFile::remove(path + QStringLiteral("-journal"));
    // If the rename fails, the temporary file is removed and the old cache file stays in place.
    if (std::rename(QFile::encodeName(temporary).constData(),
                    QFile::encodeName(path).constData()) != 0)
        return failed(QString::fromLocal8Bit(std::strerror(errno)));
    return std::nullopt;
}

} // namespace ulvane::offline

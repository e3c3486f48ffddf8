/*
 * Stores alerts in one SQLite file and copes with files it cannot use. Record, Entries and Clear
 * begin with ensureOpen, which has inspect judge an existing file, then uses it, moves it away
 * through setAside, or makes one through create. A non-null m_db between calls means the file has
 * passed these steps. Failures are gathered as paragraphs in m_notices until TakeNotice empties
 * it, and two flags keep some repeated failures from being told again before a success.
 */
#include "alerts/AlertHistory.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <sqlite3.h>

#include <fcntl.h>
#include <unistd.h>

namespace ulvane::alerts {

namespace {

// "ULVH": tells our file from any other SQLite database.
constexpr int ApplicationId = 0x554C5648;
// Kept in the file's user_version. inspect upgrades format 1, accepts this one and has other
// formats set aside, so raising the number without adding an upgrade step there would retire the
// histories users already have.
constexpr int FormatVersion = 2;
// Format 1 lacked from_cache; such a file is brought up to date in place when opened.
constexpr int PlainFormatVersion = 1;

// id is SQLite's own rowid, so insert leaves it out and SQLite numbers the row: one more than the
// largest present, or 1 in an empty table, so numbering starts over after Clear.
constexpr const char* SchemaSql = R"sql(
CREATE TABLE alerts(
  id INTEGER PRIMARY KEY,
  local_time TEXT NOT NULL,
  utc_time TEXT NOT NULL,
  site_id INTEGER NOT NULL,
  title TEXT NOT NULL,
  description TEXT NOT NULL,
  kind TEXT NOT NULL,
  distance INTEGER NOT NULL,
  site_latitude REAL NOT NULL,
  site_longitude REAL NOT NULL,
  latitude REAL NOT NULL,
  longitude REAL NOT NULL,
  from_cache INTEGER NOT NULL DEFAULT 0);
)sql";

// Entries reads its columns by position in this list, 0 for id to 12 for from_cache, so a change
// of order here must be made there too. inspect uses the same list to test that the table is
// complete.
constexpr const char* Columns =
    "id, local_time, utc_time, site_id, title, description, kind, "
    "distance, site_latitude, site_longitude, latitude, longitude, from_cache";

// The files SQLite keeps beside a database; a hot journal left beside a new file of the same
// name would be played into it.
const char* const CompanionSuffixes[] = {"-journal", "-wal", "-shm"};

// Finalizes the statement on every way out of a function. Finalizing null does nothing, so a
// failed prepare needs no special care.
struct Statement
{
    sqlite3_stmt* stmt = nullptr;
    ~Statement() { sqlite3_finalize(stmt); }
};

// A null handle is what SQLite leaves when it had no memory for the connection. Call this before
// close(), which drops the handle and the message with it.
QString errorText(sqlite3* db)
{
    return db ? QString::fromUtf8(sqlite3_errmsg(db))
              : QCoreApplication::translate("ulvane::alerts::AlertHistory", "out of memory");
}

bool prepare(sqlite3* db, const QByteArray& sql, Statement& s)
{
    return sqlite3_prepare_v2(db, sql.constData(), static_cast<int>(sql.size()), &s.stmt,
                              nullptr) == SQLITE_OK;
}

bool bindText(sqlite3_stmt* stmt, int index, const QString& text)
{
    // SQLITE_TRANSIENT makes SQLite take its own copy, needed because utf8 is gone when this
    // returns. A null QString is bound as an empty text, not as NULL, which the NOT NULL columns
    // would refuse.
    const QByteArray utf8 = text.toUtf8();
    return sqlite3_bind_text(stmt, index, utf8.constData(), static_cast<int>(utf8.size()),
                             SQLITE_TRANSIENT) == SQLITE_OK;
}

QString columnText(sqlite3_stmt* stmt, int column)
{
    // The text is fetched before its byte count, so that the count is that of the UTF-8 form.
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
    return text ? QString::fromUtf8(text, sqlite3_column_bytes(stmt, column)) : QString();
}

// One integer from a pragma or query; the SQLite result code in rc.
std::optional<std::int64_t> queryInt(sqlite3* db, const char* sql, int& rc)
{
    Statement s;
    rc = sqlite3_prepare_v2(db, sql, -1, &s.stmt, nullptr);
    if (rc != SQLITE_OK)
        return std::nullopt;
    rc = sqlite3_step(s.stmt);
    if (rc != SQLITE_ROW)
        return std::nullopt;
    // A row found is reported as SQLITE_OK. Without one, rc keeps the code of the step, which is
    // SQLITE_DONE when the query simply gave nothing.
    rc = SQLITE_OK;
    return sqlite3_column_int64(s.stmt, 0);
}

// A new directory entry is durable only once its directory is synced.
void syncDirectory(const QString& dir)
{
    const int fd = ::open(QFile::encodeName(dir).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    ::fsync(fd);
    ::close(fd);
}

QString freeAsideName(const QString& path)
{
    // For history.sqlite this gives history.sqlite.unreadable-20261222-091503; if that name is
    // taken, the same with -2, then -3 and so on.
    const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    const QString base = path + QStringLiteral(".unreadable-") + stamp;
    QString name = base;
    for (int n = 2; QFileInfo::exists(name); ++n)
        name = base + QLatin1Char('-') + QString::number(n);
    return name;
}

} // namespace

AlertHistory::AlertHistory(QString path, QObject* parent) : QObject(parent), m_path(std::move(path))
{
}

AlertHistory::~AlertHistory()
{
    close();
}

QString AlertHistory::DefaultPath()
{
    return QDir(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation))
        .filePath(QStringLiteral("Ulvane/history.sqlite"));
}

void AlertHistory::setBusyTimeout(int ms)
{
    m_busyTimeoutMs = ms;
    if (m_db)
        sqlite3_busy_timeout(m_db, ms);
}

void AlertHistory::CloseFile()
{
    close();
}

void AlertHistory::close()
{
    // The v2 form matters: inspect and Entries may close while a Statement is still alive. The
    // connection then lingers until that statement is finalized, where sqlite3_close would refuse
    // with SQLITE_BUSY.
    if (m_db)
        sqlite3_close_v2(m_db);
    m_db = nullptr;
}

void AlertHistory::notice(const QString& text)
{
    m_notices << text;
}

QString AlertHistory::TakeNotice()
{
    const QString text = m_notices.join(QStringLiteral("\n\n"));
    m_notices.clear();
    return text;
}

bool AlertHistory::exec(const char* sql, QString& error)
{
    // SQLite allocates the message, so sqlite3_free must release it. When one of several
    // statements fails, the rest are not run, and a transaction begun earlier in the text may stay
    // open for the caller to end.
    char* message = nullptr;
    if (sqlite3_exec(m_db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
        error = message ? QString::fromUtf8(message) : errorText(m_db);
        sqlite3_free(message);
        return false;
    }
    return true;
}

bool AlertHistory::configure()
{
    // The timeout and the synchronous setting belong to the connection, not the file, so this runs
    // at each opening. It must run outside a transaction, where SQLite does not let synchronous be
    // changed.
    sqlite3_busy_timeout(m_db, m_busyTimeoutMs);
    // One file (no WAL beside it), and every commit synced before it returns.
    QString error;
    return exec("PRAGMA journal_mode=DELETE; PRAGMA synchronous=FULL;", error);
}

// Judges the existing file, from cheap tests to dear ones, and leaves m_db open for Usable alone.
// SetAside means that the file is damaged or is not a history this code reads; Inaccessible leaves
// it in place, to be tried again at the next use.
AlertHistory::Verdict AlertHistory::inspect(QString& reason)
{
    const QByteArray name = QFile::encodeName(m_path);
    // Without SQLITE_OPEN_CREATE, a file that has vanished since the caller looked is an error
    // here and not a new empty database. Opening hardly reads the file, so one that is no database
    // usually shows at the first query.
    if (sqlite3_open_v2(name.constData(), &m_db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        reason = errorText(m_db);
        close();
        return Verdict::Inaccessible;
    }
    // SQLite may quietly open a file read-only when it cannot be written, although read and write
    // were asked for.
    if (sqlite3_db_readonly(m_db, "main") == 1) {
        reason = tr("the file is read-only");
        close();
        return Verdict::Inaccessible;
    }
    sqlite3_busy_timeout(m_db, m_busyTimeoutMs);

    // Turns a result code into a verdict and closes the file. SQLITE_OK stands for a file that was
    // read well but has the wrong contents, such as a foreign application id, and so leads to
    // SetAside with the text given.
    const auto fail = [&](int rc, const QString& damaged) {
        if (rc == SQLITE_NOTADB || rc == SQLITE_CORRUPT || rc == SQLITE_OK) {
            reason = rc == SQLITE_NOTADB ? tr("it is not an SQLite database") : damaged;
            close();
            return Verdict::SetAside;
        }
        reason = errorText(m_db); // locked, unreadable: the file may be fine, leave it be
        close();
        return Verdict::Inaccessible;
    };

    // What the file is, read in one transaction: another program may be making the history
    // right now, and an application id read before its commit beside a schema read after it
    // would look like some other database.
    int rc = SQLITE_OK;
    QString ignored;
    if (!exec("BEGIN", ignored))
        return fail(sqlite3_errcode(m_db), tr("it is damaged: %1").arg(errorText(m_db)));
    // Each query runs only if the one before gave a value, so objects is set only when all three
    // were read, and rc is the code of the one that failed.
    const auto appId = queryInt(m_db, "PRAGMA application_id", rc);
    const auto version = appId ? queryInt(m_db, "PRAGMA user_version", rc) : std::nullopt;
    const auto objects =
        version ? queryInt(m_db, "SELECT count(*) FROM sqlite_schema", rc) : std::nullopt;
    // Kept now, because the COMMIT below replaces the connection's message.
    const QString readError = objects ? QString() : errorText(m_db);
    exec("COMMIT", ignored); // a read only: nothing to lose should it fail
    if (!objects) {
        const QString damaged = tr("it is damaged: %1").arg(readError);
        // Not left to fail, which would ask the connection for its message after the COMMIT has
        // changed it.
        if (rc != SQLITE_NOTADB && rc != SQLITE_CORRUPT && rc != SQLITE_OK) {
            reason = readError; // locked, unreadable: the file may be fine, leave it be
            close();
            return Verdict::Inaccessible;
        }
        return fail(rc, damaged);
    }
    if (*appId != ApplicationId) {
        // A file of no bytes reads as 0, 0 and 0. A database of another program that sets neither
        // number but has, say, 3 tables gives 0, 0 and 3, and is set aside, not written into.
        if (*appId == 0 && *version == 0 && *objects == 0) {
            close();
            return Verdict::Empty; // an empty file: nothing to keep
        }
        return fail(SQLITE_OK, tr("it is not an Ulvane alert history"));
    }
    if (*version == PlainFormatVersion) {
        QString error;
        // The new column and the new number are committed together, so a crash cannot leave one
        // without the other. The default marks the old entries as not from the cache.
        const QByteArray upgrade =
            "BEGIN IMMEDIATE; ALTER TABLE alerts ADD COLUMN from_cache INTEGER NOT NULL DEFAULT 0; "
            "PRAGMA user_version=" +
            QByteArray::number(FormatVersion) + "; COMMIT;";
        if (!exec(upgrade.constData(), error)) {
            QString rollbackError; // the upgrade's own error is the one to tell
            // exec stops at the failing statement, so the transaction may still be open. If BEGIN
            // itself failed, this fails too, without harm.
            exec("ROLLBACK", rollbackError);
            reason = error;
            close();
            return Verdict::Inaccessible;
        }
    } else if (*version != FormatVersion)
        return fail(SQLITE_OK, tr("it was written by another version of Ulvane "
                                  "(history format %1, this version reads %2)")
                                   .arg(*version)
                                   .arg(FormatVersion));

    Statement check;
    if (!prepare(m_db, "PRAGMA quick_check", check))
        return fail(sqlite3_errcode(m_db), tr("it is damaged: %1").arg(errorText(m_db)));
    rc = sqlite3_step(check.stmt);
    if (rc != SQLITE_ROW)
        return fail(rc, tr("it is damaged: %1").arg(errorText(m_db)));
    // A sound file gives the one row "ok"; otherwise the rows describe problems, and the first,
    // cut to 200 characters, goes into the notice.
    const QString verdict = columnText(check.stmt, 0);
    if (verdict != QLatin1String("ok"))
        return fail(SQLITE_CORRUPT, tr("it is damaged: %1").arg(verdict.left(200)));
    // Stepped once but not to its end, the check still holds its read, which could hinder the
    // journal mode change in configure. The pointer is then cleared so that the destructor does
    // not finalize it twice.
    sqlite3_finalize(check.stmt);
    check.stmt = nullptr;

    Statement columns;
    // Preparing is the whole test: it fails if the table or a named column is missing, and the
    // statement is never stepped.
    if (!prepare(m_db, QByteArray("SELECT ") + Columns + " FROM alerts LIMIT 0", columns))
        return fail(SQLITE_CORRUPT, tr("its table of alerts is missing or incomplete"));
    sqlite3_finalize(columns.stmt);
    columns.stmt = nullptr;

    if (!configure()) {
        reason = errorText(m_db);
        close();
        return Verdict::Inaccessible;
    }
    return Verdict::Usable;
}

bool AlertHistory::setAside(const QString& reason)
{
    const QString aside = freeAsideName(m_path);
    // The file is already closed here, as inspect closes it before answering SetAside.
    // QFile::rename does not overwrite an existing file.
    if (!QFile::rename(m_path, aside)) {
        notice(tr("The alert history %1 cannot be read (%2), and it could not be set "
                  "aside. Alerts are not being recorded until it is moved away.")
                   .arg(QDir::toNativeSeparators(m_path), reason));
        return false;
    }
    for (const char* suffix : CompanionSuffixes) {
        // The companions take the same new base name, so the kept file still has its own journal
        // beside it should someone open it later.
        const QString companion = m_path + QLatin1String(suffix);
        if (QFileInfo::exists(companion))
            QFile::rename(companion, aside + QLatin1String(suffix));
    }
    syncDirectory(QFileInfo(m_path).absolutePath());
    notice(tr("The alert history %1 could not be read: %2. It was kept as %3, and a "
              "new history was begun.")
               .arg(QDir::toNativeSeparators(m_path), reason, QDir::toNativeSeparators(aside)));
    return true;
}

bool AlertHistory::create()
{
    const QByteArray name = QFile::encodeName(m_path);
    const int rc = sqlite3_open_v2(name.constData(), &m_db,
                                   SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    QString error;
    // configure comes before the transaction because its settings cannot be changed inside one.
    // BEGIN IMMEDIATE takes the write lock at once, so of two instances starting together the
    // second waits, then finds the application id the first has written.
    const bool ok = rc == SQLITE_OK && configure() && exec("BEGIN IMMEDIATE", error);
    if (ok) {
        // A file that another instance has just made is taken as it is.
        int qrc = SQLITE_OK;
        const auto appId = queryInt(m_db, "PRAGMA application_id", qrc);
        if (appId && *appId == ApplicationId) {
            exec("COMMIT", error);
            return true;
        }
        const QByteArray pragmas =
            QByteArrayLiteral("PRAGMA application_id=") + QByteArray::number(ApplicationId) +
            QByteArrayLiteral("; PRAGMA user_version=") + QByteArray::number(FormatVersion) + ';';
        // Tables and numbers go in with one commit. If the program dies before it, SQLite rolls
        // the file back to empty, and inspect answers Empty next time.
        if (exec(SchemaSql, error) && exec(pragmas.constData(), error) && exec("COMMIT", error)) {
            syncDirectory(QFileInfo(m_path).absolutePath());
            return true;
        }
    }
    // Still empty when opening or configure failed, as neither fills it; the connection's message
    // is then used, read before close().
    if (error.isEmpty())
        error = errorText(m_db);
    // Closing also rolls back a transaction left open by a failure above.
    close();
    notice(tr("The alert history %1 could not be created: %2. Alerts are not being "
              "recorded.")
               .arg(QDir::toNativeSeparators(m_path), error));
    return false;
}

bool AlertHistory::ensureOpen()
{
    // An open file is not inspected again. After another connection has moved it away, CloseFile
    // is needed to make the next call look at the path afresh.
    if (m_db)
        return true;
    const QString dir = QFileInfo(m_path).absolutePath();
    if (!QDir().mkpath(dir)) {
        // Told once until an opening succeeds; otherwise each alert recorded would bring the same
        // paragraph.
        if (!m_openFailureTold)
            notice(tr("The folder %1 for the alert history could not be made. Alerts "
                      "are not being recorded.")
                       .arg(QDir::toNativeSeparators(dir)));
        m_openFailureTold = true;
        return false;
    }

    if (QFileInfo::exists(m_path)) {
        QString reason;
        switch (inspect(reason)) {
        case Verdict::Usable:
            m_openFailureTold = false;
            return true;
        // The empty file stays where it is, and create fills it.
        case Verdict::Empty:
            break;
        case Verdict::SetAside:
            if (!setAside(reason))
                return false;
            break;
        case Verdict::Inaccessible:
            if (!m_openFailureTold)
                notice(tr("The alert history %1 cannot be opened: %2. Alerts are not "
                          "being recorded.")
                           .arg(QDir::toNativeSeparators(m_path), reason));
            m_openFailureTold = true;
            return false;
        }
    }
    if (!create())
        return false;
    m_openFailureTold = false;
    return true;
}

bool AlertHistory::insert(const AlertEntry& entry, QString& error, int& code)
{
    Statement s;
    const QByteArray sql = "INSERT INTO alerts(local_time, utc_time, site_id, title, description, "
                           "kind, distance, site_latitude, site_longitude, latitude, longitude, "
                           "from_cache) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
    bool ok = prepare(m_db, sql, s);
    // Parameters count from 1, and id is not among them, so each number here equals the position
    // of the same column in Columns: 1 is local_time, 12 is from_cache.
    ok = ok && bindText(s.stmt, 1, entry.localTime) && bindText(s.stmt, 2, entry.utcTime) &&
         sqlite3_bind_int(s.stmt, 3, entry.siteId) == SQLITE_OK &&
         bindText(s.stmt, 4, entry.title) && bindText(s.stmt, 5, entry.description) &&
         bindText(s.stmt, 6, entry.kind) &&
         sqlite3_bind_int(s.stmt, 7, entry.distanceFeet) == SQLITE_OK &&
         sqlite3_bind_double(s.stmt, 8, entry.siteLatitude) == SQLITE_OK &&
         sqlite3_bind_double(s.stmt, 9, entry.siteLongitude) == SQLITE_OK &&
         sqlite3_bind_double(s.stmt, 10, entry.latitude) == SQLITE_OK &&
         sqlite3_bind_double(s.stmt, 11, entry.longitude) == SQLITE_OK &&
         sqlite3_bind_int(s.stmt, 12, entry.fromCache ? 1 : 0) == SQLITE_OK;
    // No transaction is open, so this step also commits, and with synchronous=FULL the row is
    // synced when it returns.
    ok = ok && sqlite3_step(s.stmt) == SQLITE_DONE;
    if (!ok) {
        code = sqlite3_errcode(m_db);
        error = errorText(m_db);
    }
    return ok;
}

bool AlertHistory::Record(AlertEntry& entry)
{
    QString error;
    int code = SQLITE_OK;
    bool ok = false;
    // A file found damaged while in use is set aside and the entry written to a new one.
    for (int attempt = 0; attempt < 2 && !ok; ++attempt) {
        if (!ensureOpen())
            return false;
        ok = insert(entry, error, code);
        // Errors such as a full disk or a lock held too long say nothing against the file, so it
        // stays open and no second try is made.
        if (!ok && code != SQLITE_CORRUPT && code != SQLITE_NOTADB)
            break;
        // With m_db null, the next round goes through inspect. For a damaged file, the first
        // attempt fails and closes it, and the second sets it aside, creates a new one and inserts
        // there.
        if (!ok)
            close();
    }
    if (!ok) {
        if (!m_writeFailureTold)
            notice(tr("An alert could not be written to the history %1: %2.")
                       .arg(QDir::toNativeSeparators(m_path), error));
        m_writeFailureTold = true;
        return false;
    }
    m_writeFailureTold = false;
    // Must come before another insert on this connection, which would replace the number.
    entry.id = sqlite3_last_insert_rowid(m_db);
    emit changed();
    return true;
}

std::optional<QList<AlertEntry>> AlertHistory::Entries()
{
    if (!ensureOpen())
        return std::nullopt;
    Statement s;
    if (!prepare(m_db, QByteArray("SELECT ") + Columns + " FROM alerts ORDER BY id DESC", s)) {
        notice(tr("The alert history %1 could not be read: %2.")
                   .arg(QDir::toNativeSeparators(m_path), errorText(m_db)));
        return std::nullopt;
    }
    QList<AlertEntry> entries;
    int rc = SQLITE_OK;
    while ((rc = sqlite3_step(s.stmt)) == SQLITE_ROW) {
        AlertEntry e;
        e.id = sqlite3_column_int64(s.stmt, 0);
        e.localTime = columnText(s.stmt, 1);
        e.utcTime = columnText(s.stmt, 2);
        e.siteId = sqlite3_column_int(s.stmt, 3);
        e.title = columnText(s.stmt, 4);
        e.description = columnText(s.stmt, 5);
        e.kind = columnText(s.stmt, 6);
        e.distanceFeet = sqlite3_column_int(s.stmt, 7);
        // The floats were stored as doubles, which hold them exactly, so narrowing gives back the
        // same value.
        e.siteLatitude = static_cast<float>(sqlite3_column_double(s.stmt, 8));
        e.siteLongitude = static_cast<float>(sqlite3_column_double(s.stmt, 9));
        e.latitude = static_cast<float>(sqlite3_column_double(s.stmt, 10));
        e.longitude = static_cast<float>(sqlite3_column_double(s.stmt, 11));
        e.fromCache = sqlite3_column_int(s.stmt, 12) != 0;
        entries << e;
    }
    // A read that breaks off midway gives nullopt, not the rows so far, so an incomplete list
    // cannot pass for the whole history.
    if (rc != SQLITE_DONE) {
        notice(tr("The alert history %1 could not be read: %2.")
                   .arg(QDir::toNativeSeparators(m_path), errorText(m_db)));
        if (rc == SQLITE_CORRUPT)
            close(); // looked at again, and set aside, at the next use
        return std::nullopt;
    }
    return entries;
}

bool AlertHistory::Clear()
{
    if (!ensureOpen())
        return false;
    QString error;
    if (!exec("DELETE FROM alerts", error)) {
        notice(tr("The alert history %1 could not be cleared: %2.")
                   .arg(QDir::toNativeSeparators(m_path), error));
        return false;
    }
    // The deleted texts should not linger in the file's free pages.
    exec("VACUUM", error);
    // Sent even if VACUUM failed, since the rows went with the DELETE, which was already
    // committed.
    emit changed();
    return true;
}

} // namespace ulvane::alerts

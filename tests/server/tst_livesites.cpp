// A running kelvo-service answers from the site list in its memory: an --import by another
// process reaches it (every instance, over PostgreSQL) without a restart, no answer ever mixes
// the old list and the new, and what it serves then is exactly what a scan of the new list
// gives, on both backends. It loads the list from the index image the import stored with it,
// at start and on a reload; an image that is damaged or missing is passed over for the rows,
// down to a single flipped bit.

#include "server/PgConnection.h"
#include "server/SiteIndexImage.h"
#include "server/Storage.h"
#include "tests/server/ExactScan.h"
#include "tests/server/HttpProbe.h"
#include "tests/server/ServerFixture.h"
#include "tests/support/KelvoServiceProcess.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QHostAddress>
#include <QProcess>
#include <QTcpSocket>
#include <QTest>

#include <pugixml.hpp>
#include <sqlite3.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <random>

using kelvo::Site;

namespace {

const QByteArray Api = "/KelvoLocationService/location.asmx/";
// More than one page of a group's answer (512 rows a batch), so that a mix would show.
constexpr int GroupSize = 1500;

// `count` sites of group 2 around (10, 20), every one titled `prefix` and its key.
std::vector<Site> MakeList(const char* prefix, std::int64_t firstKey, int count, std::uint32_t seed)
{
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> offset(-0.01, 0.01); // about a mile across
    std::vector<Site> sites;
    for (int i = 0; i < count; ++i) {
        Site s;
        s.key = firstKey + i;
        s.wireId = static_cast<int>(s.key);
        s.groupId = 2;
        s.latitude = 10.0 + offset(random);
        s.longitude = 20.0 + offset(random);
        s.title = (prefix + QByteArray::number(qint64(s.key))).toStdString();
        s.description.assign(1, 'd'); // not = "d": GCC 12 warns wrongly (-Wrestrict) there
        sites.push_back(std::move(s));
    }
    return sites;
}

QByteArray Csv(const std::vector<Site>& sites)
{
    QByteArray out = "id,groupid,latitude,longitude,title,description,imagename,devkeys\n";
    for (const Site& s : sites)
        out += QByteArray::number(qint64(s.key)) + ",2," + QByteArray::number(s.latitude, 'g', 17) +
               "," + QByteArray::number(s.longitude, 'g', 17) + "," + s.title.c_str() + "," +
               s.description.c_str() + ",,\n";
    return out;
}

struct Location
{
    QByteArray title;
    qint64 feet = -1;
    bool operator==(const Location&) const = default;
};

// The locations of an answer; nullopt when it is not a good one.
std::optional<std::vector<Location>> Locations(const HttpAnswer& http)
{
    pugi::xml_document doc;
    if (!doc.load_buffer(http.body.constData(), http.body.size()) ||
        doc.select_node("kelvo/@returncode").attribute().as_int(-1) != 0)
        return std::nullopt;
    std::vector<Location> out;
    for (const auto& n : doc.select_nodes("kelvo/locations/location"))
        out.push_back(
            {n.node().child("title").text().get(), n.node().child("distance").text().as_llong(-1)});
    return out;
}

// What a near answer of group 2 (every site's) must hold.
std::vector<Location> Scan(const std::vector<Site>& sites, double lat, double lon, double feet)
{
    std::vector<Location> out;
    for (const auto& n : ExactScan(sites, lat, lon, feet, 2))
        out.push_back({QByteArray::fromStdString(n.site.title), n.distanceFeet});
    return out;
}

QByteArray Credentials(const Guest& guest)
{
    return "&userid=" + QByteArray::number(guest.userId) + "&password=" + Encoded(guest.password);
}

HttpAnswer FindNear(quint16 port, const Guest& guest, double lat, double lon)
{
    return Get(port, Api + "FindNear?latitude=" + QByteArray::number(lat, 'g', 17) +
                         "&longitude=" + QByteArray::number(lon, 'g', 17) + "&feet=1000&groupid=2" +
                         Credentials(guest));
}

// Which list a group answer comes from: "old" or "new" when every row is of that list and the
// count is that list's; otherwise what went wrong.
QByteArray ListOf(const HttpAnswer& http, int oldCount, int newCount)
{
    const auto rows = Locations(http);
    if (!rows)
        return "a failed answer: " + http.body.left(300);
    const auto all = [&](const char* prefix) {
        return std::all_of(rows->begin(), rows->end(),
                           [&](const Location& l) { return l.title.startsWith(prefix); });
    };
    const int count = static_cast<int>(rows->size());
    if (count == oldCount && all("old"))
        return "old";
    if (count == newCount && all("new"))
        return "new";
    return "a mix of " + QByteArray::number(count) + " rows";
}

// The same for a near answer, which holds some of the list's sites: "old" or "new" when all are
// of that list.
QByteArray NearListOf(const HttpAnswer& http)
{
    const auto rows = Locations(http);
    if (!rows || rows->empty())
        return "a failed or empty answer: " + http.body.left(300);
    for (const char* prefix : {"old", "new"})
        if (std::all_of(rows->begin(), rows->end(),
                        [&](const Location& l) { return l.title.startsWith(prefix); }))
            return prefix;
    return "a mix of the lists";
}

// Near queries at `count` points about the list's place, each asked of every server (its port,
// a guest of it): empty when each answers exactly as a scan of `sites` (same sites, feet and
// order), else the first difference.
QByteArray AnswersDiffer(const std::vector<Site>& sites,
                         const std::vector<std::pair<quint16, Guest>>& askers, std::uint32_t seed,
                         int count)
{
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> offset(-0.012, 0.012);
    for (int i = 0; i < count; ++i) {
        const double lat = 10.0 + offset(random), lon = 20.0 + offset(random);
        const auto expected = Scan(sites, lat, lon, 1000.0);
        for (const auto& [port, guest] : askers) {
            const auto served = Locations(FindNear(port, guest, lat, lon));
            if (!served || *served != expected)
                return QStringLiteral("port %1 at %2, %3: %4 sites, not %5")
                    .arg(port)
                    .arg(lat, 0, 'g', 17)
                    .arg(lon, 0, 'g', 17)
                    .arg(served ? qsizetype(served->size()) : -1)
                    .arg(expected.size())
                    .toUtf8();
        }
    }
    return {};
}

// Runs `sql` on the SQLite file `path`; false with a warning.
bool RunSqlite(const QString& path, const char* sql)
{
    sqlite3* db = nullptr;
    char* message = nullptr;
    const bool ok = sqlite3_open(path.toUtf8().constData(), &db) == SQLITE_OK &&
                    sqlite3_exec(db, sql, nullptr, nullptr, &message) == SQLITE_OK;
    if (!ok)
        qWarning("sqlite %s: %s", qPrintable(path), message ? message : sqlite3_errmsg(db));
    sqlite3_free(message);
    sqlite3_close(db);
    return ok;
}

// The first value `sql` gives on the SQLite file `path`; empty with a warning.
QByteArray SqliteValue(const QString& path, const char* sql)
{
    sqlite3* db = nullptr;
    sqlite3_stmt* stmt = nullptr;
    QByteArray value;
    if (sqlite3_open(path.toUtf8().constData(), &db) == SQLITE_OK &&
        sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW)
        value = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    else
        qWarning("sqlite %s: %s", qPrintable(path), sqlite3_errmsg(db));
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return value;
}

// How an image goes wrong as the import writes it: a trigger the database runs on each part.
struct Spoiling
{
    const char* sqlite; // the body of an AFTER INSERT trigger on site_image
    const char* pg;     // the body of a BEFORE INSERT trigger function on kelvo_site_image
};
const std::map<QByteArray, Spoiling>& Spoilings()
{
    static const std::map<QByteArray, Spoiling> ways{
        {"every byte zero",
         {"UPDATE site_image SET bytes = zeroblob(length(NEW.bytes)) WHERE rowid = NEW.rowid;",
          "NEW.bytes := decode(repeat('00', length(NEW.bytes)), 'hex'); RETURN NEW;"}},
        {"cut short",
         {"UPDATE site_image SET bytes = substr(bytes, 1, length(bytes) / 2) "
          "WHERE rowid = NEW.rowid;",
          "NEW.bytes := substring(NEW.bytes FROM 1 FOR length(NEW.bytes) / 2); RETURN NEW;"}},
        {"missing", {"DELETE FROM site_image WHERE rowid = NEW.rowid;", "RETURN NULL;"}},
    };
    return ways;
}

// A database of its own for one case: a SQLite file, or a schema in the PostgreSQL database.
class Database final
{
public:
    bool Make(Backend backend)
    {
        m_backend = backend;
        if (backend == Backend::Postgres) {
            if (!m_schema.Create(PgTestUrl()))
                return false;
            m_target = QString::fromUtf8(m_schema.Url());
        } else {
            m_target = m_dir.path() + QStringLiteral("/sites.sqlite");
        }
        return m_dir.isValid();
    }
    QString Target() const { return m_target; }

    // Imports `sites` by another process, as an operator would.
    bool Import(const std::vector<Site>& sites, const QString& name)
    {
        QFile csv(m_dir.path() + u'/' + name + QStringLiteral(".csv"));
        if (!csv.open(QIODevice::WriteOnly) || csv.write(Csv(sites)) < 0)
            return false;
        csv.close();
        const auto ended = KelvoServiceProcess::run({"--db", m_target, "--import", csv.fileName()});
        if (ended.exitCode != 0)
            qWarning("import: %s", qPrintable(ended.err));
        return ended.exitCode == 0;
    }

    // The stored image cut into seven parts, as a list too big for one is stored, so that the
    // servers read it over several connections; each with its checksum, as an import writes it.
    bool SplitImage()
    {
        if (!SplitImageRows())
            return false;
        const auto parts = ImageParts();
        if (!parts || parts->size() != 7)
            return false;
        for (int part = 0; part < 7; ++part)
            if (!WritePart(part, (*parts)[part], true))
                return false;
        return true;
    }

    // The parts of the list's image, in order; nullopt with a warning.
    std::optional<std::vector<QByteArray>> ImageParts()
    {
        std::vector<QByteArray> parts;
        if (m_backend == Backend::Sqlite) {
            sqlite3* db = nullptr;
            sqlite3_stmt* stmt = nullptr;
            bool ok = sqlite3_open(m_target.toUtf8().constData(), &db) == SQLITE_OK &&
                      sqlite3_prepare_v2(db,
                                         "SELECT bytes FROM site_image WHERE version = (SELECT "
                                         "version FROM site_list) ORDER BY part",
                                         -1, &stmt, nullptr) == SQLITE_OK;
            int rc = SQLITE_DONE;
            while (ok && (rc = sqlite3_step(stmt)) == SQLITE_ROW)
                parts.emplace_back(static_cast<const char*>(sqlite3_column_blob(stmt, 0)),
                                   sqlite3_column_bytes(stmt, 0));
            ok = ok && rc == SQLITE_DONE;
            if (!ok)
                qWarning("image parts: %s", sqlite3_errmsg(db));
            sqlite3_finalize(stmt);
            sqlite3_close(db);
            return ok ? std::optional(parts) : std::nullopt;
        }
        kelvo::PgConnection conn(m_schema.Url().toStdString(), {}, "");
        auto rows = conn.Ensure()
                        ? conn.Query("SELECT bytes FROM kelvo_site_image WHERE version = "
                                     "(SELECT version FROM kelvo_site_list) ORDER BY part")
                        : kelvo::Result<kelvo::PgResult>(kelvo::Fail("no connection"));
        if (!rows) {
            qWarning("image parts: %s", rows.Error().c_str());
            return std::nullopt;
        }
        for (int row = 0; row < PQntuples(rows->get()); ++row)
            parts.emplace_back(PQgetvalue(rows->get(), row, 0), PQgetlength(rows->get(), row, 0));
        return parts;
    }

    // Part `part` of the list's image made `bytes`; its checksum made anew with `checksum`, else
    // left as it was (a part damaged where it lies).
    bool WritePart(int part, const QByteArray& bytes, bool checksum)
    {
        const qint64 sum = kelvo::ImageChecksum({bytes.constData(), std::size_t(bytes.size())});
        if (m_backend == Backend::Sqlite) {
            sqlite3* db = nullptr;
            sqlite3_stmt* stmt = nullptr;
            const bool ok =
                sqlite3_open(m_target.toUtf8().constData(), &db) == SQLITE_OK &&
                sqlite3_prepare_v2(db,
                                   "UPDATE site_image SET bytes = ?1, checksum = CASE WHEN ?2 "
                                   "THEN ?3 ELSE checksum END WHERE part = ?4 AND version = "
                                   "(SELECT version FROM site_list)",
                                   -1, &stmt, nullptr) == SQLITE_OK &&
                sqlite3_bind_blob(stmt, 1, bytes.constData(), int(bytes.size()),
                                  SQLITE_TRANSIENT) == SQLITE_OK &&
                sqlite3_bind_int(stmt, 2, checksum) == SQLITE_OK &&
                sqlite3_bind_int64(stmt, 3, sum) == SQLITE_OK &&
                sqlite3_bind_int(stmt, 4, part) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_DONE &&
                sqlite3_changes(db) == 1;
            if (!ok)
                qWarning("write part: %s", sqlite3_errmsg(db));
            sqlite3_finalize(stmt);
            sqlite3_close(db);
            return ok;
        }
        kelvo::PgConnection conn(m_schema.Url().toStdString(), {}, "");
        kelvo::PgParams p;
        p.Bytes(reinterpret_cast<const unsigned char*>(bytes.constData()),
                std::size_t(bytes.size()));
        p.Int8(checksum ? sum : -1);
        p.Int4(part);
        auto done = conn.Ensure()
                        ? conn.Query("UPDATE kelvo_site_image SET bytes = $1::bytea, checksum = "
                                     "CASE WHEN $2::bigint < 0 THEN checksum ELSE $2::bigint END "
                                     "WHERE part = $3::integer AND version = (SELECT version "
                                     "FROM kelvo_site_list)",
                                     p)
                        : kelvo::Result<kelvo::PgResult>(kelvo::Fail("no connection"));
        if (!done || std::string(PQcmdTuples(done->get())) != "1") {
            qWarning("write part: %s", done ? "no such part" : done.Error().c_str());
            return false;
        }
        return true;
    }

private:
    bool SplitImageRows()
    {
        if (m_backend == Backend::Sqlite)
            return RunSqlite(
                m_target,
                "CREATE TEMP TABLE whole AS SELECT version, total, bytes FROM site_image;"
                "DELETE FROM site_image;"
                "WITH RECURSIVE k(n) AS (SELECT 0 UNION ALL SELECT n + 1 FROM k "
                "WHERE n < 6) INSERT INTO site_image(version, part, total, checksum, bytes) "
                "SELECT version, n, total, 0, substr(bytes, n * ((length(bytes) + 6) / 7) "
                "+ 1, (length(bytes) + 6) / 7) FROM whole, k;");
        return RunSql(
            m_schema.Url(),
            "CREATE TEMP TABLE whole AS SELECT version, total, bytes FROM kelvo_site_image;"
            "DELETE FROM kelvo_site_image;"
            "INSERT INTO kelvo_site_image(version, part, total, bytes) "
            "SELECT version, n, total, substring(bytes FROM n * ((length(bytes) + 6) / 7) "
            "+ 1 FOR (length(bytes) + 6) / 7) FROM whole, generate_series(0, 6) n;");
    }

public:
    // From now on, every image an import writes is spoilt `how`.
    bool Spoil(const QByteArray& how)
    {
        const Spoiling& way = Spoilings().at(how);
        if (m_backend == Backend::Sqlite)
            return RunSqlite(m_target, QByteArray("CREATE TRIGGER spoil AFTER INSERT ON site_image "
                                                  "BEGIN ") +
                                           way.sqlite + " END;");
        return RunSql(m_schema.Url(), QByteArray("CREATE FUNCTION spoil() RETURNS trigger "
                                                 "LANGUAGE plpgsql AS $$ BEGIN ") +
                                          way.pg +
                                          " END $$; CREATE TRIGGER spoil BEFORE INSERT ON "
                                          "kelvo_site_image FOR EACH ROW EXECUTE FUNCTION spoil()");
    }

private:
    Backend m_backend = Backend::Sqlite;
    QTemporaryDir m_dir;
    PgSchema m_schema;
    QString m_target;
};

// A kelvo-service process over `db` with what it has logged so far.
class Server final
{
public:
    bool Start(const Database& db, const QStringList& more = {})
    {
        return m_process.start(QStringList{"--listen", "127.0.0.1:0", "--db", db.Target()} + more);
    }
    quint16 Port() const { return m_process.port(); }
    qint64 Pid() { return m_process.process().processId(); }

    // Waits up to `ms` for a log line that starts with `start` after its time; the line
    // without its time, or empty.
    QByteArray AwaitLine(const QByteArray& start, int ms = 30000)
    {
        const QDeadlineTimer deadline(ms);
        for (;;) {
            m_log += m_process.process().readAllStandardError();
            for (const QByteArray& stamped : m_log.split('\n')) {
                const QByteArray line = KelvoServiceProcess::withoutTime(stamped);
                if (line.startsWith(start) && m_log.contains(stamped + '\n'))
                    return line;
            }
            if (deadline.hasExpired() || m_process.process().state() != QProcess::Running)
                return {};
            QTest::qWait(20);
        }
    }
    const QByteArray& Log() const { return m_log; }

private:
    KelvoServiceProcess m_process;
    QByteArray m_log;
};

} // namespace

class tst_LiveSites final : public QObject
{
    Q_OBJECT

private slots:
    void importReachesRunningServers_data();
    void importReachesRunningServers();
    void loadsFromTheImage_data();
    void loadsFromTheImage();
    void loadsAnImageInParts_data();
    void loadsAnImageInParts();
    void flippedBitsAreNeverBelieved_data();
    void flippedBitsAreNeverBelieved();
    void slowGroupAnswerKeepsItsList_data();
    void slowGroupAnswerKeepsItsList();
    void olderSqliteDatabaseServes();
    void reloadWithoutMemoryKeepsTheOldList();
};

void tst_LiveSites::importReachesRunningServers_data()
{
    QTest::addColumn<Backend>("backend");
    QTest::addColumn<int>("instances");
    QTest::newRow("sqlite") << Backend::Sqlite << 1;
    QTest::newRow("postgresql, two instances") << Backend::Postgres << 2;
}

void tst_LiveSites::importReachesRunningServers()
{
    QFETCH(Backend, backend);
    QFETCH(int, instances);
    if (backend == Backend::Postgres && PgTestUrl().isEmpty())
        QSKIP(NoPgMessage);

    const std::vector<Site> before = MakeList("old", 1, GroupSize, 1);
    // Other keys, places and a different count: any mix would show in a group's answer.
    const std::vector<Site> after = MakeList("new", 100000, GroupSize + 77, 2);

    ServerFixture first;
    QVERIFY(first.Start(before, {}, backend));
    std::vector<std::unique_ptr<ServerFixture>> servers;
    for (int i = 1; i < instances; ++i) {
        servers.push_back(std::make_unique<ServerFixture>());
        QVERIFY(servers.back()->StartBeside(first));
    }
    std::vector<quint16> ports{first.Port()};
    for (const auto& s : servers)
        ports.push_back(s->Port());
    const Guest guest = first.IssueAndLogon(); // a PostgreSQL guest serves on every instance
    QVERIFY(guest.userId > 0);
    const QByteArray group = Api + "GetLocationsByGroup?groupid=2" + Credentials(guest);
    const QByteArray near =
        Api + "FindNear?latitude=10&longitude=20&feet=1000&groupid=2" + Credentials(guest);
    for (quint16 port : ports)
        QCOMPARE(ListOf(Get(port, group), GroupSize, GroupSize + 77), QByteArray("old"));

    QFile csv(first.Dir() + QStringLiteral("/after.csv"));
    QVERIFY(csv.open(QIODevice::WriteOnly));
    csv.write(Csv(after));
    csv.close();
    QProcess import;
    import.start(KelvoServiceProcess::binary(),
                 {"--db", QString::fromStdString(first.DbTarget()), "--import", csv.fileName()});
    QVERIFY(import.waitForStarted());

    // Before, while and after the import commits, every answer is of one list; each instance
    // turns to the new one without a restart (generously timed for slow sanitized builds).
    std::vector<bool> turned(ports.size(), false);
    QDeadlineTimer deadline(30000);
    while (std::find(turned.begin(), turned.end(), false) != turned.end() &&
           !deadline.hasExpired()) {
        for (std::size_t i = 0; i < ports.size(); ++i) {
            const QByteArray list = ListOf(Get(ports[i], group), GroupSize, GroupSize + 77);
            QVERIFY2(list == "old" || list == "new", list.constData());
            QVERIFY2(!turned[i] || list == "new", "an instance went back to the old list");
            turned[i] = list == "new";
            // Near answers too, which read the list without holding it.
            const QByteArray nearList = NearListOf(Get(ports[i], near));
            QVERIFY2(nearList == "old" || nearList == "new", nearList.constData());
            QVERIFY2(!turned[i] || nearList == "new", "a near answer from the old list");
        }
        QTest::qWait(20);
    }
    QVERIFY(import.state() == QProcess::NotRunning || import.waitForFinished(30000));
    QVERIFY2(import.exitCode() == 0, import.readAllStandardError().constData());
    QVERIFY2(std::find(turned.begin(), turned.end(), false) == turned.end(),
             "an instance still serves the old list");

    // What is served is exactly the new list's answer: same sites, feet and order.
    std::vector<std::pair<quint16, Guest>> askers;
    askers.reserve(ports.size());
    for (quint16 port : ports)
        askers.emplace_back(port, guest);
    const QByteArray differ = AnswersDiffer(after, askers, 3, 60);
    QVERIFY2(differ.isEmpty(), differ.constData());
}

void tst_LiveSites::loadsFromTheImage_data()
{
    QTest::addColumn<Backend>("backend");
    QTest::addColumn<int>("instances");
    QTest::addColumn<QByteArray>("spoilt"); // how the second import's image goes wrong, if it does
    for (const auto& [backend, instances] :
         {std::pair{Backend::Sqlite, 1}, std::pair{Backend::Postgres, 2}})
        for (const QByteArray spoilt : {"", "every byte zero", "cut short", "missing"})
            QTest::addRow("%s, image %s", BackendName(backend),
                          spoilt.isEmpty() ? "whole" : spoilt.constData())
                << backend << instances << spoilt;
}

// Servers started on an imported list load it from its image; on the next import by another
// process each reloads from the new image, or from the rows when that image is damaged or
// missing (and says why), and then answers exactly as a scan of the new list, as does a server
// started afterwards.
void tst_LiveSites::loadsFromTheImage()
{
    QFETCH(Backend, backend);
    QFETCH(int, instances);
    QFETCH(QByteArray, spoilt);
    if (backend == Backend::Postgres && PgTestUrl().isEmpty())
        QSKIP(NoPgMessage);

    const std::vector<Site> before = MakeList("old", 1, GroupSize, 4);
    const std::vector<Site> after = MakeList("new", 100000, GroupSize + 77, 5);
    Database db;
    QVERIFY(db.Make(backend));
    QVERIFY(db.Import(before, "before"));
    std::vector<std::unique_ptr<Server>> servers;
    for (int i = 0; i < instances; ++i) {
        servers.push_back(std::make_unique<Server>());
        QVERIFY(servers.back()->Start(db));
        QCOMPARE(servers.back()->AwaitLine("kelvo-service: site list loaded"),
                 QByteArray("kelvo-service: site list loaded, 1500 sites (from its image)"));
    }

    if (!spoilt.isEmpty())
        QVERIFY(db.Spoil(spoilt));
    QVERIFY(db.Import(after, "after"));
    // A damaged image is told of, with the reason; a missing one is simply not there.
    const bool damaged = !spoilt.isEmpty() && spoilt != "missing";
    const QByteArray sites =
        ", 1577 sites" + QByteArray(spoilt.isEmpty() ? " (from its image)" : "");
    const auto check = [&](Server& server, const QByteArray& line) {
        QCOMPARE(server.AwaitLine(line), line + sites);
        const bool told = server.Log().contains("the site list's image was not used");
        QVERIFY2(told == damaged, server.Log().constData());
    };
    for (const auto& server : servers) {
        check(*server, "kelvo-service: site list reloaded");
        if (QTest::currentTestFailed())
            return;
    }
    servers.push_back(std::make_unique<Server>());
    QVERIFY(servers.back()->Start(db));
    check(*servers.back(), "kelvo-service: site list loaded");
    if (QTest::currentTestFailed())
        return;

    std::vector<std::pair<quint16, Guest>> askers;
    for (const auto& server : servers) {
        askers.emplace_back(server->Port(), IssueAndLogonAt(server->Port()));
        QVERIFY(askers.back().second.userId > 0);
    }
    const QByteArray differ = AnswersDiffer(after, askers, 6, 40);
    QVERIFY2(differ.isEmpty(), differ.constData());
}

void tst_LiveSites::loadsAnImageInParts_data()
{
    QTest::addColumn<Backend>("backend");
    QTest::newRow("sqlite") << Backend::Sqlite;
    QTest::newRow("postgresql") << Backend::Postgres;
}

// An image of several parts is read whole, each part into its place: the answers are exactly a
// scan's, which a part out of place, missing or doubled would spoil.
void tst_LiveSites::loadsAnImageInParts()
{
    QFETCH(Backend, backend);
    if (backend == Backend::Postgres && PgTestUrl().isEmpty())
        QSKIP(NoPgMessage);

    const std::vector<Site> sites = MakeList("parts", 1, GroupSize, 6);
    Database db;
    QVERIFY(db.Make(backend));
    QVERIFY(db.Import(sites, "sites"));
    QVERIFY(db.SplitImage());
    Server server;
    QVERIFY(server.Start(db));
    QCOMPARE(server.AwaitLine("kelvo-service: site list loaded"),
             QByteArray("kelvo-service: site list loaded, 1500 sites (from its image)"));
    const Guest guest = IssueAndLogonAt(server.Port());
    QVERIFY(guest.userId > 0);
    const QByteArray differ = AnswersDiffer(sites, {{server.Port(), guest}}, 7, 40);
    QVERIFY2(differ.isEmpty(), differ.constData());
}

void tst_LiveSites::flippedBitsAreNeverBelieved_data()
{
    QTest::addColumn<Backend>("backend");
    QTest::newRow("sqlite") << Backend::Sqlite;
    QTest::newRow("postgresql") << Backend::Postgres;
}

// A few bits of a stored image flipped where it lies, as a disk may: the image is refused with
// its reason every time, however few and wherever they are, and the list is read from its rows,
// whole; a server started on it answers exactly as a scan of the list.
void tst_LiveSites::flippedBitsAreNeverBelieved()
{
    QFETCH(Backend, backend);
    if (backend == Backend::Postgres && PgTestUrl().isEmpty())
        QSKIP(NoPgMessage);

    const std::vector<Site> sites = MakeList("flip", 1, GroupSize, 21);
    Database db;
    QVERIFY(db.Make(backend));
    QVERIFY(db.Import(sites, "sites"));
    QVERIFY(db.SplitImage()); // read over several connections, as a large one is
    const auto parts = db.ImageParts();
    QVERIFY(parts && parts->size() == 7);
    std::vector<qint64> partStarts{0}; // in bits
    for (const QByteArray& part : *parts)
        partStarts.push_back(partStarts.back() + part.size() * 8);

    const auto load = [&]() -> kelvo::Result<kelvo::LoadedSites> {
        auto storage = kelvo::OpenStorage(db.Target().toStdString());
        if (!storage)
            return storage.Failed();
        auto source = (*storage)->OpenSiteListSource();
        if (!source)
            return source.Failed();
        return (*source)->Read([] { return false; });
    };
    const auto whole = load();
    QVERIFY2(whole, whole.Error().c_str());
    QVERIFY2(whole->fromImage, whole->imageRefused.c_str());

    std::mt19937 random(23);
    std::uniform_real_distribution<double> offset(-0.012, 0.012);
    for (int trial = 0; trial < 40; ++trial) {
        std::map<int, QByteArray> damaged;
        const int flips = 1 + static_cast<int>(random() % 4);
        for (int f = 0; f < flips; ++f) {
            const qint64 bit =
                std::uniform_int_distribution<qint64>(0, partStarts.back() - 1)(random);
            const int part =
                static_cast<int>(std::upper_bound(partStarts.begin(), partStarts.end(), bit) -
                                 partStarts.begin() - 1);
            auto [at, fresh] = damaged.try_emplace(part, (*parts)[part]);
            const qint64 inPart = bit - partStarts[part];
            at->second[inPart / 8] =
                static_cast<char>(at->second[inPart / 8] ^ (1 << (inPart % 8)));
        }
        for (const auto& [part, bytes] : damaged)
            QVERIFY(db.WritePart(part, bytes, false));

        const auto loaded = load();
        QVERIFY2(loaded, loaded.Error().c_str());
        QVERIFY2(!loaded->fromImage, qPrintable(QStringLiteral("trial %1 believed").arg(trial)));
        QVERIFY2(
            QByteArray::fromStdString(loaded->imageRefused).contains("does not match its checksum"),
            loaded->imageRefused.c_str());
        QCOMPARE(loaded->index->GroupBatch(2, 0, 2 * GroupSize).size(), std::size_t(GroupSize));
        for (int i = 0; i < 5; ++i) {
            const double lat = 10.0 + offset(random), lon = 20.0 + offset(random);
            const auto near = loaded->index->FindNear(lat, lon, 1000.0, 2);
            const auto expected = ExactScan(sites, lat, lon, 1000.0, 2);
            QCOMPARE(near.size(), expected.size());
            for (std::size_t n = 0; n < near.size(); ++n) {
                QCOMPARE(near[n].site.key, expected[n].site.key);
                QCOMPARE(near[n].distanceFeet, expected[n].distanceFeet);
            }
        }
        if (trial == 39)
            break; // the last damage stays, for a real server to start on
        for (const auto& [part, bytes] : damaged)
            QVERIFY(db.WritePart(part, (*parts)[part], false));
    }

    Server server;
    QVERIFY(server.Start(db));
    QCOMPARE(server.AwaitLine("kelvo-service: site list loaded"),
             QByteArray("kelvo-service: site list loaded, 1500 sites"));
    QVERIFY2(server.Log().contains("does not match its checksum"), server.Log().constData());
    const Guest guest = IssueAndLogonAt(server.Port());
    QVERIFY(guest.userId > 0);
    const QByteArray differ = AnswersDiffer(sites, {{server.Port(), guest}}, 24, 40);
    QVERIFY2(differ.isEmpty(), differ.constData());
}

// A group answer that a slow client is still reading when the list is replaced comes whole from
// the list it began with, with the metrics on too (they count every query the server makes).
void tst_LiveSites::slowGroupAnswerKeepsItsList_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::newRow("plain") << QStringList();
    QTest::newRow("metrics on") << QStringList{"--metrics-listen", "127.0.0.1:0"};
}

void tst_LiveSites::slowGroupAnswerKeepsItsList()
{
    QFETCH(QStringList, options);
    // 40 MB of answer: more than the sockets hold, so that the server must wait for us.
    constexpr int Big = 20000;
    std::vector<Site> before = MakeList("old", 1, Big, 7);
    for (Site& s : before)
        s.description.assign(2000, 'd');
    const std::vector<Site> after = MakeList("new", 100000, Big + 77, 8);
    Database db;
    QVERIFY(db.Make(Backend::Sqlite));
    QVERIFY(db.Import(before, "before"));
    Server server;
    QVERIFY(server.Start(db, options));
    QVERIFY(!server.AwaitLine("kelvo-service: site list loaded").isEmpty());
    const Guest guest = IssueAndLogonAt(server.Port());
    QVERIFY(guest.userId > 0);

    QTcpSocket socket;
    socket.setReadBufferSize(16 * 1024); // takes a little, then leaves the rest in the kernel
    socket.connectToHost(QHostAddress::LocalHost, server.Port());
    QVERIFY(socket.waitForConnected(5000));
    socket.write("GET " + Api + "GetLocationsByGroup?groupid=2" + Credentials(guest) +
                 " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    QVERIFY(socket.waitForBytesWritten(5000));
    QVERIFY(socket.waitForReadyRead(10000));
    QByteArray data = socket.read(4096);

    QVERIFY(db.Import(after, "after"));
    QVERIFY(!server.AwaitLine("kelvo-service: site list reloaded").isEmpty());
    socket.setReadBufferSize(0);
    while (socket.state() == QAbstractSocket::ConnectedState || socket.bytesAvailable() > 0) {
        data += socket.readAll();
        if (socket.state() == QAbstractSocket::ConnectedState && !socket.waitForReadyRead(10000))
            break;
    }
    HttpAnswer answer;
    QVERIFY(ParseAnswer(data, answer));
    QCOMPARE(ListOf(answer, Big, Big + 77), QByteArray("old"));
}

// A SQLite file that an older kelvo-service made, which kept an R*Tree of the sites beside them
// and a group index, and stored no image: served from its rows, and the next import drops the
// tree with the old list.
void tst_LiveSites::olderSqliteDatabaseServes()
{
    const std::vector<Site> before = MakeList("old", 1, GroupSize, 9);
    const std::vector<Site> after = MakeList("new", 100000, GroupSize + 77, 10);
    Database db;
    QVERIFY(db.Make(Backend::Sqlite));
    QByteArray sql = "CREATE TABLE sites(key INTEGER PRIMARY KEY, groupid INTEGER NOT NULL, "
                     "wireid INTEGER NOT NULL, latitude REAL NOT NULL, longitude REAL NOT NULL, "
                     "title TEXT NOT NULL, description TEXT NOT NULL, imagename TEXT NOT NULL, "
                     "devkeys TEXT NOT NULL);"
                     "CREATE INDEX sites_by_group ON sites(groupid, key);"
                     "CREATE VIRTUAL TABLE sites_box USING rtree(key, minlat, maxlat, minlon, "
                     "maxlon);"
                     "CREATE TABLE site_list(id INTEGER PRIMARY KEY CHECK (id = 1), "
                     "version INTEGER NOT NULL);"
                     "INSERT INTO site_list VALUES(1, 1);";
    for (const Site& s : before) {
        const QByteArray key = QByteArray::number(qint64(s.key));
        const QByteArray lat = QByteArray::number(s.latitude, 'g', 17);
        const QByteArray lon = QByteArray::number(s.longitude, 'g', 17);
        sql += "INSERT INTO sites VALUES(" + key + ", 2, " + key + ", " + lat + ", " + lon + ", '" +
               s.title.c_str() + "', 'd', '', '');INSERT INTO sites_box VALUES(" + key + ", " +
               lat + ", " + lat + ", " + lon + ", " + lon + ");";
    }
    QVERIFY(RunSqlite(db.Target(), sql.constData()));

    Server server;
    QVERIFY(server.Start(db));
    QCOMPARE(server.AwaitLine("kelvo-service: site list loaded"),
             QByteArray("kelvo-service: site list loaded, 1500 sites"));
    const Guest guest = IssueAndLogonAt(server.Port());
    QVERIFY(guest.userId > 0);
    QCOMPARE(AnswersDiffer(before, {{server.Port(), guest}}, 11, 20), QByteArray());

    QVERIFY(db.Import(after, "after"));
    QVERIFY(!server.AwaitLine("kelvo-service: site list reloaded").isEmpty());
    QCOMPARE(AnswersDiffer(after, {{server.Port(), guest}}, 12, 20), QByteArray());
    QCOMPARE(
        SqliteValue(db.Target(), "SELECT count(*) FROM sqlite_master WHERE name LIKE 'sites_box%'"),
        QByteArray("0"));
}

// A list too large for the memory a running server may still take: the reload fails and says
// why, the server goes on answering from the old list, and the next import that fits is
// served. The limit is the kernel's, on the address space of the real process.
void tst_LiveSites::reloadWithoutMemoryKeepsTheOldList()
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    QSKIP("a sanitized process reserves far more address space than it uses, and its allocator "
          "ends the process where memory runs out");
#endif
    // About 60 MB of descriptions: neither its image nor its rows fit in the room left.
    std::vector<Site> big = MakeList("big", 200000, 20000, 9);
    for (Site& s : big)
        s.description.assign(3000, 'd');
    const std::vector<Site> before = MakeList("old", 1, GroupSize, 10);
    const std::vector<Site> after = MakeList("new", 100000, GroupSize + 77, 11);
    Database db;
    QVERIFY(db.Make(Backend::Sqlite));
    QVERIFY(db.Import(before, "before"));
    Server server;
    QVERIFY(server.Start(db, {"--threads", "2"}));
    QVERIFY(!server.AwaitLine("kelvo-service: site list loaded").isEmpty());
    const Guest guest = IssueAndLogonAt(server.Port());
    QVERIFY(guest.userId > 0);

    // What the process has mapped now, and 32 MB more at most.
    QFile status(QStringLiteral("/proc/%1/status").arg(server.Pid()));
    QVERIFY(status.open(QIODevice::ReadOnly));
    qint64 mappedKiB = -1;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmSize:"))
            mappedKiB = line.mid(7).trimmed().split(' ').front().toLongLong();
    QVERIFY(mappedKiB > 0);
    const rlim_t limit = static_cast<rlim_t>(mappedKiB + 32 * 1024) * 1024;
    const rlimit room{limit, limit};
    QVERIFY2(prlimit(static_cast<pid_t>(server.Pid()), RLIMIT_AS, &room, nullptr) == 0,
             std::strerror(errno));

    QVERIFY(db.Import(big, "big"));
    const QByteArray failed = server.AwaitLine("kelvo-service: cannot reload the site list");
    QVERIFY2(!failed.isEmpty(), server.Log().constData());
    QVERIFY2(failed.contains("memory"), failed.constData());
    const QByteArray differ = AnswersDiffer(before, {{server.Port(), guest}}, 12, 20);
    QVERIFY2(differ.isEmpty(), differ.constData());

    QVERIFY(db.Import(after, "after"));
    QCOMPARE(server.AwaitLine("kelvo-service: site list reloaded"),
             QByteArray("kelvo-service: site list reloaded, 1577 sites (from its image)"));
    const QByteArray differAfter = AnswersDiffer(after, {{server.Port(), guest}}, 13, 20);
    QVERIFY2(differAfter.isEmpty(), differAfter.constData());
}

QTEST_GUILESS_MAIN(tst_LiveSites)
#include "tst_livesites.moc"

// kelvo-service over PostgreSQL beyond one instance: guest accounts issued by one instance and
// used on another, ids that expire and are given out again across instances and never twice at
// once, the database stopped and started again under a running service, a database that stops
// answering (SIGSTOP) under the real executable, the real executable's
// --import and --demo on this backend, and a database an older kelvo-service made with PostGIS,
// which it still serves and imports into.

#include "server/Geo.h"
#include "tests/server/HttpProbe.h"
#include "tests/server/ServerFixture.h"
#include "tests/support/KelvoServiceProcess.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSet>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <libpq-fe.h>
#include <pugixml.hpp>
#include <unistd.h>

#include <signal.h>

#include <future>
#include <mutex>
#include <thread>

using kelvo::Site;

namespace {

const QByteArray Api = "/KelvoLocationService/location.asmx/";

Site MakeSite(std::int64_t key, double lat, double lon, const char* title)
{
    Site s;
    s.key = key;
    s.wireId = static_cast<int>(key);
    s.groupId = 2;
    s.latitude = lat;
    s.longitude = lon;
    s.title = title;
    s.description = std::string("About ") + title;
    return s;
}

const std::vector<Site> Sites = {MakeSite(1, 10.0, 20.0, "Here"),
                                 MakeSite(2, 10.0, 20.002, "Beside")};

struct Answer
{
    int returnCode = -1;
    QStringList titles;
    QByteArray body;
};

Answer Parse(const HttpAnswer& http)
{
    Answer out;
    out.body = http.body;
    pugi::xml_document doc;
    if (!doc.load_buffer(http.body.constData(), http.body.size()))
        return out;
    out.returnCode = doc.select_node("kelvo/@returncode").attribute().as_int(-1);
    for (const auto& n : doc.select_nodes("kelvo/locations/location"))
        out.titles << QString::fromUtf8(n.node().child("title").text().get());
    return out;
}

Answer FindNear(quint16 port, const Guest& guest, double lat = 10.0, double lon = 20.0)
{
    return Parse(Get(port, Api + "FindNear?latitude=" + QByteArray::number(lat, 'g', 10) +
                               "&longitude=" + QByteArray::number(lon, 'g', 10) +
                               "&feet=1000&groupid=2&userid=" + QByteArray::number(guest.userId) +
                               "&password=" + Encoded(guest.password)));
}

Answer LogOn(quint16 port, const Guest& guest)
{
    return Parse(Get(port, Api + "logon?username=" + Encoded(guest.name) +
                               "&password=" + Encoded(guest.password)));
}

// One unlabelled value of the service's /metrics; -1 when it is not there.
// What this process writes on stderr (the service's log lines) while it lives, into a file.
class StderrCapture final
{
public:
    explicit StderrCapture(const QString& path) : m_path(path)
    {
        m_saved = ::dup(STDERR_FILENO);
        const int fd = ::open(QFile::encodeName(path).constData(),
                              O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd >= 0) {
            ::dup2(fd, STDERR_FILENO);
            ::close(fd);
        }
    }
    ~StderrCapture()
    {
        if (m_saved >= 0) {
            ::dup2(m_saved, STDERR_FILENO);
            ::close(m_saved);
        }
    }
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;

    QByteArray Text() const
    {
        QFile file(m_path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

private:
    QString m_path;
    int m_saved = -1;
};

double MetricValue(quint16 metricsPort, const QByteArray& name)
{
    for (const QByteArray& line : Get(metricsPort, "/metrics").body.split('\n'))
        if (line.startsWith(name + ' '))
            return line.mid(name.size() + 1).toDouble();
    return -1;
}

QString Script()
{
    return qEnvironmentVariable("ULVANE_SOURCE_DIR") + QStringLiteral("/scripts/pg-cluster.sh");
}

// The first value `sql` gives on the database `url` names; empty with a warning on failure.
QByteArray SqlValue(const QByteArray& url, const QByteArray& sql)
{
    PGconn* conn = PQconnectdb(url.constData());
    QByteArray value;
    PGresult* r = PQstatus(conn) == CONNECTION_OK ? PQexec(conn, sql.constData()) : nullptr;
    if (PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) > 0)
        value = PQgetvalue(r, 0, 0);
    else
        qWarning("PostgreSQL %s: %s", url.constData(), PQerrorMessage(conn));
    PQclear(r);
    PQfinish(conn);
    return value;
}

// `url` naming the database `name` on the same server instead.
QByteArray OtherDatabase(const QByteArray& url, const QByteArray& name)
{
    QString other = QString::fromUtf8(url);
    other.replace(QRegularExpression("/[^/?]*(\\?|$)"), "/" + QString::fromLatin1(name) + "\\1");
    return other.toUtf8();
}

// A database of its own on the test server, dropped at the end: the test database itself has
// no PostGIS, and must not get it.
class OwnDatabase final
{
public:
    ~OwnDatabase()
    {
        if (!m_name.isEmpty())
            RunSql(m_baseUrl, "DROP DATABASE IF EXISTS " + m_name + " WITH (FORCE)");
    }
    bool Create(const QByteArray& baseUrl)
    {
        // Letters and digits only: it goes into SQL as an identifier.
        const QByteArray name =
            "kelvo_" + QByteArray::number(QRandomGenerator::global()->generate64(), 16);
        if (!RunSql(baseUrl, "CREATE DATABASE " + name))
            return false;
        m_baseUrl = baseUrl;
        m_name = name;
        return true;
    }
    QByteArray Url() const { return OtherDatabase(m_baseUrl, m_name); }

private:
    QByteArray m_baseUrl;
    QByteArray m_name;
};

// What an older kelvo-service, which needed PostGIS, made of a database: the extension, the
// sites with a generated geometry and its GiST index, and a list of version 1 with no image.
constexpr const char* PostgisSchemaSql = R"sql(
CREATE EXTENSION postgis;
CREATE TABLE kelvo_sites(
  key bigint NOT NULL,
  groupid bigint NOT NULL,
  wireid integer NOT NULL,
  latitude double precision NOT NULL,
  longitude double precision NOT NULL,
  title text NOT NULL,
  description text NOT NULL,
  imagename text NOT NULL,
  devkeys text NOT NULL,
  position geometry(Point, 4326) GENERATED ALWAYS AS (ST_SetSRID(ST_MakePoint(longitude, latitude), 4326)) STORED);
CREATE UNIQUE INDEX kelvo_sites_pkey ON kelvo_sites(key);
CREATE INDEX kelvo_sites_position ON kelvo_sites USING gist(position);
CREATE INDEX kelvo_sites_group ON kelvo_sites(groupid, key);
CREATE TABLE kelvo_site_list(id integer PRIMARY KEY CHECK (id = 1), version bigint NOT NULL);
INSERT INTO kelvo_site_list VALUES (1, 1);
INSERT INTO kelvo_sites(key, groupid, wireid, latitude, longitude, title, description, imagename,
                        devkeys)
  VALUES (1, 2, 1, 10, 20, 'Here', 'About Here', '', ''),
         (2, 2, 2, 10, 20.002, 'Beside', 'About Beside', '', '');
)sql";

// A cluster of this test's own, so that stopping it touches no other test; removed at the end.
class OwnCluster final
{
public:
    ~OwnCluster()
    {
        if (!m_dir.isEmpty())
            Run("remove");
    }

    bool Start(const QString& parent)
    {
        m_dir = parent + QStringLiteral("/cluster");
        const auto out = Run("start");
        m_url = out.trimmed();
        return m_url.startsWith("postgresql://");
    }
    bool Stop() { return m_dir.isEmpty() ? false : (Run("stop"), true); }
    QByteArray Url() const { return m_url; }
    QString Dir() const { return m_dir; }

    QByteArray Run(const char* command)
    {
        QProcess p;
        p.start(QStringLiteral("bash"), {Script(), QString::fromLatin1(command), m_dir});
        if (!p.waitForFinished(90000) || p.exitCode() != 0) {
            qWarning("pg-cluster.sh %s: %s", command, p.readAllStandardError().constData());
            return {};
        }
        return p.readAllStandardOutput();
    }

private:
    QString m_dir;
    QByteArray m_url;
};

// The processes of a cluster, stopped (SIGSTOP) and, whatever happens to the test, let go on
// (SIGCONT) at the end: a database that neither answers nor closes its connections.
class Frozen final
{
public:
    explicit Frozen(QList<int> pids) : m_pids(std::move(pids))
    {
        for (const int pid : std::as_const(m_pids))
            ::kill(pid, SIGSTOP);
    }
    ~Frozen() { Thaw(); }
    Frozen(const Frozen&) = delete;
    Frozen& operator=(const Frozen&) = delete;

    void Thaw()
    {
        for (const int pid : std::as_const(m_pids))
            ::kill(pid, SIGCONT);
        m_pids.clear();
    }

private:
    QList<int> m_pids;
};

// The postmaster of the cluster in `clusterDir` (the first line of its postmaster.pid) and every
// process it started; empty when it cannot be read.
QList<int> ClusterProcesses(const QString& clusterDir)
{
    QFile pidFile(clusterDir + QStringLiteral("/data/postmaster.pid"));
    if (!pidFile.open(QIODevice::ReadOnly))
        return {};
    const int postmaster = pidFile.readLine().trimmed().toInt();
    if (postmaster <= 0)
        return {};
    QList<int> pids{postmaster};
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        QFile stat(QStringLiteral("/proc/") + entry + QStringLiteral("/stat"));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        // pid (comm) state ppid ...; comm may hold spaces and parentheses.
        const QByteArray text = stat.readAll();
        const QList<QByteArray> rest = text.mid(text.lastIndexOf(')') + 2).split(' ');
        if (rest.size() > 1 && rest[1].toInt() == postmaster)
            pids << entry.toInt();
    }
    return pids;
}

// FindNear for a user id that exists nowhere: it needs the accounts' database.
Answer FindNearUnknown(quint16 port, int userId)
{
    return Parse(Get(port, Api + "FindNear?latitude=10&longitude=20&feet=1000&groupid=2&userid=" +
                               QByteArray::number(userId) + "&password=nothing"));
}

} // namespace

#define REQUIRE_PG()                                                                               \
    if (PgTestUrl().isEmpty())                                                                     \
    QSKIP(NoPgMessage)

class tst_PgService final : public QObject
{
    Q_OBJECT

private slots:
    void guestOfOneInstanceServesOnAnother();
    void idsExpireAndReturnAcrossInstances_data();
    void idsExpireAndReturnAcrossInstances();
    void useOnOneInstanceKeepsTheIdFromAnother();
    void idlestAccountGivesWayOnlyWhenEveryIdIsHeld();
    void concurrentIssuesNeverShareAnId();
    void databaseRestartUnderARunningService();
    void stoppedDatabaseUnderARunningService();
    void importAndDemo();
    void unreachableDatabaseAtStart_data();
    void unreachableDatabaseAtStart();
    void olderPostgisDatabaseServes();

private:
    bool StartPair(ServerFixture& a, ServerFixture& b, const kelvo::ServerConfig& config = {});
};

bool tst_PgService::StartPair(ServerFixture& a, ServerFixture& b, const kelvo::ServerConfig& config)
{
    return a.Start(Sites, config, Backend::Postgres) && b.StartBeside(a, config);
}

void tst_PgService::guestOfOneInstanceServesOnAnother()
{
    REQUIRE_PG();
    ServerFixture a, b;
    QVERIFY(StartPair(a, b));
    Guest guest = IssueAt(a.Port());
    QVERIFY(guest.userId > 0);
    const Answer logon = LogOn(b.Port(), guest);
    QCOMPARE(logon.returnCode, 0);
    for (const quint16 port : {a.Port(), b.Port()}) {
        const Answer near = FindNear(port, guest);
        QCOMPARE(near.returnCode, 0);
        QCOMPARE(near.titles, (QStringList{"Beside", "Here"}));
    }
    const Answer group = Parse(Get(
        b.Port(), Api + "GetLocationsByGroup?groupid=2&userid=" + QByteArray::number(guest.userId) +
                      "&password=" + Encoded(guest.password)));
    QCOMPARE(group.returnCode, 0);
    QCOMPARE(group.titles, (QStringList{"Here", "Beside"}));
    guest.password[0] = guest.password[0] == 'A' ? 'B' : 'A';
    QCOMPARE(FindNear(a.Port(), guest).returnCode, 2);
    QCOMPARE(FindNear(b.Port(), guest).returnCode, 2);
}

void tst_PgService::idsExpireAndReturnAcrossInstances_data()
{
    QTest::addColumn<bool>("logOn");
    QTest::addColumn<qint64>("idleSeconds");
    QTest::addColumn<bool>("reused");
    // Logged on: kept however long idle while other ids are free.
    QTest::newRow("logged on, idle 40 days: live") << true << qint64(40 * 24 * 3600) << false;
    QTest::newRow("logged on, idle 23 h: live") << true << qint64(23 * 3600) << false;
    QTest::newRow("never logged on, 11 min: expired") << false << qint64(11 * 60) << true;
    QTest::newRow("never logged on, 9 min: live") << false << qint64(9 * 60) << false;
}

void tst_PgService::idsExpireAndReturnAcrossInstances()
{
    QFETCH(bool, logOn);
    QFETCH(qint64, idleSeconds);
    QFETCH(bool, reused);
    REQUIRE_PG();
    ServerFixture a, b;
    QVERIFY(StartPair(a, b));
    // Issued and (maybe) logged on at A, which then holds it in its cache.
    const Guest first = logOn ? a.IssueAndLogon() : IssueAt(a.Port());
    QVERIFY(first.userId > 0);
    a.clock += idleSeconds;
    b.clock += idleSeconds;

    // B starts its search for a free id where A's account lies.
    const Guest second = IssueAt(b.Port());
    QVERIFY(second.userId > 0);
    QCOMPARE(second.userId == first.userId, reused);
    QCOMPARE(LogOn(a.Port(), second).returnCode, 0);
    QCOMPARE(FindNear(b.Port(), second).returnCode, 0);
    if (reused) {
        // The old account is gone everywhere, the cache of the instance that knew it included.
        QCOMPARE(FindNear(a.Port(), first).returnCode, 2);
        QCOMPARE(LogOn(b.Port(), first).returnCode, 2);
    } else if (logOn) {
        QCOMPARE(FindNear(b.Port(), first).returnCode, 0);
        QCOMPARE(FindNear(a.Port(), first).returnCode, 0);
    } else {
        QCOMPARE(LogOn(b.Port(), first).returnCode, 0);
    }
}

void tst_PgService::idlestAccountGivesWayOnlyWhenEveryIdIsHeld()
{
    REQUIRE_PG();
    ServerFixture a, b;
    QVERIFY(StartPair(a, b));
    const Guest first = a.IssueAndLogon();
    QVERIFY(first.userId > 0);
    const std::int64_t loggedOnAt = a.clock;
    // Every other id held by an account used a little later.
    QVERIFY(RunSql(QByteArray::fromStdString(a.DbTarget()),
                   "UPDATE kelvo_accounts SET name = 'guest' || id, salt = '\\x00', "
                   "hash = '\\x00', issued = " +
                       QByteArray::number(loggedOnAt) +
                       ", loggedon = true, lastused = " + QByteArray::number(loggedOnAt + 100) +
                       " WHERE id <> " + QByteArray::number(first.userId)));
    const std::int64_t idle = kelvo::AccountPolicy().idleSeconds;

    a.clock = b.clock = loggedOnAt + idle - 1;
    const Answer refused = Parse(Get(b.Port(), Api + "GetGuestAccount"));
    QCOMPARE(refused.returnCode, 4); // none idle long enough

    a.clock = b.clock = loggedOnAt + idle;
    const Guest second = IssueAt(b.Port());
    QCOMPARE(second.userId, first.userId); // the idlest, idle just long enough
    QCOMPARE(LogOn(b.Port(), second).returnCode, 0);
    // Gone everywhere, from the cache of the instance that issued it too.
    QCOMPARE(FindNear(a.Port(), first).returnCode, 2);
    QCOMPARE(FindNear(a.Port(), second).returnCode, 0);
}

void tst_PgService::useOnOneInstanceKeepsTheIdFromAnother()
{
    REQUIRE_PG();
    ServerFixture a, b;
    QVERIFY(StartPair(a, b));
    const Guest guest = a.IssueAndLogon();
    QVERIFY(guest.userId > 0);
    // Polled through B only, for longer than the idle time: A has not seen it for 30 hours.
    for (int hour = 0; hour < 30; ++hour) {
        a.clock += 3600;
        b.clock += 3600;
        QCOMPARE(FindNear(b.Port(), guest).returnCode, 0);
    }
    const Guest other = IssueAt(b.Port()); // B's search starts at the guest's id
    QVERIFY(other.userId > 0);
    QVERIFY(other.userId != guest.userId);
    QCOMPARE(FindNear(a.Port(), guest).returnCode, 0);
}

void tst_PgService::concurrentIssuesNeverShareAnId()
{
    REQUIRE_PG();
    ServerFixture a, b;
    kelvo::ServerConfig config;
    config.threads = 3;
    QVERIFY(StartPair(a, b, config));
    constexpr int PerThread = 20;
    std::mutex mutex;
    QList<int> ids;
    std::vector<std::thread> threads;
    for (const quint16 port : {a.Port(), b.Port(), a.Port(), b.Port()}) {
        threads.emplace_back([&, port] {
            for (int i = 0; i < PerThread; ++i) {
                const Guest g = IssueAt(port);
                std::lock_guard lock(mutex);
                ids << g.userId;
            }
        });
    }
    for (std::thread& t : threads)
        t.join();
    QCOMPARE(ids.size(), 4 * PerThread);
    QVERIFY(!ids.contains(0));
    QCOMPARE(QSet<int>(ids.begin(), ids.end()).size(), ids.size());
}

void tst_PgService::databaseRestartUnderARunningService()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // The cluster's owner (postgres, when the tests run as root) must reach the folder.
    QVERIFY(QFile::setPermissions(dir.path(), QFile::permissions(dir.path()) |
                                                  QFileDevice::ExeOther | QFileDevice::ReadOther |
                                                  QFileDevice::ExeGroup));
    OwnCluster cluster;
    if (!cluster.Start(dir.path())) {
        // Where the test database runs, PostgreSQL is installed: a cluster that will not start
        // is then a fault.
        QVERIFY2(PgTestUrl().isEmpty(),
                 "scripts/pg-cluster.sh could not start a cluster of this test's own");
        QSKIP("no PostgreSQL cluster could be made here (postgresql-15 installed?)");
    }

    const StderrCapture log(dir.filePath("stderr.log"));
    ServerFixture server;
    server.UsePgDatabase(cluster.Url());
    server.UseMetrics();
    QVERIFY(server.Start(Sites, {}, Backend::Postgres));
    const Guest guest = server.IssueAndLogon();
    QVERIFY(guest.userId > 0);
    QCOMPARE(FindNear(server.Port(), guest).titles, (QStringList{"Beside", "Here"}));
    QCOMPARE(MetricValue(server.MetricsPort(), "kelvo_database_errors_total"), 0.0);
    QCOMPARE(MetricValue(server.MetricsPort(), "kelvo_database_up"), 1.0);
    QCOMPARE(Get(server.Port(), "/ready").status, 200);

    QVERIFY(cluster.Stop());
    // The guests live in the database: not ready while it is away, though still alive.
    QTRY_COMPARE_WITH_TIMEOUT(Get(server.Port(), "/ready").status, 503, 10000);
    QCOMPARE(Get(server.Port(), "/ready").body,
             QByteArray("not ready: the database does not answer\n"));
    QCOMPARE(MetricValue(server.MetricsPort(), "kelvo_database_up"), 0.0);
    // The sites keep being served from memory; what needs the database (a new account) is an
    // error envelope; nothing hangs.
    for (int i = 0; i < 6; ++i) {
        const Answer near = FindNear(server.Port(), guest);
        QVERIFY2(near.returnCode == 0, near.body.constData());
        QCOMPARE(near.titles, (QStringList{"Beside", "Here"}));
    }
    QCOMPARE(Parse(Get(server.Port(), Api + "GetGuestAccount")).returnCode, 5);
    QCOMPARE(Parse(Get(server.Port(), Api + "GetLocationsByGroup?groupid=2&userid=" +
                                          QByteArray::number(guest.userId) +
                                          "&password=" + Encoded(guest.password)))
                 .titles,
             (QStringList{"Here", "Beside"}));
    QCOMPARE(Get(server.Port(), "/health").status, 200);

    QVERIFY(cluster.Start(dir.path()));
    // Each connection is made again at its next use (after a pause of up to a second following
    // a failed try), and a sanitized build on two busy cores restarts slowly: wait generously,
    // it returns as soon as the answers are right.
    Guest after;
    QTRY_VERIFY_WITH_TIMEOUT((after = server.IssueAndLogon()).userId > 0, 60000);
    QVERIFY(after.userId != guest.userId);
    QTRY_COMPARE_WITH_TIMEOUT(Get(server.Port(), "/ready").status, 200, 20000);
    QCOMPARE(MetricValue(server.MetricsPort(), "kelvo_database_up"), 1.0);
    // Told once each, however many requests met the database away.
    QTRY_VERIFY_WITH_TIMEOUT(log.Text().contains("the database answers again"), 5000);
    const QByteArray lines = log.Text();
    QCOMPARE(lines.count("kelvo-service: database lost: "), 1);
    QCOMPARE(lines.count("kelvo-service: the database answers again"), 1);

    // The list follows the database again: an import by another process reaches the service.
    QFile csv(dir.filePath("more.csv"));
    QVERIFY(csv.open(QIODevice::WriteOnly));
    csv.write("id,groupid,latitude,longitude,title,description,imagename,devkeys\n"
              "1,2,10,20,Here,x,,\n"
              "3,2,10,20.001,Across,x,,\n");
    csv.close();
    const auto imported = KelvoServiceProcess::run(
        {"--db", QString::fromStdString(server.DbTarget()), "--import", csv.fileName()});
    QVERIFY2(imported.exitCode == 0, qPrintable(imported.err));
    QTRY_COMPARE_WITH_TIMEOUT(FindNear(server.Port(), guest).titles,
                              (QStringList{"Across", "Here"}), 20000);

    // The metrics saw it: at least the failed new account, and the list's connection, the
    // accounts' and the one the scrape counts the sites with made again.
    QVERIFY(MetricValue(server.MetricsPort(), "kelvo_database_errors_total") >= 1);
    QVERIFY(MetricValue(server.MetricsPort(), "kelvo_database_reconnects_total") >= 3);
    QCOMPARE(MetricValue(server.MetricsPort(), "kelvo_sites"), double(Sites.size()));
}

// A database that stops answering without closing anything (its processes stopped, as a
// frozen host or a stalled disk looks from outside): what needs it fails within the accounts'
// limits, the rest is served from memory, the service comes back by itself once the database
// does, and a stop is not held up by a call waiting on it.
void tst_PgService::stoppedDatabaseUnderARunningService()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QVERIFY(QFile::setPermissions(dir.path(), QFile::permissions(dir.path()) |
                                                  QFileDevice::ExeOther | QFileDevice::ReadOther |
                                                  QFileDevice::ExeGroup));
    OwnCluster cluster;
    if (!cluster.Start(dir.path())) {
        QVERIFY2(PgTestUrl().isEmpty(),
                 "scripts/pg-cluster.sh could not start a cluster of this test's own");
        QSKIP("no PostgreSQL cluster could be made here (postgresql-15 installed?)");
    }
    const QString url = QString::fromUtf8(cluster.Url());
    QFile csv(dir.filePath("sites.csv"));
    QVERIFY(csv.open(QIODevice::WriteOnly));
    csv.write("id,groupid,latitude,longitude,title,description,imagename,devkeys\n"
              "1,2,10,20,Here,x,,\n"
              "2,2,10,20.002,Beside,x,,\n");
    csv.close();
    const auto imported = KelvoServiceProcess::run({"--db", url, "--import", csv.fileName()});
    QVERIFY2(imported.exitCode == 0, qPrintable(imported.err));

    KelvoServiceProcess service;
    QVERIFY(service.start(
        {"--db", url, "--listen", "127.0.0.1:0", "--threads", "2", "--stop-grace", "3"}, 30000));
    const quint16 port = service.port();
    const Guest guest = IssueAndLogonAt(port);
    QVERIFY(guest.userId > 0);
    QCOMPARE(FindNearUnknown(port, 30001).returnCode, 2);

    // An account call takes at most 3 s, a connect included, and a look-up waits at most 2 s
    // for its turn: twice that, for a sanitized build on busy cores.
    constexpr qint64 AccountBoundMs = 10000;
    int unknown = 30002;
    // Unknown ids, each on a connection of its own at once, while /health and a guest the
    // service knows are asked for from here.
    const auto underStoppedDatabase = [&](const char* what) {
        std::vector<std::future<std::pair<int, qint64>>> lookups;
        for (int i = 0; i < 3; ++i)
            lookups.push_back(std::async(std::launch::async, [port, id = unknown++] {
                QElapsedTimer clock;
                clock.start();
                const int code = FindNearUnknown(port, id).returnCode;
                return std::pair(code, clock.elapsed());
            }));
        QElapsedTimer clock;
        for (int i = 0; i < 5; ++i) {
            clock.start();
            QCOMPARE(Get(port, "/health").status, 200);
            QVERIFY2(clock.elapsed() < 1000, what);
            const Answer near = FindNear(port, guest);
            QVERIFY2(near.returnCode == 0, near.body.constData());
            QVERIFY2(clock.elapsed() < 1000, what);
        }
        for (auto& lookup : lookups) {
            const auto [code, ms] = lookup.get();
            qInfo("%s: unknown id answered %d after %lld ms", what, code, ms);
            QVERIFY2(code == 5, what);
            QVERIFY2(ms < AccountBoundMs, what);
        }
    };

    // The backend of the accounts' connection alone (the only one whose last statement read
    // the accounts): the postmaster still answers, so the next call connects again at once.
    {
        const QByteArray backend =
            SqlValue(cluster.Url(), "SELECT string_agg(pid::text, ',') FROM pg_stat_activity WHERE "
                                    "application_name = 'kelvo-service' AND query LIKE "
                                    "'%kelvo_accounts%'");
        QVERIFY2(!backend.isEmpty() && !backend.contains(','), backend.constData());
        Frozen frozen({backend.toInt()});
        underStoppedDatabase("accounts' backend stopped");
        if (QTest::currentTestFailed())
            return;
        QTRY_COMPARE_WITH_TIMEOUT(FindNearUnknown(port, unknown++).returnCode, 2, 20000);
        QCOMPARE(FindNear(port, guest).returnCode, 0);
    }

    // The whole cluster: no connect is answered either.
    {
        const QList<int> processes = ClusterProcesses(cluster.Dir());
        QVERIFY(processes.size() > 1);
        Frozen frozen(processes);
        underStoppedDatabase("cluster stopped");
        if (QTest::currentTestFailed())
            return;
        // A look-up that finds the connection just dropped fails at once, and one that connects
        // again waits out the connect's limit.
        for (int i = 0; i < 3; ++i) {
            if (i > 0)
                QTest::qWait(1500); // past the pause after a failed connect
            QElapsedTimer clock;
            clock.start();
            QCOMPARE(FindNearUnknown(port, unknown++).returnCode, 5);
            qInfo("cluster stopped: unknown id in turn answered 5 after %lld ms", clock.elapsed());
            QVERIFY(clock.elapsed() < AccountBoundMs);
        }
        frozen.Thaw();
        QElapsedTimer thawed;
        thawed.start();
        QTRY_COMPARE_WITH_TIMEOUT(FindNearUnknown(port, unknown++).returnCode, 2, 20000);
        qInfo("cluster let go: look-ups answered again within %lld ms", thawed.elapsed());
        const Guest after = IssueAndLogonAt(port);
        QVERIFY(after.userId > 0);
        QCOMPARE(FindNear(port, after).returnCode, 0);
    }

    // A stop while the account thread waits on the stopped cluster ends within the grace and
    // the accounts' limit.
    Frozen frozen(ClusterProcesses(cluster.Dir()));
    auto waiting = std::async(std::launch::async,
                              [port, id = unknown++] { return FindNearUnknown(port, id); });
    QTest::qWait(500);
    QElapsedTimer clock;
    clock.start();
    QCOMPARE(service.terminate(15000), 0);
    qInfo("stopped %lld ms after SIGTERM, with --stop-grace 3", clock.elapsed());
    QVERIFY(clock.elapsed() < 3000 + AccountBoundMs);
    (void)waiting.get();
}

void tst_PgService::importAndDemo()
{
    REQUIRE_PG();
    QTemporaryDir dir;
    PgSchema schema, demoSchema;
    QVERIFY(schema.Create(PgTestUrl()));
    QVERIFY(demoSchema.Create(PgTestUrl()));
    const QString url = QString::fromUtf8(schema.Url());

    const auto writeCsv = [&dir](const char* name, const QByteArray& rows) {
        QFile file(dir.filePath(QString::fromLatin1(name)));
        const QByteArray text =
            "id,groupid,latitude,longitude,title,description,imagename,devkeys\n" + rows;
        return file.open(QIODevice::WriteOnly) && file.write(text) == text.size() ? file.fileName()
                                                                                  : QString();
    };
    const QString good =
        writeCsv("good.csv", "1,2,10,20,Here,\"Tab\there, back\\\\slash\",,Kind\n"
                             "5000000000,2,10,20.002,Beside,\"Two\nlines\",pic.jpg,\n");
    const QString bad = writeCsv("bad.csv", "7,2,10,20,New,x,,\n8,2,95,20,Off the earth,x,,\n");
    QVERIFY(!good.isEmpty() && !bad.isEmpty());

    const auto imported = KelvoServiceProcess::run({"--db", url, "--import", good});
    QVERIFY2(imported.exitCode == 0, qPrintable(imported.err));
    QVERIFY2(imported.out.startsWith("imported 2 sites into postgresql://"),
             qPrintable(imported.out));
    const auto refused = KelvoServiceProcess::run({"--db", url, "--import", bad});
    QCOMPARE(refused.exitCode, 1);
    QVERIFY2(refused.err.contains("bad.csv:3:"), qPrintable(refused.err));
    QFile empty(dir.filePath("empty.csv"));
    QVERIFY(empty.open(QIODevice::WriteOnly));
    empty.write("id,groupid,latitude,longitude,title,description,imagename,devkeys\n");
    empty.close();
    const auto emptied = KelvoServiceProcess::run({"--db", url, "--import", empty.fileName()});
    QCOMPARE(emptied.exitCode, 1);
    QVERIFY2(emptied.err.contains("holds no site"), qPrintable(emptied.err));

    KelvoServiceProcess service;
    QVERIFY(service.start({"--db", url, "--listen", "127.0.0.1:0", "--threads", "2"}, 30000));
    const Guest guest = IssueAndLogonAt(service.port());
    QVERIFY(guest.userId > 0);
    const Answer near = FindNear(service.port(), guest);
    // Neither the bad nor the empty file changed anything.
    QCOMPARE(near.titles, (QStringList{"Beside", "Here"}));
    QVERIFY2(near.body.contains("<description>Tab\there, back\\\\slash</description>"),
             near.body.constData());
    QVERIFY(near.body.contains("<description>Two\nlines</description>"));
    QCOMPARE(service.terminate(), 0);

    KelvoServiceProcess demo;
    QVERIFY(demo.start({"--db", QString::fromUtf8(demoSchema.Url()), "--demo", "--listen",
                        "127.0.0.1:0", "--threads", "2"},
                       30000));
    const Guest visitor = IssueAndLogonAt(demo.port());
    const Answer mill = FindNear(demo.port(), visitor, 34.0365, -81.13267);
    QCOMPARE(mill.returnCode, 0);
    QCOMPARE(mill.titles, QStringList{"Old Mill Crossing"});
    QVERIFY(demo.terminate() >= 0);
}

void tst_PgService::unreachableDatabaseAtStart_data()
{
    QTcpServer closed; // a port nothing listens on once this is gone
    QVERIFY(closed.listen(QHostAddress::LocalHost));
    const QString port = QString::number(closed.serverPort());
    closed.close();

    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("message");
    QTest::newRow("nothing listens")
        << "postgresql://kelvo@127.0.0.1:" + port + "/kelvo"
        << "cannot connect to postgresql://kelvo@127.0.0.1:" + port + "/kelvo";
    QTest::newRow("password kept out of the message")
        << "postgresql://kelvo:sekrit@127.0.0.1:" + port + "/kelvo"
        << "cannot connect to postgresql://kelvo:***@127.0.0.1:" + port + "/kelvo";
    QTest::newRow("password parameter kept out")
        << "postgresql://127.0.0.1:" + port + "/kelvo?password=sekrit&connect_timeout=3"
        << "cannot connect to postgresql://127.0.0.1:" + port +
               "/kelvo?password=***&connect_timeout=3";
    if (!PgTestUrl().isEmpty()) {
        QTest::newRow("no such database")
            << QString::fromUtf8(OtherDatabase(PgTestUrl(), "no_such_database"))
            << "\"no_such_database\" does not exist";
    }
}

void tst_PgService::unreachableDatabaseAtStart()
{
    QFETCH(QString, url);
    QFETCH(QString, message);
    const auto f = KelvoServiceProcess::run({"--db", url, "--listen", "127.0.0.1:0"});
    QCOMPARE(f.exitCode, 1);
    QVERIFY2(f.err.contains(message), qPrintable(f.err));
    QVERIFY(!f.err.contains("sekrit"));
    QVERIFY(f.out.isEmpty());
}

// A database that an older kelvo-service made, with PostGIS, is served as it is, and an import
// into it replaces the sites with a table of plain columns; the extension stays the owner's.
void tst_PgService::olderPostgisDatabaseServes()
{
    REQUIRE_PG();
    if (SqlValue(PgTestUrl(), "SELECT count(*) FROM pg_available_extensions "
                              "WHERE name = 'postgis'") != "1") {
        // scripts/common.sh installs it for this case: a CI run must have it.
        QVERIFY2(!qEnvironmentVariableIsSet("CI"), "PostGIS is not installed");
        QSKIP("PostGIS is not installed (postgresql-15-postgis-3)");
    }
    OwnDatabase db;
    QVERIFY(db.Create(PgTestUrl()));
    QVERIFY(RunSql(db.Url(), PostgisSchemaSql));
    const QString url = QString::fromUtf8(db.Url());

    KelvoServiceProcess service;
    QVERIFY(service.start({"--db", url, "--listen", "127.0.0.1:0", "--threads", "2"}, 30000));
    const Guest guest = IssueAndLogonAt(service.port());
    QVERIFY(guest.userId > 0);
    QCOMPARE(FindNear(service.port(), guest).titles, (QStringList{"Beside", "Here"}));

    QTemporaryDir dir;
    QFile csv(dir.filePath("new.csv"));
    QVERIFY(csv.open(QIODevice::WriteOnly));
    csv.write("id,groupid,latitude,longitude,title,description,imagename,devkeys\n"
              "1,2,10,20,Here,x,,\n"
              "3,2,10,20.001,Across,x,,\n");
    csv.close();
    const auto imported = KelvoServiceProcess::run({"--db", url, "--import", csv.fileName()});
    QVERIFY2(imported.exitCode == 0, qPrintable(imported.err));
    QTRY_COMPARE_WITH_TIMEOUT(FindNear(service.port(), guest).titles,
                              (QStringList{"Across", "Here"}), 20000);
    QCOMPARE(SqlValue(db.Url(), "SELECT count(*) FROM information_schema.columns WHERE "
                                "table_name = 'kelvo_sites' AND column_name = 'position'"),
             QByteArray("0"));
    QCOMPARE(SqlValue(db.Url(), "SELECT count(*) FROM pg_extension WHERE extname = 'postgis'"),
             QByteArray("1"));
    QCOMPARE(service.terminate(), 0);

    // A service started on it afterwards loads the new list from its image.
    KelvoServiceProcess again;
    QVERIFY(again.start({"--db", url, "--listen", "127.0.0.1:0", "--threads", "2"}, 30000));
    QCOMPARE(FindNear(again.port(), guest).titles, (QStringList{"Across", "Here"}));
    QCOMPARE(again.terminate(), 0);
}

QTEST_GUILESS_MAIN(tst_PgService)
#include "tst_pgservice.moc"

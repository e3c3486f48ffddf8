// Guest accounts under attack, over real loopback HTTP on both backends: the limits on new
// guests (per address and per IPv6 /64, held at once, for the whole service and, on PostgreSQL,
// across instances), as the metrics count them; an id taken back from the guest idle the
// longest and its client logging on again; and, on PostgreSQL, a locked accounts table or a
// flood of made-up user ids holding up no server thread.

#include "server/Accounts.h"
#include "server/Storage.h"
#include "tests/server/HttpProbe.h"
#include "tests/server/ServerFixture.h"

#include <QElapsedTimer>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTest>

#include <libpq-fe.h>
#include <pugixml.hpp>

#include <atomic>
#include <future>
#include <thread>

using kelvo::Site;

namespace {

const QByteArray Api = "/KelvoLocationService/location.asmx/";

const std::vector<Site> Sites = [] {
    Site s;
    s.key = 1;
    s.wireId = 1;
    s.groupId = 2;
    s.latitude = 10.0;
    s.longitude = 20.0;
    s.title = "Here";
    return std::vector<Site>{s};
}();

struct Answer
{
    int returnCode = -1;
    QByteArray body;
    Guest guest;
};

Answer Parse(const HttpAnswer& http)
{
    Answer out;
    out.body = http.body;
    pugi::xml_document doc;
    if (!doc.load_buffer(http.body.constData(), http.body.size()))
        return out;
    out.returnCode = doc.select_node("kelvo/@returncode").attribute().as_int(-1);
    out.guest.name = doc.select_node("kelvo/account/id").node().text().get();
    out.guest.password = doc.select_node("kelvo/account/password").node().text().get();
    out.guest.userId = out.guest.name.startsWith("guest") ? out.guest.name.mid(5).toInt() : 0;
    return out;
}

// GetGuestAccount from the loopback address `source`, through a proxy that names the client
// `forwardedFor` when it is given.
Answer IssueFrom(quint16 port, const QByteArray& source, const QByteArray& forwardedFor = {})
{
    QByteArray request = "GET " + Api + "GetGuestAccount?&system=Ulvane! HTTP/1.1\r\n" +
                         "Host: 127.0.0.1\r\nConnection: close\r\n";
    if (!forwardedFor.isEmpty())
        request += "X-Forwarded-For: " + forwardedFor + "\r\n";
    return Parse(SendRawFrom(source, port, request + "\r\n"));
}

int LogOn(quint16 port, const Guest& guest)
{
    return Parse(Get(port, Api + "logon?username=" + Encoded(guest.name) +
                               "&password=" + Encoded(guest.password)))
        .returnCode;
}

QByteArray NearTarget(int userId, const QByteArray& password)
{
    return Api + "FindNear?latitude=10&longitude=20&feet=1000&groupid=2&userid=" +
           QByteArray::number(userId) + "&password=" + Encoded(password);
}

int FindNear(quint16 port, const Guest& guest)
{
    return Parse(Get(port, NearTarget(guest.userId, guest.password))).returnCode;
}

// A counter's value in a scrape; -1 when it is not there.
double Sample(quint16 metricsPort, const QString& series)
{
    const QString text = QString::fromUtf8(Get(metricsPort, "/metrics").body);
    const QRegularExpression line(QStringLiteral("^") + QRegularExpression::escape(series) +
                                      QStringLiteral(" (\\S+)$"),
                                  QRegularExpression::MultilineOption);
    const auto match = line.match(text);
    return match.hasMatch() ? match.captured(1).toDouble() : -1;
}

QString Limited(const char* limit)
{
    return QStringLiteral("kelvo_guest_accounts_rate_limited_total{limit=\"%1\"}")
        .arg(QLatin1String(limit));
}

const QString Refused = QStringLiteral("kelvo_guest_accounts_refused_total");

// The time `f` takes, in milliseconds.
template <typename F> qint64 Timed(F f)
{
    QElapsedTimer timer;
    timer.start();
    f();
    return timer.elapsed();
}

} // namespace

#define FETCH_BACKEND()                                                                            \
    QFETCH(Backend, backend);                                                                      \
    if (backend == Backend::Postgres && PgTestUrl().isEmpty())                                     \
    QSKIP(NoPgMessage)

class tst_GuestAccounts final : public QObject
{
    Q_OBJECT

private slots:
    void totalLimitOverManyAddresses_data() { BackendColumn(); }
    void totalLimitOverManyAddresses();
    void ratePerAddressAndPerNet64_data() { BackendColumn(); }
    void ratePerAddressAndPerNet64();
    void heldAtOncePerNet64_data() { BackendColumn(); }
    void heldAtOncePerNet64();
    void idlestIdTakenBackAndItsClientLogsOnAgain_data() { BackendColumn(); }
    void idlestIdTakenBackAndItsClientLogsOnAgain();
    void lockedAccountsHoldUpNoServerThread();
    void floodOfMadeUpIdsLeavesHealthAlone_data() { BackendColumn(); }
    void floodOfMadeUpIdsLeavesHealthAlone();

private:
    static void BackendColumn()
    {
        QTest::addColumn<Backend>("backend");
        for (const Backend b : {Backend::Sqlite, Backend::Postgres})
            QTest::newRow(BackendName(b)) << b;
    }
};

// Ten addresses, each far under its own limit, meet the whole service's: five at once, then
// one every ten seconds; on PostgreSQL a second instance draws from the same bucket.
void tst_GuestAccounts::totalLimitOverManyAddresses()
{
    FETCH_BACKEND();
    ServerFixture a;
    const auto limit = [](ServerFixture& f) {
        f.Settings().guestRatePerMinute = 20;
        f.Settings().accounts.limits.totalPerMinute = 6;
        f.Settings().accounts.limits.totalBurst = 5;
        f.UseMetrics();
    };
    limit(a);
    QVERIFY(a.Start(Sites, {}, backend));
    QList<int> codes;
    for (int i = 2; i < 12; ++i)
        codes << IssueFrom(a.Port(), "127.0.0." + QByteArray::number(i)).returnCode;
    QCOMPARE(codes, (QList<int>{0, 0, 0, 0, 0, 4, 4, 4, 4, 4}));
    const Answer refused = IssueFrom(a.Port(), "127.0.0.12");
    QVERIFY2(refused.body.contains("for now"), refused.body.constData());
    QCOMPARE(Sample(a.MetricsPort(), Limited("total")), 6.0);
    QCOMPARE(Sample(a.MetricsPort(), Limited("address")), 0.0);
    QCOMPARE(Sample(a.MetricsPort(), Refused), 0.0); // not "every user id in use"
    QCOMPARE(Sample(a.MetricsPort(), QStringLiteral("kelvo_guest_accounts_issued_total")), 5.0);

    a.clock += 10;
    QCOMPARE(IssueFrom(a.Port(), "127.0.0.13").returnCode, 0);
    QCOMPARE(IssueFrom(a.Port(), "127.0.0.14").returnCode, 4);
    if (backend == Backend::Postgres) {
        ServerFixture b;
        limit(b);
        b.clock = a.clock.load();
        QVERIFY(b.StartBeside(a));
        QCOMPARE(IssueFrom(b.Port(), "127.0.0.15").returnCode, 4); // the bucket is the database's
        a.clock += 10;
        b.clock += 10;
        QCOMPARE(IssueFrom(b.Port(), "127.0.0.15").returnCode, 0);
        QCOMPARE(IssueFrom(a.Port(), "127.0.0.16").returnCode, 4);
    }
}

// A client behind a trusted proxy is the address in X-Forwarded-For, port or not; an IPv6
// client is its /64, whichever of its addresses it uses.
void tst_GuestAccounts::ratePerAddressAndPerNet64()
{
    FETCH_BACKEND();
    ServerFixture server;
    server.Settings().guestRatePerMinute = 3;
    server.Settings().trustedProxies = {"127.0.0.1"};
    server.UseMetrics();
    QVERIFY(server.Start(Sites, {}, backend));
    const quint16 port = server.Port();
    const auto through = [port](const QByteArray& client) {
        return IssueFrom(port, "127.0.0.1", client).returnCode;
    };
    QCOMPARE(through("10.0.4.7:5555"), 0);
    QCOMPARE(through("10.0.4.7:5556"), 0);
    QCOMPARE(through("198.51.100.1, 10.0.4.7"), 0);
    QCOMPARE(through("10.0.4.7:5557"), 4);
    QCOMPARE(through("10.0.4.8:5555"), 0); // another client behind the same proxy

    QCOMPARE(through("[2001:db8:1:2::1]:443"), 0);
    QCOMPARE(through("2001:db8:1:2::2"), 0);
    QCOMPARE(through("[2001:db8:1:2:ffff:ffff:ffff:ffff]"), 0);
    QCOMPARE(through("[2001:db8:1:2::3]:443"), 4);
    QCOMPARE(through("2001:db8:1:3::1"), 0); // the next /64

    QCOMPARE(Sample(server.MetricsPort(), Limited("address")), 1.0);
    QCOMPARE(Sample(server.MetricsPort(), Limited("net64")), 1.0);
    QCOMPARE(Sample(server.MetricsPort(), Refused), 0.0);
}

// So many accounts held at once per /64: those issued and not yet expired, and those logged on
// and in use; on PostgreSQL counted over every instance.
void tst_GuestAccounts::heldAtOncePerNet64()
{
    FETCH_BACKEND();
    ServerFixture a;
    const auto limit = [](ServerFixture& f) {
        f.Settings().accounts.limits.heldPerHolder = 2;
        f.Settings().trustedProxies = {"127.0.0.1"};
        f.UseMetrics();
    };
    limit(a);
    QVERIFY(a.Start(Sites, {}, backend));
    const auto from = [](quint16 port, const QByteArray& client) {
        return IssueFrom(port, "127.0.0.1", client);
    };
    const Answer first = from(a.Port(), "2001:db8:5:5::a");
    const Answer second = from(a.Port(), "2001:db8:5:5::b");
    QCOMPARE(first.returnCode, 0);
    QCOMPARE(second.returnCode, 0);
    const Answer third = from(a.Port(), "2001:db8:5:5::c");
    QCOMPARE(third.returnCode, 4);
    QVERIFY2(third.body.contains("in use from this address"), third.body.constData());
    QCOMPARE(from(a.Port(), "2001:db8:5:6::a").returnCode, 0);
    QCOMPARE(Sample(a.MetricsPort(), Limited("held")), 1.0);

    // Never logged on: free again after the pending time; logged on: held while used.
    const std::int64_t pending = kelvo::AccountPolicy().pendingSeconds;
    a.clock += pending + 1;
    const Answer again = from(a.Port(), "2001:db8:5:5::d");
    QCOMPARE(again.returnCode, 0);
    QCOMPARE(LogOn(a.Port(), again.guest), 0);
    const Answer more = from(a.Port(), "2001:db8:5:5::e");
    QCOMPARE(more.returnCode, 0);
    QCOMPARE(LogOn(a.Port(), more.guest), 0);
    a.clock += pending + 1;
    QCOMPARE(FindNear(a.Port(), again.guest), 0);
    QCOMPARE(from(a.Port(), "2001:db8:5:5::f").returnCode, 4);
    if (backend == Backend::Postgres) {
        ServerFixture b;
        limit(b);
        b.clock = a.clock.load();
        QVERIFY(b.StartBeside(a));
        QCOMPARE(from(b.Port(), "2001:db8:5:5::f").returnCode, 4);
        QCOMPARE(from(b.Port(), "2001:db8:5:7::f").returnCode, 0);
    }
}

// Every id held: the guest idle the longest gives its id up once idle the idle time; its client,
// answered "not logged on", gets a new account and logs on again.
void tst_GuestAccounts::idlestIdTakenBackAndItsClientLogsOnAgain()
{
    FETCH_BACKEND();
    ServerFixture server;
    constexpr std::int64_t Idle = 3600;
    server.Settings().accounts.idleSeconds = Idle;
    server.UseMetrics();
    QVERIFY(server.Start(Sites, {}, backend));
    const Guest idle = server.IssueAndLogon();
    QVERIFY(idle.userId > 0);
    const std::int64_t loggedOnAt = server.clock;

    // Every other id held by a guest logged on a little later.
    if (backend == Backend::Postgres) {
        QVERIFY(RunSql(QByteArray::fromStdString(server.DbTarget()),
                       "UPDATE kelvo_accounts SET name = 'guest' || id, salt = '\\x00', hash = "
                       "'\\x00', issued = 0, loggedon = true, lastused = " +
                           QByteArray::number(loggedOnAt + 100) + " WHERE id <> " +
                           QByteArray::number(idle.userId)));
    } else {
        // Saved as an earlier run left them; a restart loads them, all used at the restart,
        // the client's first.
        auto opened = kelvo::OpenStorage(server.DbTarget());
        QVERIFY2(opened, opened.Error().c_str());
        kelvo::LocalAccountStore* store = (*opened)->Accounts().local;
        QVERIFY(store);
        kelvo::AccountRecord record;
        record.loggedOn = true;
        for (int id = 1; id <= kelvo::Accounts::MaxUserId; ++id) {
            if (id == idle.userId)
                continue;
            record.id = id;
            record.name = "guest" + std::to_string(id);
            QVERIFY(store->SaveAccount(record));
        }
        opened->reset();
        QVERIFY(server.Restart());
    }
    QCOMPARE(FindNear(server.Port(), idle), 0);

    server.clock = loggedOnAt + Idle - 1;
    const Answer none = IssueFrom(server.Port(), "127.0.0.2");
    QCOMPARE(none.returnCode, 4);
    QVERIFY2(none.body.contains("every user id is in use"), none.body.constData());
    QCOMPARE(Sample(server.MetricsPort(), Refused), 1.0);
    QCOMPARE(Sample(server.MetricsPort(), Limited("total")), 0.0);

    server.clock = loggedOnAt + Idle;
    const Guest other = server.IssueAndLogon();
    QCOMPARE(other.userId, idle.userId);
    QCOMPARE(FindNear(server.Port(), idle), 2);

    // The client logs on again, with the id of a guest idle long enough by now.
    server.clock = loggedOnAt + Idle + 100;
    const Guest back = server.IssueAndLogon();
    QVERIFY(back.userId > 0);
    QVERIFY(back.userId != idle.userId);
    QCOMPARE(FindNear(server.Port(), back), 0);
    QCOMPARE(FindNear(server.Port(), other), 0);
}

// The accounts table locked by another session: nothing that answers from memory waits (the
// health check, a guest this instance knows), and an id it must look up is answered "internal
// error" within the look-up's bound (two seconds of statement time-out, or of waiting its turn).
void tst_GuestAccounts::lockedAccountsHoldUpNoServerThread()
{
    if (PgTestUrl().isEmpty())
        QSKIP(NoPgMessage);
    ServerFixture server;
    QVERIFY(server.Start(Sites, {}, Backend::Postgres));
    const quint16 port = server.Port();
    const Guest guest = server.IssueAndLogon();
    QVERIFY(guest.userId > 0);
    const Guest stranger{"guest30000", "nobodys", 30000};

    PGconn* lock = PQconnectdb(server.DbTarget().c_str());
    QCOMPARE(PQstatus(lock), CONNECTION_OK);
    PGresult* locked = PQexec(lock, "BEGIN; LOCK TABLE kelvo_accounts IN ACCESS EXCLUSIVE MODE");
    QCOMPARE(PQresultStatus(locked), PGRES_COMMAND_OK);
    PQclear(locked);

    // Two look-ups at once, as many as the server has threads.
    std::vector<std::future<std::pair<int, qint64>>> lookups;
    for (int i = 0; i < 2; ++i)
        lookups.push_back(std::async(std::launch::async, [port, i] {
            int code = -1;
            const qint64 ms = Timed(
                [&] { code = Parse(Get(port, NearTarget(30001 + i, "made-up"))).returnCode; });
            return std::pair(code, ms);
        }));
    QTest::qWait(200);
    int health = 0, near = -1;
    const qint64 healthMs = Timed([&] { health = Get(port, "/health").status; });
    const qint64 nearMs = Timed([&] { near = FindNear(port, guest); });
    int unknown = -1;
    const qint64 unknownMs = Timed([&] { unknown = FindNear(port, stranger); });
    const Answer issued = IssueFrom(port, "127.0.0.2");
    qInfo("locked: /health %lld ms, a known guest's FindNear %lld ms, an unknown id %lld ms",
          healthMs, nearMs, unknownMs);
    QCOMPARE(health, 200);
    QVERIFY2(healthMs < 1000, QByteArray::number(healthMs));
    QCOMPARE(near, 0);
    QVERIFY2(nearMs < 1000, QByteArray::number(nearMs));
    QCOMPARE(unknown, 5);
    QVERIFY2(unknownMs < 5000, QByteArray::number(unknownMs));
    QCOMPARE(issued.returnCode, 5);
    for (auto& lookup : lookups) {
        const auto [code, ms] = lookup.get();
        qInfo("locked: a look-up begun beside another: code %d in %lld ms", code, ms);
        QCOMPARE(code, 5);
        QVERIFY2(ms < 5000, QByteArray::number(ms));
    }

    PQclear(PQexec(lock, "ROLLBACK"));
    PQfinish(lock);
    QCOMPARE(FindNear(port, stranger), 2);
    QCOMPARE(FindNear(port, guest), 0);
    QVERIFY(server.IssueAndLogon().userId > 0);
}

// Made-up user ids from four clients at once, as fast as they are answered: the health check
// keeps being answered, and promptly (loosely bounded; the figures are printed).
void tst_GuestAccounts::floodOfMadeUpIdsLeavesHealthAlone()
{
    FETCH_BACKEND();
    ServerFixture server;
    QVERIFY(server.Start(Sites, {}, backend));
    const quint16 port = server.Port();
    const Guest guest = server.IssueAndLogon();
    QVERIFY(guest.userId > 0);

    std::atomic<bool> stop{false};
    std::atomic<int> sent{0}, unexpected{0};
    std::vector<std::thread> flood;
    for (int t = 0; t < 4; ++t)
        flood.emplace_back([&] {
            while (!stop) {
                const int id = QRandomGenerator::global()->bounded(1, 32768);
                const int code = Parse(Get(port, NearTarget(id, "made-up"))).returnCode;
                unexpected += code != 2 && code != 5;
                ++sent;
            }
        });
    int checks = 0, failed = 0;
    qint64 slowest = 0;
    QElapsedTimer during;
    during.start();
    while (during.elapsed() < 2000) {
        int status = 0;
        slowest = std::max(slowest, Timed([&] { status = Get(port, "/health").status; }));
        failed += status != 200;
        ++checks;
    }
    const qint64 elapsed = during.elapsed();
    stop = true;
    for (std::thread& t : flood)
        t.join();
    qInfo("%s: %d made-up ids in %lld ms; beside them %d health checks (%.0f a second), the "
          "slowest %lld ms",
          BackendName(backend), sent.load(), elapsed, checks,
          checks * 1000.0 / static_cast<double>(elapsed), slowest);
    QCOMPARE(unexpected.load(), 0);
    QCOMPARE(failed, 0);
    QVERIFY2(slowest < 1000, QByteArray::number(slowest));
    QCOMPARE(FindNear(port, guest), 0);
}

QTEST_GUILESS_MAIN(tst_GuestAccounts)
#include "tst_guestaccounts.moc"

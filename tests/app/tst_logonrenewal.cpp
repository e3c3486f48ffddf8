// The main window's ticks mend a guest logon that failed, or that the service no longer knows
// (return code 2): a new guest account at most once a minute of the clock seam, silently,
// and the position asked about again with the new user id. Against the scripted server, and
// against the real kelvo-service started only after the program.

#include "app/Ulvane.h"
#include "service/Globals.h"
#include "service/KelvoService.h"
#include "tests/support/AppFixture.h"
#include "tests/support/KelvoServiceProcess.h"
#include "tests/support/Seams.h"

#include "tests/support/ScriptedHttpServer.h"

#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <optional>

Q_DECLARE_METATYPE(ScriptedAnswer)

namespace {

constexpr double Start = 46000.5; // a day count: 2025-12-09 12:00
constexpr double Second = 1.0 / 86400.0;

const QByteArray GuestPath = fixture::servicePath + "GetGuestAccount";
const QByteArray LogonPath = fixture::servicePath + "logon";
const QByteArray NearPath = fixture::servicePath + "FindNear";

QByteArray guestAnswer(int id)
{
    const QByteArray n = QByteArray::number(id);
    return "<kelvo returncode=\"0\"><account><id>guest" + n + "</id><password>pw" + n +
           "</password></account></kelvo>";
}

QByteArray logonAnswer(int id)
{
    return "<kelvo returncode=\"0\"><user id=\"" + QByteArray::number(id) + "\"/></kelvo>";
}

const QByteArray NotLoggedOn = "<kelvo returncode=\"2\"/>";
const QString NoAccount = QStringLiteral("Unable to get Kelvo guest account info");
const QString NoLogon = QStringLiteral("Unable to logon guest account");

} // namespace

class TestLogonRenewal final : public QObject
{
    Q_OBJECT
    QTemporaryDir m_config;
    ScriptedHttpServer m_server;
    std::optional<fixture::Recorder> m_recorder;

    // One tick of the window's own timer, run now.
    static void tick(Ulvane& w)
    {
        QSignalSpy ticks(&w, &Ulvane::tickFinished);
        w.LocCheckTimer()->start(0);
        QVERIFY(ticks.wait(10000));
        w.LocCheckTimer()->stop();
    }
    static void standAt(float lat, float lon)
    {
        Globals::CurrentLatitude = lat;
        Globals::CurrentLongitude = lon;
        Globals::PositionKnown = -1;
    }
    int count(const QByteArray& path) const { return int(m_server.requestsTo(path).size()); }
    QByteArray siteAnswer() const
    {
        return fixture::locations(fixture::location(11, "34.0366", "-81.1327", "Old Mill",
                                                    "Grain silo", {}, 250, "Chemical"));
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_server.listen());
        fixture::writeSettings(m_config, "[Service]\nOrigin=" + m_server.origin().toLatin1() +
                                             "\n[Alerts]\nNotify=never\n");
    }
    void init()
    {
        Globals::Reset();
        m_recorder.emplace();
        m_server.clearRequests();
    }
    void cleanup() { m_recorder.reset(); }

    void notLoggedOnAnswerBringsOneNewLogon()
    {
        fixture::ScopedClock clock(Start);
        m_server.enqueueAnswer(GuestPath, ScriptedAnswer::xml(guestAnswer(7)));
        m_server.setAnswer(GuestPath, ScriptedAnswer::xml(guestAnswer(8)));
        m_server.enqueueAnswer(LogonPath, ScriptedAnswer::xml(logonAnswer(7)));
        m_server.setAnswer(LogonPath, ScriptedAnswer::xml(logonAnswer(8)));
        // The service has forgotten guest 7 (a restart over another database, say).
        m_server.enqueueAnswer(NearPath, ScriptedAnswer::xml(NotLoggedOn));
        m_server.setAnswer(NearPath, ScriptedAnswer::xml(siteAnswer()));

        Ulvane w(m_recorder->services());
        w.LocCheckTimer()->stop();
        standAt(34.0365f, -81.13267f);
        tick(w);
        QCOMPARE(count(GuestPath), 1);
        QCOMPARE(count(LogonPath), 1);
        QCOMPARE(count(NearPath), 1);
        QVERIFY(m_server.requestsTo(NearPath)[0].query.contains("&userid=7&password=pw7&"));

        clock.set(Start + 30 * Second); // within the minute of the first logon: not yet
        tick(w);
        QCOMPARE(count(GuestPath), 1);
        QCOMPARE(count(NearPath), 1);

        clock.set(Start + 61 * Second);
        tick(w);
        QCOMPARE(count(GuestPath), 2);
        QCOMPARE(count(LogonPath), 2);
        // Asked without the forgotten guest's credentials.
        QVERIFY(!m_server.requestsTo(GuestPath)[1].query.contains("userid"));
        QCOMPARE(m_server.requestsTo(LogonPath)[1].query,
                 QByteArray("username=guest8&password=pw8&system=Ulvane!"));
        // The same position, asked again as the new guest: it warns.
        QCOMPARE(count(NearPath), 2);
        QVERIFY(m_server.requestsTo(NearPath)[1].query.contains("&userid=8&password=pw8&"));
        QCOMPARE(Globals::LogonUserID, int16_t(8));
        QCOMPARE(m_recorder->messages(),
                 QStringList{"WARNING! You are within 250 feet of a Chemical site."});

        for (int minutes = 2; minutes <= 5; ++minutes) { // logged on: nothing more to mend
            clock.set(Start + minutes * 60 * Second);
            tick(w);
        }
        QCOMPARE(count(GuestPath), 2);
        QCOMPARE(count(LogonPath), 2);
        QCOMPARE(count(NearPath), 2);
    }

    void failedLogonIsTriedAgainEachMinuteSilently_data()
    {
        QTest::addColumn<ScriptedAnswer>("refusal");
        QTest::newRow("service down") << ScriptedAnswer::status_(503, "starting");
        QTest::newRow("no guest account free") << ScriptedAnswer::xml("<kelvo returncode=\"4\"/>");
    }
    void failedLogonIsTriedAgainEachMinuteSilently()
    {
        QFETCH(ScriptedAnswer, refusal);
        fixture::ScopedClock clock(Start);
        m_server.setAnswer(GuestPath, refusal);
        m_server.setAnswer(LogonPath, refusal);
        m_server.setAnswer(NearPath, ScriptedAnswer::xml(NotLoggedOn));

        Ulvane w(m_recorder->services());
        w.LocCheckTimer()->stop();
        standAt(34.0365f, -81.13267f);
        tick(w);
        QCOMPARE(m_recorder->messages(), (QStringList{NoAccount, NoLogon}));
        QCOMPARE(count(GuestPath), 1);
        QCOMPARE(count(LogonPath), 1);
        QVERIFY(m_server.requestsTo(NearPath)[0].query.contains("&userid=0&"));

        // A tick every 7 s for over three minutes: a new try at 63, 126 and 189 s, none told.
        for (int k = 1; k <= 27; ++k) {
            clock.set(Start + k * 7 * Second);
            tick(w);
        }
        QCOMPARE(count(GuestPath), 1 + 3);
        QCOMPARE(count(LogonPath), 1); // without an account there is nothing to log on with
        QCOMPARE(count(NearPath), 1);
        QCOMPARE(m_recorder->messages(), (QStringList{NoAccount, NoLogon}));

        // A clock set back an hour does not hold the next try off for an hour.
        const double setBack = Start + (189 - 3600) * Second;
        clock.set(setBack);
        tick(w);
        QCOMPARE(count(GuestPath), 5);

        // The service comes back: within the minute the client is a guest and asks again.
        m_server.setAnswer(GuestPath, ScriptedAnswer::xml(guestAnswer(9)));
        m_server.setAnswer(LogonPath, ScriptedAnswer::xml(logonAnswer(9)));
        m_server.setAnswer(NearPath, ScriptedAnswer::xml(fixture::noLocations));
        clock.set(setBack + 59 * Second);
        tick(w);
        QCOMPARE(count(GuestPath), 5);
        clock.set(setBack + 61 * Second);
        tick(w);
        QCOMPARE(count(GuestPath), 6);
        QCOMPARE(count(LogonPath), 2);
        QCOMPARE(count(NearPath), 2);
        QVERIFY(m_server.requestsTo(NearPath)[1].query.contains("&userid=9&password=pw9&"));
        QCOMPARE(m_recorder->messages(), (QStringList{NoAccount, NoLogon}));
    }

    void serviceStartedAfterTheProgram()
    {
        fixture::ScopedClock clock(Start);
        const quint16 port = ScriptedHttpServer::closedPort();
        QVERIFY(port != 0);
        Ulvane w(m_recorder->services());
        w.LocCheckTimer()->stop();
        Globals::ServiceBaseURL =
            Globals::ServiceBaseURLFor("http://127.0.0.1:" + QString::number(port));
        standAt(34.0365f, -81.13267f); // beside the first demo site
        tick(w);
        QCOMPARE(m_recorder->messages(), (QStringList{NoAccount, NoLogon}));
        QCOMPARE(Globals::LogonUserID, int16_t(0));

        QTemporaryDir dir;
        KelvoServiceProcess service;
        QVERIFY(service.start({"--listen", "127.0.0.1:" + QString::number(port), "--db",
                               dir.filePath("demo.sqlite"), "--demo"}));
        clock.set(Start + 45 * Second);
        tick(w);
        QCOMPARE(Globals::LogonUserID, int16_t(0)); // not yet a minute

        clock.set(Start + 61 * Second);
        tick(w);
        QVERIFY(Globals::LogonUserID >= 1);
        // The service found the site for the new guest: the warning, and no further logon box.
        QCOMPARE(m_recorder->messages(),
                 (QStringList{NoAccount, NoLogon,
                              "WARNING! You are within 250 feet of a Level crossing site."}));
        QCOMPARE(service.terminate(), 0);
    }
};

QTEST_MAIN(TestLogonRenewal)
#include "tst_logonrenewal.moc"

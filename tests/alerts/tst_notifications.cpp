// The desktop notification of an alert, received by a real dunst on a private session bus: the
// text the box shows, as plain text whatever the service sent; when it is sent (Alerts/Notify);
// and that no bus, a bus without the service or a bus that never answers holds nothing up.

#include "alerts/DesktopNotifier.h"
#include "service/Globals.h"
#include "tests/alerts/AlertsFixture.h"
#include "tests/support/NotificationDaemon.h"

#include <QIcon>
#include <QLocalServer>
#include <QLocalSocket>
#include <QPixmap>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <optional>

using ulvane::alerts::DesktopNotifier;

namespace {

// A bus socket in front of the real one that lets each connection wait before it passes the
// bytes through both ways: a bus that is slow to take a client.
class LateBus final : public QObject
{
public:
    // The real socket's path is cut out of the bus address: "unix:path=/tmp/bus,guid=1" gives
    // "/tmp/bus,guid=1" after the first cut and "/tmp/bus" after the second.
    LateBus(const QString& path, const QString& busAddress, int delayMs)
        : m_upstreamPath(busAddress.section(QLatin1String("unix:path="), 1).section(',', 0, 0)),
          m_delayMs(delayMs)
    {
        m_server.listen(path);
        connect(&m_server, &QLocalServer::newConnection, this, [this] {
            // Takes every waiting connection and gives each its own delay. With this object as the
            // timer's context, a delay still running when the bus is destroyed never calls pass().
            while (QLocalSocket* client = m_server.nextPendingConnection())
                QTimer::singleShot(m_delayMs, this, [this, client] { pass(client); });
        });
    }
    QString address() const { return QStringLiteral("unix:path=") + m_server.fullServerName(); }

private:
    // Joins one delayed client to the real bus. The upstream socket is the client's child, so both
    // go together.
    void pass(QLocalSocket* client)
    {
        auto* upstream = new QLocalSocket(client);
        upstream->connectToServer(m_upstreamPath);
        if (!upstream->waitForConnected(5000))
            return;
        const auto pipe = [](QLocalSocket* from, QLocalSocket* to) {
            // The receiving socket is the connection's context: once it is destroyed, nothing is
            // written to it any more.
            connect(from, &QLocalSocket::readyRead, to, [from, to] { to->write(from->readAll()); });
        };
        pipe(client, upstream);
        pipe(upstream, client);
        // Must follow the two pipes: readyRead has already fired for these bytes and won't fire
        // for them again, so without this line the client's opening words would never reach the
        // bus and its handshake would hang.
        upstream->write(client->readAll()); // what the client said while it waited
    }

    QLocalServer m_server;
    QString m_upstreamPath;
    int m_delayMs;
};

} // namespace

// All cases share one dunst and one service, both started in initTestCase(), while init() gives
// each case a fresh recorder and an empty list of notices. An alert leaves two traces: the box's
// text in the recorder, at once, and the notification in dunst, some time later. Checks on the box
// therefore compare directly, while checks on dunst poll or wait. Cases about the bus itself talk
// to DesktopNotifier without a window and read its finished signal, which carries the
// notification's id, 0 on failure, and then an error text.
class TestNotifications final : public QObject
{
    Q_OBJECT
    fixture::AlertingService m_service;
    std::optional<fixture::Recorder> m_recorder; // one per case
    NotificationDaemon m_daemon;
    QTemporaryDir m_runtime;

    // Sets the address for the whole process, so it stays in force until the next call; init()
    // puts the daemon's bus back before each case.
    void useBus(const QString& address)
    {
        qputenv("DBUS_SESSION_BUS_ADDRESS", address.toLocal8Bit());
    }

private slots:
    void initTestCase()
    {
        // Checked before anything is started: a skip in initTestCase() skips all cases, so none
        // fails merely because a program isn't installed.
        const QString missing = NotificationDaemon::missingPrograms();
        if (!missing.isEmpty())
            QSKIP(qPrintable("needs " + missing + " (installed by the test command)"));
        // No way around the bus each case names: a runtime folder without a bus socket.
        QVERIFY(m_runtime.isValid());
        // Owner-only access, which is what the XDG rules ask of a runtime folder.
        QFile::setPermissions(m_runtime.path(),
                              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        qputenv("XDG_RUNTIME_DIR", m_runtime.path().toLocal8Bit());
        QVERIFY(m_service.start());
        QVERIFY(m_daemon.start());
    }
    // Cases share the daemon, so its bus is chosen again and its notices are emptied here;
    // otherwise the counts in one case would depend on the case before.
    void init()
    {
        Globals::Reset();
        m_recorder.emplace();
        useBus(m_daemon.busAddress());
        m_daemon.takeNotices(); // whatever an earlier case left
    }
    // Runs after the case has returned, so a window local to the case is gone before the recorder
    // whose services it was given.
    void cleanup() { m_recorder.reset(); }

    void notificationShowsTheWarningAsPlainText_data()
    {
        QTest::addColumn<QByteArray>("devkeys"); // as the service's XML carries it
        QTest::addColumn<QString>("warning");
        QTest::addColumn<QString>("body"); // what the notification shows under the summary

        QTest::newRow("kind of site")
            << QByteArray("Level crossing")
            << "WARNING! You are within 400 feet of a Level "
               "crossing site."
            << "WARNING! You are within 400 feet of a Level crossing site.";
        // Without a kind the sentence changes its article as well: "an Ondari ..." instead of "a
        // ...".
        QTest::newRow("no kind")
            << QByteArray()
            << "WARNING! You are within 400 feet of an Ondari Weapons of Mass Destruction site."
            << "WARNING! You are within 400 feet of an Ondari Weapons of Mass Destruction site.";
        // The XML is decoded exactly once: "&amp;lt;b&amp;gt;" is not involved here, but the last
        // "&amp;amp;" becomes "&amp;" and must stay so in both the box and the notification. A
        // second decoding would show a bare "&".
        QTest::newRow("markup")
            << QByteArray("&lt;b&gt;Bold&lt;/b&gt; &amp; &lt;i&gt;co&lt;/i&gt; &amp;amp;")
            << "WARNING! You are within 400 feet of a <b>Bold</b> & <i>co</i> &amp; site."
            << "WARNING! You are within 400 feet of a <b>Bold</b> & <i>co</i> &amp; site.";
        QTest::newRow("right to left")
            << QByteArray("\xd7\x9e\xd7\xa2\xd7\x91\xd7\xa8 \xd7\x97\xd7\xa6\xd7\x99\xd7\x94")
            << QString::fromUtf8("WARNING! You are within 400 feet of a מעבר חציה site.")
            << QString::fromUtf8("WARNING! You are within 400 feet of a מעבר חציה site.");
        // The only row where the two texts differ: the box keeps the bell character, while the
        // notification shows U+FFFD in its place. The line break and the tab pass through both.
        QTest::newRow("control characters")
            << QByteArray("Bell&#x7;Line&#xA;Tab&#x9;")
            << QString::fromUtf8("WARNING! You are within 400 feet of a Bell\aLine\nTab\t site.")
            << QString::fromUtf8("WARNING! You are within 400 feet of a Bell\uFFFDLine\nTab\t "
                                 "site.");
    }
    void notificationShowsTheWarningAsPlainText()
    {
        QFETCH(QByteArray, devkeys);
        QFETCH(QString, warning);
        QFETCH(QString, body);
        m_service.settings("[Alerts]\nNotify=always\n");
        // The 400 given here is the distance that appears in the warning as "400 feet".
        m_service.answerSite(21, 400, devkeys);
        Ulvane w(m_recorder->services());
        fixture::alertAt(w);
        // The box's text is compared first, so a wrong warning is told apart from a right one that
        // was spoilt on its way to dunst.
        QCOMPARE(m_recorder->messages(), QStringList{warning});

        QTRY_COMPARE_WITH_TIMEOUT(m_daemon.displayedCount(), 1, 10000);
        const auto notices = m_daemon.takeNotices();
        QCOMPARE(notices.size(), 1);
        QCOMPARE(notices[0].appName, QStringLiteral("Ulvane"));
        QCOMPARE(notices[0].summary, QStringLiteral("Ulvane"));
        // dunst lays out "<b>summary</b>\nbody" as markup; what it shows is the plain text.
        QCOMPARE(NotificationDaemon::shownText(notices[0].message),
                 QStringLiteral("Ulvane\n") + body);
        // dunst's figure is in microseconds: 30 s is 30,000,000.
        QCOMPARE(notices[0].timeout, 30 * 1000 * 1000); // Alerts/NotifySeconds's default
    }

    void staysForTheSecondsTheSettingSays_data()
    {
        // Goes straight after the Notify line in the same section, so an empty value leaves
        // NotifySeconds unset.
        QTest::addColumn<QByteArray>("setting");
        QTest::addColumn<qint64>("timeoutUs"); // as dunst keeps it; 0: until closed
        QTest::newRow("not set") << QByteArray() << qint64(30'000'000);
        QTest::newRow("5") << QByteArray("NotifySeconds=5\n") << qint64(5'000'000);
        QTest::newRow("0: until closed") << QByteArray("NotifySeconds=0\n") << qint64(0);
        // A day is 86,400,000,000 microseconds, more than 32 bits hold, which is why the column is
        // qint64.
        QTest::newRow("a day") << QByteArray("NotifySeconds=86400\n") << qint64(86'400'000'000);
        QTest::newRow("negative") << QByteArray("NotifySeconds=-5\n") << qint64(30'000'000);
        // Too large for a 32-bit number of seconds. Like the negative value and the word below, it
        // gives the default 30 s and is not cut to some largest value.
        QTest::newRow("too many") << QByteArray("NotifySeconds=99999999999\n")
                                  << qint64(30'000'000);
        QTest::newRow("not a number") << QByteArray("NotifySeconds=soon\n") << qint64(30'000'000);
    }
    void staysForTheSecondsTheSettingSays()
    {
        QFETCH(QByteArray, setting);
        QFETCH(qint64, timeoutUs);
        m_service.settings("[Alerts]\nNotify=always\n" + setting);
        m_service.answerSite(28, 300, "Chemical");
        Ulvane w(m_recorder->services());
        fixture::alertAt(w);
        QTRY_COMPARE_WITH_TIMEOUT(m_daemon.displayedCount(), 1, 10000);
        const auto notices = m_daemon.takeNotices();
        QCOMPARE(notices.size(), 1);
        QCOMPARE(notices[0].timeout, timeoutUs);
    }

    // Gone by itself once its time is up, and the next alert's takes the place of the last.
    void expiresAndIsReplacedByTheNext()
    {
        // One second is short enough to see the notification come and go within the waits below.
        m_service.settings("[Alerts]\nNotify=always\nNotifySeconds=1\n");
        Ulvane w(m_recorder->services());
        m_service.answerSite(29, 300, "Chemical");
        fixture::alertAt(w, 34.0365f);
        QTRY_COMPARE_WITH_TIMEOUT(m_daemon.displayedCount(), 1, 10000);
        // Nothing is taken from or closed in dunst between the two waits, so only the expiry can
        // bring the count back to 0.
        QTRY_COMPARE_WITH_TIMEOUT(m_daemon.displayedCount(), 0, 10000);

        // Without NotifySeconds the default of 30 s applies, so the single notification counted
        // below isn't explained by the second one running out.
        m_service.settings("[Alerts]\nNotify=always\n");
        m_service.answerSite(30, 200, "Blind curve");
        fixture::alertAt(w, 34.0364f);
        QTRY_COMPARE_WITH_TIMEOUT(m_daemon.displayedCount(), 1, 10000);
        m_service.answerSite(31, 100, "Level crossing");
        fixture::alertAt(w, 34.0363f);
        // A fixed wait, because the count is already 1 from the second alert: polling for 1 would
        // succeed before the third had arrived.
        QTest::qWait(700); // the third reaches dunst, which puts it in the second's place
        QCOMPARE(m_daemon.displayedCount(), 1);
        const auto notices = m_daemon.takeNotices();
        QVERIFY(!notices.isEmpty());
        // Only the last notice is checked, since the list may hold the earlier ones too.
        QVERIFY2(notices.last().body.contains(QLatin1String("Level crossing")),
                 qPrintable(notices.last().body));
    }

    void notificationIsCriticalWithTheProgramsIcon()
    {
        m_service.settings("[Alerts]\nNotify=always\n");
        m_service.answerSite(27, 300, "Chemical");
        // The monitor has to listen before the alert is raised, or it would miss the call.
        QVERIFY(m_daemon.startMonitor());
        Ulvane w(m_recorder->services());
        // Larger than what is sent: this 64 by 64 icon is expected on the bus as 48 by 48.
        QPixmap icon(64, 64);
        icon.fill(Qt::red);
        w.setWindowIcon(QIcon(icon));
        fixture::alertAt(w);
        QTRY_COMPARE_WITH_TIMEOUT(m_daemon.displayedCount(), 1, 10000);
        // The monitor's output is awaited separately, as it can lag behind what dunst already
        // displays.
        QTRY_VERIFY_WITH_TIMEOUT(m_daemon.monitored().contains(QLatin1String("member=Notify")),
                                 5000);
        // dbus-monitor prints the call's arguments one a line: the hints' dictionary holds the
        // urgency as a byte and the icon as (width, height, row stride, alpha, bits,
        // channels, data).
        const QString call = m_daemon.monitored().simplified();
        // Urgency 2 is "critical" in the desktop notification specification. The call's line
        // breaks and indents were reduced to single spaces above, so a pattern may span several
        // printed lines.
        QVERIFY2(call.contains(QLatin1String("string \"urgency\" variant byte 2")),
                 qPrintable(call.left(3000)));
        // The row stride follows from the size: 48 pixels of 4 channels at 8 bits each make 192
        // bytes.
        QVERIFY2(call.contains(QLatin1String("string \"image-data\" variant struct { int32 48 "
                                             "int32 48 int32 192 boolean true int32 8 int32 4")),
                 qPrintable(call.left(3000)));
        // The call's first four arguments in order: program name, id to replace, icon name and
        // summary. The id is 0 because this window has sent no notification before.
        QVERIFY2(call.contains(QLatin1String("string \"Ulvane\" uint32 0 string "
                                             "\"org.ulvane.Ulvane\" string \"Ulvane\"")),
                 qPrintable(call.left(3000)));
        m_daemon.takeNotices();
    }

    void sentWhenTheSettingSays_data()
    {
        QTest::addColumn<QByteArray>("setting");
        QTest::addColumn<bool>("windowActive");
        QTest::addColumn<bool>("sent");
        // An empty setting must behave as "auto", which sends only when the window isn't the
        // active one.
        QTest::newRow("auto, window active") << QByteArray("") << true << false;
        QTest::newRow("auto, window in the background") << QByteArray("") << false << true;
        QTest::newRow("auto written out, window in the background")
            << QByteArray("Notify=auto\n") << false << true;
        QTest::newRow("always, window active") << QByteArray("Notify=always\n") << true << true;
        QTest::newRow("never, window in the background")
            << QByteArray("Notify=never\n") << false << false;
        // Written with a capital on purpose: the value is matched whatever its case.
        QTest::newRow("never, window active") << QByteArray("Notify=Never\n") << true << false;
    }
    void sentWhenTheSettingSays()
    {
        QFETCH(QByteArray, setting);
        QFETCH(bool, windowActive);
        QFETCH(bool, sent);
        m_service.settings("[Alerts]\n" + setting);
        m_service.answerSite(22, 250, "Chemical");
        Ulvane w(m_recorder->services());
        // A second window of the same program takes the focus in the background rows, so "auto"
        // has to look at the Ulvane window itself and not at whether the program is active.
        QWidget other;
        w.show();
        other.show();
        QWidget* active = windowActive ? static_cast<QWidget*>(&w) : &other;
        active->activateWindow();
        // The window system activates a window in its own time; an alert raised earlier could be
        // judged by the wrong state.
        QVERIFY(QTest::qWaitForWindowActive(active));
        QCOMPARE(w.isActiveWindow(), windowActive);

        fixture::alertAt(w);
        // The box comes in every row: the setting governs the notification alone.
        QCOMPARE(m_recorder->messages().size(), 1);
        if (sent) {
            QTRY_COMPARE_WITH_TIMEOUT(m_daemon.displayedCount(), 1, 10000);
        } else {
            // A sent notification reaches dunst well within this; nothing may come.
            QTest::qWait(700);
            // Polling for 0 would pass at once, before a wrongly sent notification could arrive,
            // hence the fixed wait first.
            QCOMPARE(m_daemon.displayedCount(), 0);
        }
        QCOMPARE(m_daemon.takeNotices().size(), sent ? 1 : 0);
    }

    void eachNotificationReplacesThePrevious()
    {
        DesktopNotifier notifier(m_daemon.busAddress());
        // Each entry of the spy is one finished signal: [0] is the id, [1] the error text.
        QSignalSpy outcome(&notifier, &DesktopNotifier::finished);
        notifier.Notify(QStringLiteral("First warning"));
        // The first id must be back before the second call, which can only name the notification
        // to replace once it knows that id.
        QTRY_COMPARE_WITH_TIMEOUT(outcome.size(), 1, 10000);
        notifier.Notify(QStringLiteral("Second warning"));
        QTRY_COMPARE_WITH_TIMEOUT(outcome.size(), 2, 10000);
        QVERIFY(outcome[0][0].toUInt() != 0);
        // A server that replaces a notification returns the same id, so equal ids, together with a
        // count of 1, show that no second one was opened.
        QCOMPARE(outcome[1][0].toUInt(), outcome[0][0].toUInt());
        QCOMPARE(m_daemon.displayedCount(), 1);
        const auto notices = m_daemon.takeNotices();
        QCOMPARE(notices.size(), 1);
        QCOMPARE(notices[0].body, QStringLiteral("Second warning"));
    }

    void warningTooLateIsDropped()
    {
        QTemporaryDir dir;
        // The 1500 ms delay is longer than the 1 s a call is given, so the first warning is out of
        // date by the time the bus takes the client.
        LateBus late(dir.filePath(QStringLiteral("late")), m_daemon.busAddress(), 1500);
        DesktopNotifier notifier(late.address());
        QSignalSpy outcome(&notifier, &DesktopNotifier::finished);
        notifier.Notify(QStringLiteral("Too late"));
        QTRY_COMPARE_WITH_TIMEOUT(outcome.size(), 1, 10000);
        QCOMPARE(outcome[0][0].toUInt(), 0u);
        // The reason is checked as well as the id, since a plain connection error would also give
        // 0.
        QVERIFY2(outcome[0][1].toString().contains(QLatin1String("dropped")),
                 qPrintable(outcome[0][1].toString()));
        // Connected now: the next one goes through at once.
        notifier.Notify(QStringLiteral("In time"));
        QTRY_COMPARE_WITH_TIMEOUT(outcome.size(), 2, 10000);
        QVERIFY2(outcome[1][0].toUInt() != 0, qPrintable(outcome[1][1].toString()));
        const auto notices = m_daemon.takeNotices();
        // One notice for two calls: the late warning never reached dunst, not even after the
        // connection was made.
        QCOMPARE(notices.size(), 1);
        QCOMPARE(notices[0].body, QStringLiteral("In time"));
    }

    void noWorkingBusHoldsNothingUp_data()
    {
        QTest::addColumn<QString>("bus");
        // A null name matches none of the branches in the case below, so the address stays empty.
        QTest::newRow("no bus") << QString();
        QTest::newRow("bus address leading nowhere") << QStringLiteral("nowhere");
        QTest::newRow("bus without the service") << QStringLiteral("no-service");
        QTest::newRow("bus that never answers") << QStringLiteral("silent");
    }
    void noWorkingBusHoldsNothingUp()
    {
        QFETCH(QString, bus);
        QTemporaryDir dir;
        NotificationDaemon bare;
        QLocalServer silent; // takes connections and never says a word
        QString address;
        if (bus == QLatin1String("nowhere")) {
            address = "unix:path=" + dir.filePath("no-socket");
        } else if (bus == QLatin1String("no-service")) {
            // Started with false, the daemon gives a bus on which no notification service answers.
            QVERIFY(bare.start(false));
            address = bare.busAddress();
        } else if (bus == QLatin1String("silent")) {
            QVERIFY(silent.listen(dir.filePath("silent")));
            // The socket accepts at the system's level, so the client connects and then waits for
            // a reply that doesn't come.
            address = "unix:path=" + silent.fullServerName();
        }

        DesktopNotifier notifier(address);
        QSignalSpy outcome(&notifier, &DesktopNotifier::finished);
        notifier.Notify(QStringLiteral("WARNING!"));
        if (bus.isEmpty()) {
            // Without an address, finished is emitted inside Notify itself, before any event loop
            // runs. The spy must therefore be connected before the call.
            QCOMPARE(outcome.size(), 1); // nothing to try
        } else {
            QCOMPARE(outcome.size(), 0); // Notify returned before the bus was reached
            if (bus == QLatin1String("silent")) {
                // Shows that the client really got through to the silent socket; otherwise the
                // missing outcome below would prove nothing.
                QTRY_VERIFY_WITH_TIMEOUT(silent.hasPendingConnections(), 5000);
                QTest::qWait(1500); // past the call's 1 s: still no outcome, nothing stuck here
                QCOMPARE(outcome.size(), 0);
            } else {
                QTRY_COMPARE_WITH_TIMEOUT(outcome.size(), 1, 10000);
            }
        }
        // The silent row has no outcome yet and skips this; the others must give id 0 and a reason
        // that isn't empty.
        if (!outcome.isEmpty()) {
            QCOMPARE(outcome[0][0].toUInt(), 0u);
            QVERIFY(!outcome[0][1].toString().isEmpty());
        }

        // Through the main window: the box comes, and a second alert's too.
        useBus(address);
        // "always" makes the window try the broken bus whichever window is active.
        m_service.settings("[Alerts]\nNotify=always\n");
        Ulvane w(m_recorder->services());
        m_service.answerSite(25, 300, "Chemical");
        fixture::alertAt(w, 34.0365f);
        // The second alert comes right after the first, with no wait between them, so a first
        // notification still pending must not hold up the second box.
        m_service.answerSite(26, 200, "Blind curve");
        fixture::alertAt(w, 34.0364f);
        QCOMPARE(m_recorder->messages().size(), 2);
    }
};

QTEST_MAIN(TestNotifications)
#include "tst_notifications.moc"

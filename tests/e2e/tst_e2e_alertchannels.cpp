// The real program passing a site, with every alert channel real: kelvo-service with its demo
// sites, gps-sim standing by Old Mill Crossing, the program under a virtual X display with dunst
// on a private session bus. The alert ends in the box, the notification and the history entry;
// the program killed while its box is up keeps that entry once written, and a restarted one adds
// to it.

#include "alerts/AlertHistory.h"
#include "tests/e2e/E2eProcess.h"
#include "tests/support/KelvoServiceProcess.h"
#include "tests/support/NotificationDaemon.h"
#include "tests/support/ScriptedHttpServer.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

class TestE2eAlertChannels final : public QObject
{
    Q_OBJECT
    QTemporaryDir m_dir;
    NotificationDaemon m_daemon;
    KelvoServiceProcess m_service;
    e2e::Child m_sim;
    QProcessEnvironment m_env;
    QString m_xdotool;

    QString xdotool(const QStringList& args, int timeoutMs = 20000)
    {
        QProcess p;
        p.setProcessEnvironment(m_env);
        p.start(m_xdotool, args);
        p.waitForFinished(timeoutMs);
        return QString::fromLocal8Bit(p.readAllStandardOutput()).trimmed().section('\n', 0, 0);
    }

    // Starts the program, ticks "Enable read from GPS Device" and waits for the warning box.
    bool runToTheBox(e2e::Child& program)
    {
        if (!program.start(e2e::binary("ulvane"), {}, m_env))
            return false;
        const QString window =
            xdotool({"search", "--sync", "--onlyvisible", "--name", "^Ulvane!$"});
        if (window.isEmpty()) {
            qWarning("the main window did not appear");
            return false;
        }
        // The check box sits at 328,304 in the frame, which sits at 8,0 in the window.
        xdotool({"mousemove", "--window", window, "345", "316", "click", "1"});
        // The box's caption is "Ulvane"; the main window's is "Ulvane!".
        if (xdotool({"search", "--sync", "--onlyvisible", "--name", "^Ulvane$"}, 30000).isEmpty()) {
            qWarning("no warning box: %s", program.process().readAllStandardError().constData());
            return false;
        }
        return true;
    }

    QList<ulvane::alerts::AlertEntry> history()
    {
        ulvane::alerts::AlertHistory h(m_dir.filePath("data/Ulvane/history.sqlite"));
        const auto entries = h.Entries();
        const QString notice = h.TakeNotice();
        if (!notice.isEmpty())
            qWarning("%s", qPrintable(notice));
        return entries.value_or(QList<ulvane::alerts::AlertEntry>{});
    }

private slots:
    void initTestCase()
    {
        m_xdotool = QStandardPaths::findExecutable(QStringLiteral("xdotool"));
        const QString missing = NotificationDaemon::missingPrograms();
        if (!missing.isEmpty() || m_xdotool.isEmpty())
            QSKIP("needs Xvfb, xdotool, dbus-daemon and dunst (installed by the test command)");
        QVERIFY(m_dir.isValid());
        QVERIFY(m_daemon.start());
        const QString listen = QStringLiteral("127.0.0.1:%1").arg(ScriptedHttpServer::closedPort());
        QVERIFY(m_service.start(
            {"--listen", listen, "--db", m_dir.filePath("sites.sqlite"), "--demo"}));

        const QString link = m_dir.filePath("gps");
        // About 250 feet south of the demo's Old Mill Crossing.
        QVERIFY(m_sim.start(e2e::binary("gps-sim"), {"--at", "34.0365,-81.13267", "--link", link}));
        QVERIFY(!m_sim.waitForLine("/dev/").isEmpty());

        QDir(m_dir.path()).mkpath("config/Ulvane");
        QFile ini(m_dir.filePath("config/Ulvane/Ulvane.ini"));
        QVERIFY(ini.open(QIODevice::WriteOnly));
        // Without a window manager the main window's focus follows the pointer, so "auto" would
        // depend on where the click left it.
        ini.write("[Service]\nOrigin=" + m_service.origin().toLatin1() +
                  "\n[Serial]\nCOM1=" + link.toLocal8Bit() + "\n[Alerts]\nNotify=always\n");
        ini.close();

        m_env = QProcessEnvironment::systemEnvironment();
        m_env.insert("DISPLAY", m_daemon.display());
        m_env.insert("QT_QPA_PLATFORM", "xcb");
        m_env.insert("XDG_CONFIG_HOME", m_dir.filePath("config"));
        m_env.insert("XDG_DATA_HOME", m_dir.filePath("data"));
        m_env.insert("XDG_RUNTIME_DIR", m_dir.path());
        m_env.insert("DBUS_SESSION_BUS_ADDRESS", m_daemon.busAddress());
    }

    void alertEndsInBoxNotificationAndHistory()
    {
        e2e::Child program;
        QVERIFY(runToTheBox(program));

        QTRY_COMPARE_WITH_TIMEOUT(m_daemon.displayedCount(), 1, 10000);
        const auto notices = m_daemon.takeNotices();
        QCOMPARE(notices.size(), 1);
        QCOMPARE(notices[0].summary, QStringLiteral("Ulvane"));
        QVERIFY2(notices[0].body.startsWith("WARNING! You are within "),
                 qPrintable(notices[0].body));
        QVERIFY2(notices[0].body.endsWith(" feet of a Level crossing site."),
                 qPrintable(notices[0].body));

        // Written beside the box within moments; killed outright while its box is up, the
        // program keeps it.
        QTRY_COMPARE_WITH_TIMEOUT(history().size(), 1, 5000);
        program.process().kill();
        QVERIFY(program.process().waitForFinished(5000));
        auto entries = history();
        QCOMPARE(entries.size(), 1);
        QCOMPARE(entries[0].title, QStringLiteral("Old Mill Crossing"));
        QCOMPARE(entries[0].kind, QStringLiteral("Level crossing"));
        QVERIFY(entries[0].distanceFeet > 0 && entries[0].distanceFeet < 400);
        QVERIFY(qAbs(entries[0].siteLatitude - 34.0366f) < 0.001f);
        QVERIFY(qAbs(entries[0].latitude - 34.0365f) < 0.001f);
        QVERIFY(qAbs(entries[0].longitude + 81.13267f) < 0.001f);
        QVERIFY(notices[0].body.contains(QString::number(entries[0].distanceFeet)));
        QVERIFY(entries[0].utcTime.endsWith('Z'));

        // Started again: the same history, kept and added to.
        e2e::Child again;
        QVERIFY(runToTheBox(again));
        QTRY_COMPARE_WITH_TIMEOUT(history().size(), 2, 5000);
        again.process().kill();
        QVERIFY(again.process().waitForFinished(5000));
        entries = history();
        QCOMPARE(entries.size(), 2);
        QCOMPARE(entries[1].title, QStringLiteral("Old Mill Crossing"));
        QVERIFY(entries[0].id > entries[1].id);
        QCOMPARE(QDir(m_dir.filePath("data/Ulvane")).entryList(QDir::Files),
                 QStringList{"history.sqlite"}); // nothing set aside, no journal left
    }
};

QTEST_GUILESS_MAIN(TestE2eAlertChannels)
#include "tst_e2e_alertchannels.moc"

// The real program reading a real gpsd: gps-sim plays a receiver near a demo site, a gpsd of
// this test's own reads gps-sim's pseudo-terminal, COM1 maps to that gpsd, and the real
// kelvo-service serves the demo sites. Under a virtual X display a click on "Enable read from
// GPS Device" must end in the warning box for that site.

#include "tests/e2e/E2eProcess.h"
#include "tests/support/GpsdProcess.h"
#include "tests/support/KelvoServiceProcess.h"
#include "tests/support/ScriptedHttpServer.h"

#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

class TestE2eGpsd final : public QObject
{
    Q_OBJECT

    static QString run(const QString& program, const QStringList& args,
                       const QProcessEnvironment& env)
    {
        QProcess p;
        p.setProcessEnvironment(env);
        p.start(program, args);
        p.waitForFinished(20000);
        return QString::fromLocal8Bit(p.readAllStandardOutput()).trimmed();
    }

private slots:
    void gpsdFixNearASiteEndsInItsWarning()
    {
        REQUIRE_GPSD();
        const QString xvfb = QStandardPaths::findExecutable(QStringLiteral("Xvfb"));
        const QString xdotool = QStandardPaths::findExecutable(QStringLiteral("xdotool"));
        if (xvfb.isEmpty() || xdotool.isEmpty())
            QSKIP("needs Xvfb and xdotool (installed by the test command)");

        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        KelvoServiceProcess service;
        QVERIFY(service.start({"--listen",
                               QStringLiteral("127.0.0.1:%1").arg(ScriptedHttpServer::closedPort()),
                               "--db", dir.filePath("sites.sqlite"), "--demo", "--access-log"}));

        // About 150 feet from the demo's Cedar Hollow Bend (45.48465, -122.860236), far from the
        // built-in position, so only a position that came through gpsd can warn about it.
        e2e::Child sim;
        QVERIFY(sim.start(e2e::binary("gps-sim"),
                          {"--at", "45.48480,-122.86030", "--rate", "0.5", "--talker", "GN"}));
        const QString device = sim.waitForLine("/dev/");
        QVERIFY(!device.isEmpty());
        GpsdProcess gpsd;
        QVERIFY(gpsd.start({device}));

        QDir(dir.path()).mkpath("config/Ulvane");
        QFile ini(dir.filePath("config/Ulvane/Ulvane.ini"));
        QVERIFY(ini.open(QIODevice::WriteOnly));
        ini.write("[Service]\nOrigin=" + service.origin().toLatin1() +
                  "\n[Serial]\nCOM1=" + gpsd.mapping().toLatin1() + "\n");
        ini.close();

        e2e::Child display;
        QVERIFY(display.start(
            xvfb, {"-displayfd", "1", "-screen", "0", "800x600x24", "-nolisten", "tcp"}));
        QVERIFY(display.process().waitForReadyRead(15000));
        const QString displayName =
            ":" + QString::fromLatin1(display.process().readLine()).trimmed();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("DISPLAY", displayName);
        env.insert("QT_QPA_PLATFORM", "xcb");
        env.insert("XDG_CONFIG_HOME", dir.filePath("config"));
        env.insert("XDG_RUNTIME_DIR", dir.path());
        e2e::Child program;
        QVERIFY(program.start(e2e::binary("ulvane"), {}, env));
        const QString window =
            run(xdotool, {"search", "--sync", "--onlyvisible", "--name", "^Ulvane!$"}, env)
                .section('\n', 0, 0);
        QVERIFY2(!window.isEmpty(), "the main window did not appear");

        // The check box sits at 328,304 in the frame, which sits at 8,0 in the window.
        run(xdotool, {"mousemove", "--window", window, "345", "316", "click", "1"}, env);

        // The warning box ("Ulvane", beside the main window "Ulvane!").
        QString box;
        QElapsedTimer waited;
        waited.start();
        while (box.isEmpty() && waited.elapsed() < 20000) {
            QTest::qWait(200);
            box = run(xdotool, {"search", "--onlyvisible", "--name", "^Ulvane$"}, env);
        }
        QVERIFY2(!box.isEmpty(), "no warning box");
        QCOMPARE(program.process().state(), QProcess::Running);

        // What the program asked: the position gpsd reported, and that site in the answer.
        service.process().terminate();
        QVERIFY(service.process().waitForFinished(10000));
        const QString log = QString::fromLocal8Bit(service.process().readAllStandardError());
        const QRegularExpression findNear(
            QStringLiteral("FindNear\\?latitude=45\\.4848&longitude=-122\\.8603&"));
        QVERIFY2(findNear.match(log).hasMatch(), qPrintable(log.right(2000)));
        QVERIFY2(!log.contains(QLatin1String("latitude=34.0365")), qPrintable(log.right(2000)));
    }
};

QTEST_GUILESS_MAIN(TestE2eGpsd)
#include "tst_e2e_gpsd.moc"

// The real program, driven as a user would drive it: under a virtual X display, a click on
// "Enable read from GPS Device", with gps-sim as the receiver. What it shows travels on to the
// location service, which this test plays, so the positions it sends show what it decoded.

#include "tests/e2e/E2eProcess.h"
#include "tests/support/ScriptedHttpServer.h"

#include <QFile>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>

class TestE2eGps final : public QObject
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
    void programFollowsTheReceiver()
    {
        const QString xvfb = QStandardPaths::findExecutable(QStringLiteral("Xvfb"));
        const QString xdotool = QStandardPaths::findExecutable(QStringLiteral("xdotool"));
        if (xvfb.isEmpty() || xdotool.isEmpty())
            QSKIP("needs Xvfb and xdotool (installed by the test command)");

        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        ScriptedHttpServer service;
        QVERIFY(service.listen());
        const QByteArray base = "/KelvoLocationService/location.asmx/";
        service.setAnswer(
            base + "GetGuestAccount",
            ScriptedAnswer::xml(
                "<kelvo "
                "returncode=\"0\"><account><id>g</id><password>p</password></account></kelvo>"));
        service.setAnswer(base + "logon",
                          ScriptedAnswer::xml("<kelvo returncode=\"0\"><user id=\"3\"/></kelvo>"));
        service.setAnswer(base + "FindNear",
                          ScriptedAnswer::xml("<kelvo returncode=\"0\"><locations/></kelvo>"));

        // A receiver that walks north along a short route.
        QFile route(dir.filePath("route.txt"));
        QVERIFY(route.open(QIODevice::WriteOnly));
        for (int i = 0; i < 9; ++i)
            route.write(QByteArray::number(45.1 + i * 0.001, 'f', 3) + ",-122.5\n");
        route.close();
        const QString link = dir.filePath("gps");
        e2e::Child sim;
        QVERIFY(sim.start(e2e::binary("gps-sim"),
                          {"--route", route.fileName(), "--link", link, "--rate", "0.7"}));
        QVERIFY(!sim.waitForLine("/dev/").isEmpty());

        QDir(dir.path()).mkpath("config/Ulvane");
        QFile ini(dir.filePath("config/Ulvane/Ulvane.ini"));
        QVERIFY(ini.open(QIODevice::WriteOnly));
        ini.write("[Service]\nOrigin=" + service.origin().toLatin1() +
                  "\n[Serial]\nCOM1=" + link.toLocal8Bit() + "\n");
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
        // Nothing is read before the box is ticked.
        QTest::qWait(1500);
        QVERIFY(service.requestsTo("/FindNear").isEmpty());

        // The check box sits at 328,304 in the frame, which sits at 8,0 in the window.
        run(xdotool, {"mousemove", "--window", window, "345", "316", "click", "1"}, env);

        QSet<QString> latitudes;
        const QRegularExpression lat(QStringLiteral("latitude=([-0-9.]+)"));
        QElapsedTimer waited;
        waited.start();
        while (waited.elapsed() < 20000 && !([&] {
                   for (const auto& r : service.requestsTo("/FindNear"))
                       latitudes.insert(lat.match(QString::fromLatin1(r.query)).captured(1));
                   return latitudes.size() >= 2;
               }()))
            QTest::qWait(100);
        for (const QString& l : latitudes)
            QVERIFY2(l.toDouble() >= 45.1 && l.toDouble() <= 45.1081, qPrintable(l));
        QVERIFY2(latitudes.size() >= 2, "the program did not send the receiver's positions");
        QCOMPARE(program.process().state(), QProcess::Running);
    }
};

QTEST_GUILESS_MAIN(TestE2eGps)
#include "tst_e2e_gps.moc"

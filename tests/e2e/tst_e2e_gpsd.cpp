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

private slots:
    void gpsdFixNearASiteEndsInItsWarning()
    {
        REQUIRE_GPSD();
        if (!e2e::Desktop::available())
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

        e2e::Desktop desktop;
        QVERIFY2(desktop.start(dir.path(), "[Service]\nOrigin=" + service.origin().toLatin1() +
                                               "\n[Serial]\nCOM1=" + gpsd.mapping().toLatin1() +
                                               "\n"),
                 "the main window did not appear");
        desktop.clickGps();
        // The warning box ("Ulvane", beside the main window "Ulvane!").
        QVERIFY2(desktop.waitForWindow(QStringLiteral("Ulvane"), 20000), "no warning box");
        QCOMPARE(desktop.program().state(), QProcess::Running);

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

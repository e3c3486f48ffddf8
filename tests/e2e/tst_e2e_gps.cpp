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

private slots:
    void programFollowsTheReceiver()
    {
        if (!e2e::Desktop::available())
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

        e2e::Desktop desktop;
        QVERIFY2(desktop.start(dir.path(), "[Service]\nOrigin=" + service.origin().toLatin1() +
                                               "\n[Serial]\nCOM1=" + link.toLocal8Bit() + "\n"),
                 "the main window did not appear");
        // Nothing is read before the box is ticked.
        QTest::qWait(1500);
        QVERIFY(service.requestsTo("/FindNear").isEmpty());

        desktop.clickGps();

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
        QCOMPARE(desktop.program().state(), QProcess::Running);
    }
};

QTEST_GUILESS_MAIN(TestE2eGps)
#include "tst_e2e_gps.moc"

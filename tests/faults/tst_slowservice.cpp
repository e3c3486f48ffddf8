// A slow location service against the client's real time-out: an answer that comes after
// 25 s of silence is still an answer (the time-out is 30 s without progress). The other side,
// no answer within the time-out being a failed call, is shown with a short time-out in
// tst_windowfaults and tst_xmldocument.

#include "service/Globals.h"
#include "service/KelvoService.h"
#include "service/XmlDocument.h"

#include "tests/support/ScriptedHttpServer.h"
#include "tests/support/Seams.h"

#include <QTest>
#include <QTimer>

class TestSlowService final : public QObject
{
    Q_OBJECT
    ScriptedHttpServer m_server;
    fixture::ScopedMessages m_messages; // none is expected

private slots:
    void initTestCase()
    {
        QVERIFY(m_server.listen());
        m_messages.onMessage = [](const QString& text) {
            QFAIL(qPrintable("unexpected message: " + text));
        };
        Globals::ServiceBaseURL = Globals::ServiceBaseURLFor(m_server.origin());
        Globals::LogonDone = -1;
        Globals::LogonUserID = 7;
        Globals::GuestPassword = QStringLiteral("pw7");
    }

    void answerAfter25SecondsArrives()
    {
        XmlDocument::resetLoadLimits();
        QCOMPARE(XmlDocument::loadTimeoutMs(), 30000);
        ScriptedAnswer slow = ScriptedAnswer::xml(
            "<kelvo returncode=\"0\"><locations><location><id>5</id><latitude>34.0366</latitude>"
            "<longitude>-81.1327</longitude><description>D</description><title>Slow but "
            "sure</title>"
            "<imagename></imagename><distance>250</distance><devkeys>Kind</devkeys></location>"
            "</locations></kelvo>");
        slow.delayMs = 25000;
        m_server.setAnswer("/KelvoLocationService/location.asmx/FindNear", slow);

        // The wait is spent in an event loop: other timers (painting, for one) keep running.
        int beats = 0;
        QTimer heartbeat;
        connect(&heartbeat, &QTimer::timeout, this, [&beats] { ++beats; });
        heartbeat.start(1000);

        const KelvoRecord site = Globals::FindNearLocation(34.0365f, -81.13267f);
        QVERIFY(site);
        QCOMPARE(site->Title(), QStringLiteral("Slow but sure"));
        QCOMPARE(site->Distance(), int16_t(250));
        QVERIFY(beats > 0);
        QCOMPARE(m_server.requestsTo("/FindNear").size(), 1);
    }
};

QTEST_MAIN(TestSlowService)
#include "tst_slowservice.moc"

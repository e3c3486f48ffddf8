// The main window while what it talks to misbehaves: the location service stopped, hanging,
// answering late, a byte now and then, with HTTP 500, garbage, by halves or without end; the
// picture server likewise; the receiver unplugged and plugged back. Each fault must stay
// silent, leave the window ticking, and be forgotten as soon as the peer behaves again.

#include "app/Ulvane.h"
#include "gps/KelvoLocation.h"
#include "gps/modCOMM.h"
#include "service/Globals.h"
#include "service/KelvoService.h"
#include "service/XmlDocument.h"
#include "tests/support/AppFixture.h"
#include "windows/KelvoImage.h"

#include "tests/support/PtyPair.h"
#include "tests/support/ScriptedHttpServer.h"

#include <QBuffer>
#include <QCheckBox>
#include <QImage>
#include <QLabel>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTest>
#include <QTimer>

#include <optional>

namespace {

const QByteArray NearPath = fixture::servicePath + "FindNear";
constexpr int FastTickMs = 50; // any interval but the first 200 ms is kept from tick to tick

ScriptedAnswer faultAnswer(const QByteArray& mode, const QByteArray& goodBody)
{
    ScriptedAnswer a = ScriptedAnswer::xml(goodBody);
    if (mode == "hang") {
        a.hang = true;
    } else if (mode == "late") {
        a.delayMs = 1500;
    } else if (mode == "trickle") {
        a.trickleMs = 100; // never long without a byte, yet never done
    } else if (mode == "500") {
        a.status = 500;
    } else if (mode == "garbage") {
        a.body = QByteArray("\x00\xff\xfe<kelvo returncode=\"0\"\x01", 24).repeated(40);
    } else if (mode == "midway") {
        a.closeMidway = true;
    } else if (mode == "midway unsized") {
        a.closeMidway = true;
        a.omitLength = true;
    } else if (mode == "50 MB") {
        a.body = goodBody.left(goodBody.size() - 8) + QByteArray(50 << 20, ' ') + "</kelvo>";
    } else if (mode == "50 MB unsized") {
        a.body = goodBody.left(goodBody.size() - 8) + QByteArray(50 << 20, ' ') + "</kelvo>";
        a.omitLength = true;
    }
    return a;
}

} // namespace

class TestWindowFaults final : public QObject
{
    Q_OBJECT
    QTemporaryDir m_config;
    ScriptedHttpServer m_server;
    std::optional<fixture::Recorder> m_recorder; // one per case
    PtyPair m_receiver;
    QString m_com1;

    QLabel* label(Ulvane& w, const char* name)
    {
        return w.findChild<QLabel*>(QString::fromLatin1(name));
    }
    QByteArray site(int id, const QByteArray& title, const QByteArray& picture = {})
    {
        const QByteArray url =
            picture.isEmpty() ? QByteArray() : m_server.origin().toLatin1() + picture;
        return fixture::locations(
            fixture::location(id, "34.0366", "-81.1327", title, "D", url, 250, "Kind"));
    }
    static void moveTo(float lat, float lon)
    {
        Globals::CurrentLatitude = lat;
        Globals::CurrentLongitude = lon;
        Globals::PositionKnown = -1;
    }
    // A window ticking fast, logged on while the service still answered.
    static void startTicking(Ulvane& w)
    {
        w.LocCheckTimer()->setInterval(FastTickMs);
        Globals::EnsureLogon();
        QCOMPARE(Globals::LogonUserID, int16_t(7));
    }
    static bool ticksGoOn(Ulvane& w, QSignalSpy& ticks)
    {
        const qsizetype seen = ticks.count();
        return QTest::qWaitFor([&] { return ticks.count() >= seen + 3; }, 10000) &&
               w.LocCheckTimer()->isActive();
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_server.listen());
        m_com1 = m_config.filePath(QStringLiteral("com1"));
        fixture::writeSettings(m_config, "[Service]\nOrigin=" + m_server.origin().toLatin1() +
                                             "\n[Serial]\nCOM1=" + m_com1.toLatin1() + "\n");
        m_server.setAnswer(fixture::servicePath + "GetGuestAccount",
                           ScriptedAnswer::xml(fixture::guestAccount));
        m_server.setAnswer(fixture::servicePath + "logon", ScriptedAnswer::xml(fixture::logonOk));
        m_server.setAnswer("/pictures/good.png", fixture::pngAnswer(40, 30, Qt::darkCyan));
    }
    void init()
    {
        Globals::Reset();
        KelvoLocation::ResetGpsReader();
        modCOMM::CommReset();
        XmlDocument::resetLoadLimits();
        m_recorder.emplace();
        m_server.clearRequests();
        m_server.setAnswer(NearPath, ScriptedAnswer::xml(fixture::noLocations));
    }
    void cleanup()
    {
        m_recorder.reset();
        XmlDocument::resetLoadLimits();
        m_server.dropConnections();
        m_receiver.closeMaster();
        m_receiver.unlink();
        KelvoLocation::ResetGpsReader();
        modCOMM::CommReset();
    }

    void serviceFaultIsSilentAndPasses_data()
    {
        QTest::addColumn<QByteArray>("mode");
        QTest::newRow("service stopped") << QByteArray("stopped");
        QTest::newRow("never answers") << QByteArray("hang");
        QTest::newRow("answers after the time-out") << QByteArray("late");
        QTest::newRow("a byte now and then, past the deadline") << QByteArray("trickle");
        QTest::newRow("HTTP 500 with a good body") << QByteArray("500");
        QTest::newRow("binary garbage") << QByteArray("garbage");
        QTest::newRow("closes mid-answer") << QByteArray("midway");
        QTest::newRow("closes mid-answer, no length") << QByteArray("midway unsized");
        QTest::newRow("50 MB answer") << QByteArray("50 MB");
        QTest::newRow("50 MB answer, no length") << QByteArray("50 MB unsized");
    }
    void serviceFaultIsSilentAndPasses()
    {
        QFETCH(QByteArray, mode);
        Ulvane w(m_recorder->services());
        startTicking(w);
        QSignalSpy ticks(&w, &Ulvane::tickFinished);
        const QString serviceUrl = Globals::ServiceBaseURL;

        // Short time-outs for the rows that wait for one; the 50 MB rows meet the real cap.
        if (mode == "hang" || mode == "late" || mode == "trickle")
            XmlDocument::setLoadLimits(400, XmlDocument::loadMaxBytes());
        if (mode == "trickle")
            XmlDocument::setLoadDeadline(1000);
        if (mode == "stopped")
            Globals::ServiceBaseURL = Globals::ServiceBaseURLFor(
                QStringLiteral("http://127.0.0.1:%1").arg(ScriptedHttpServer::closedPort()));
        else
            m_server.setAnswer(NearPath, faultAnswer(mode, site(31, "Late or broken")));

        moveTo(34.0365f, -81.13267f);
        QTRY_VERIFY_WITH_TIMEOUT(w.LastCheckedLatitude() == Globals::CurrentLatitude, 10000);
        QVERIFY(ticksGoOn(w, ticks));
        QCOMPARE(m_recorder->events, QStringList{});
        QCOMPARE(label(w, "txtTitle")->text(), QString());
        // Never retried by the program; Qt itself may send an idempotent GET once more when the
        // kept-alive connection it went out on closes before the answer is complete.
        const qsizetype sent = m_server.requestsTo("/FindNear").size();
        QVERIFY2(mode == "stopped" ? sent == 0 : sent == 1 || sent == 2,
                 qPrintable(QString::number(sent)));

        // The service is back: the next changed position alerts with the fresh answer only.
        Globals::ServiceBaseURL = serviceUrl;
        m_server.setAnswer(NearPath, ScriptedAnswer::xml(site(32, "Fresh")));
        moveTo(34.0366f, -81.13267f);
        QTRY_COMPARE_WITH_TIMEOUT(m_recorder->messages().size(), 1, 10000);
        QCOMPARE(label(w, "txtTitle")->text(), QStringLiteral("Fresh"));
        QVERIFY(ticksGoOn(w, ticks));
        QCOMPARE(m_recorder->messages().size(), 1);
        QCOMPARE(Globals::AlertedLocations->Count(), 1);
    }

    void pictureFaultKeepsTheWindowGoing_data()
    {
        QTest::addColumn<QByteArray>("mode");
        QTest::newRow("never answers") << QByteArray("hang");
        QTest::newRow("a byte now and then, past the deadline") << QByteArray("trickle");
        QTest::newRow("HTTP 500 with a picture") << QByteArray("500");
        QTest::newRow("garbage") << QByteArray("garbage");
        QTest::newRow("closes mid-answer") << QByteArray("midway");
        QTest::newRow("50 MB body") << QByteArray("50 MB");
        QTest::newRow("50 MB body, no length") << QByteArray("50 MB unsized");
    }
    void pictureFaultKeepsTheWindowGoing()
    {
        QFETCH(QByteArray, mode);
        ScriptedAnswer bad = faultAnswer(mode, fixture::pngAnswer(60, 60, Qt::darkCyan).body);
        bad.contentType = "image/png";
        if (mode.startsWith("50 MB"))
            bad.body = fixture::pngAnswer(60, 60, Qt::darkCyan).body +
                       QByteArray(50 << 20, '\0'); // a picture, then far too much
        m_server.setAnswer("/pictures/bad.png", bad);
        m_server.setAnswer(NearPath, ScriptedAnswer::xml(site(41, "First", "/pictures/bad.png")));

        Ulvane w(m_recorder->services());
        startTicking(w);
        if (mode == "hang" || mode == "trickle")
            w.thePicture()->setTransferTimeout(400);
        if (mode == "trickle")
            w.thePicture()->setDeadline(1000);
        QSignalSpy ticks(&w, &Ulvane::tickFinished);
        QSignalSpy done(w.thePicture(), &KelvoImage::downloadFinished);
        QLabel* xx = w.thePicture()->findChild<QLabel*>(QStringLiteral("xx"));
        QVERIFY(xx);
        const qint64 before = xx->pixmap().cacheKey();

        moveTo(34.0365f, -81.13267f);
        QTRY_COMPARE_WITH_TIMEOUT(done.count(), 1, 15000);
        QCOMPARE(done.at(0).at(0).toBool(), false);
        QCOMPARE(xx->pixmap().cacheKey(), before);
        QCOMPARE(m_recorder->messages().size(), 1);
        QVERIFY(ticksGoOn(w, ticks));

        // The next site's picture comes through.
        m_server.setAnswer(NearPath, ScriptedAnswer::xml(site(42, "Second", "/pictures/good.png")));
        moveTo(34.0366f, -81.13267f);
        QTRY_COMPARE_WITH_TIMEOUT(done.count(), 2, 10000);
        QCOMPARE(done.at(1).at(0).toBool(), true);
        QCOMPARE(xx->pixmap().size(), QSize(40, 30));
        QCOMPARE(label(w, "txtTitle")->text(), QStringLiteral("Second"));
    }

    // The window ticking with the GPS on while its receiver goes away and comes back.
    void receiverUnpluggedAndPluggedBack()
    {
        QVERIFY2(m_receiver.open(), qPrintable(m_receiver.errorString()));
        QVERIFY(m_receiver.linkAt(m_com1));
        Ulvane w(m_recorder->services());
        w.LocCheckTimer()->setInterval(FastTickMs);
        w.findChild<QCheckBox*>(QStringLiteral("ckGPS"))->setChecked(true);
        QSignalSpy ticks(&w, &Ulvane::tickFinished);
        QLabel* shown = label(w, "txtCurLocation");
        // The reader flushes the line when it opens the port, so the fix is sent until it shows.
        const auto follows = [&](const QByteArray& fix, const QString& text) {
            return QTest::qWaitFor(
                [&] {
                    if (m_receiver.isOpen())
                        m_receiver.write(fix, 200);
                    return shown->text() == text;
                },
                10000);
        };

        QVERIFY(follows("$GPGLL,4529.079,N,12251.708,W,172330.895,A\r\n",
                        QStringLiteral("Latitude: 45.48465, Longitude: -122.8618")));

        // Unplugged: the device and its name go away (the name must not lead to a pseudo-terminal
        // that another test opens under the same number meanwhile). Nothing is decoded while it
        // is away, so each tick shows 0, 0 (never the built-in position, where a site could
        // warn while the user is elsewhere), and the reader keeps trying.
        const qsizetype queriesBefore = m_server.requestsTo("/FindNear").size();
        m_receiver.closeMaster();
        m_receiver.unlink();
        QTRY_COMPARE_WITH_TIMEOUT(shown->text(), QStringLiteral("Latitude: 0, Longitude: 0"),
                                  10000);
        QVERIFY(ticksGoOn(w, ticks));
        QCOMPARE(shown->text(), QStringLiteral("Latitude: 0, Longitude: 0"));
        QVERIFY(!modCOMM::CommIsOpen(1));
        for (const auto& r : m_server.requestsTo("/FindNear").mid(queriesBefore))
            QVERIFY2(r.query.startsWith("latitude=0&longitude=0&"), r.query.constData());

        QVERIFY(m_receiver.open());
        QVERIFY(m_receiver.linkAt(m_com1));
        QVERIFY(follows("$GPGLL,3400,S,8100,E,000000,A\r\n",
                        QStringLiteral("Latitude: -34, Longitude: 81")));
        QVERIFY(modCOMM::CommIsOpen(1));
        QTRY_VERIFY_WITH_TIMEOUT(!m_server.requestsTo("/FindNear").isEmpty() &&
                                     m_server.requestsTo("/FindNear")
                                         .last()
                                         .query.startsWith("latitude=-34&longitude=81&"),
                                 10000);
        QCOMPARE(m_recorder->events, QStringList{});
    }
};

QTEST_MAIN(TestWindowFaults)
#include "tst_windowfaults.moc"

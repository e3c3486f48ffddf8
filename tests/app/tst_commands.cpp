/*
 * Clicks the main window's buttons and runs its check timer against a scripted HTTP server, then
 * looks at what reached the browser, the message boxes, the server and the Globals. The server and
 * the settings file are made once for the run, while the Globals, the recorder and the URL catcher
 * are renewed before each case. Every case stops the check timer as soon as its window exists, so
 * a check happens just where the case asks for one. A case that opens a second window sets up an
 * OnModal object before the click, to act on that window while the click is still being handled.
 */
#include "app/Ulvane.h"
#include "service/Globals.h"
#include "service/KelvoService.h"
#include "tests/support/AppFixture.h"
#include "tests/support/ModalBox.h"
#include "tests/support/Seams.h"

#include "gps/KelvoLocation.h"
#include "gps/modCOMM.h"
#include "tests/support/PtyPair.h"
#include "tests/support/ScriptedHttpServer.h"

#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QUrl>

#include <memory>
#include <optional>

class TestCommands final : public QObject
{
    Q_OBJECT
    QTemporaryDir m_config;
    // Shared by the whole run, so the record of requests carries over between cases; a case that
    // counts them clears the record first.
    ScriptedHttpServer m_server;
    std::optional<fixture::Recorder> m_recorder;          // one per case
    std::unique_ptr<fixture::ScopedUrlCatcher> m_catcher; // what goes to the browser

private slots:
    void initTestCase()
    {
        // The server has to listen before the settings are written, because they carry its origin.
        QVERIFY(m_server.listen());
        // The two COM names stand for paths in the temporary directory, where
        // setupMovesTheReaderToTheChosenPort links its pseudo-terminals. The map has an origin of
        // its own, so a map address built from the service's origin would show up in getMap.
        fixture::writeSettings(m_config, "[Service]\nOrigin=" + m_server.origin().toLatin1() +
                                             "\n[Map]\nOrigin=http://maps.example.test:8080/\n"
                                             "[Serial]\nCOM1=" +
                                             m_config.filePath("com1").toLatin1() + "\nCOM2=" +
                                             m_config.filePath("com2").toLatin1() + "\n");
        m_server.setAnswer(fixture::servicePath + "GetGuestAccount",
                           ScriptedAnswer::xml(fixture::guestAccount));
        m_server.setAnswer(fixture::servicePath + "logon", ScriptedAnswer::xml(fixture::logonOk));
        // Two places, in this order: simulateApplied picks the second by its row.
        m_server.setAnswer(
            fixture::servicePath + "GetLocationsByGroup",
            ScriptedAnswer::xml(fixture::locations(
                fixture::location(1, "34.0366", "-81.1327", "Old Mill", "d", "") +
                fixture::location(2, "45.48465", "-122.8618", "Ridge Depot", "d", ""))));
        // With nothing near, a check gets its answer without any place to warn of.
        m_server.setAnswer(fixture::servicePath + "FindNear",
                           ScriptedAnswer::xml(fixture::noLocations));
    }
    void init()
    {
        // The Globals outlive a window, so a position or a simulated place left by one case would
        // otherwise reach the next.
        Globals::Reset();
        m_recorder.emplace();
        m_catcher = std::make_unique<fixture::ScopedUrlCatcher>(QStringLiteral("http"));
    }
    void cleanup()
    {
        m_catcher.reset();
        m_recorder.reset();
    }

    void about()
    {
        Ulvane w(m_recorder->services());
        w.LocCheckTimer()->stop();
        QTest::mouseClick(w.findChild<QPushButton*>("pbAbout"), Qt::LeftButton);
        // The page address is built on the service origin from the settings, not on the map's.
        QCOMPARE(m_catcher->urls, QList<QUrl>{QUrl(m_server.origin() + "/menu/Ulvane.aspx")});
    }

    void getMap()
    {
        Ulvane w(m_recorder->services());
        w.LocCheckTimer()->stop();
        Globals::CurrentLatitude = 34.03651f;
        Globals::CurrentLongitude = -81.13267f;
        QTest::mouseClick(w.findChild<QPushButton*>("pbGetMap"), Qt::LeftButton);
        QCOMPARE(m_catcher->urls.size(), 1);
        // Both floats must reach the query as short decimal text; the extra digits of a float
        // widened to double would fail this comparison.
        QCOMPARE(m_catcher->urls[0].toString(QUrl::FullyEncoded),
                 QStringLiteral("http://maps.example.test:8080/maps/map.adp"
                                "?latlongtype=decimal&latitude=34.03651&longitude=-81.13267"));
        QVERIFY(m_recorder->events.isEmpty());
    }

    // Latitude 0 alone decides the refusal: the last row has a longitude of 12.5 and a position
    // marked as known, and still gets the message instead of a map.
    void getMapWithoutLatitude_data()
    {
        QTest::addColumn<float>("longitude");
        QTest::addColumn<int>("known");
        QTest::newRow("nothing set") << 0.0f << 0;
        QTest::newRow("a tick without a fix") << 0.0f << -1;
        QTest::newRow("latitude 0, any longitude") << 12.5f << -1;
    }
    void getMapWithoutLatitude()
    {
        QFETCH(float, longitude);
        QFETCH(int, known);
        Ulvane w(m_recorder->services());
        w.LocCheckTimer()->stop();
        Globals::CurrentLatitude = 0.0f;
        Globals::CurrentLongitude = longitude;
        Globals::PositionKnown = int16_t(known);
        QTest::mouseClick(w.findChild<QPushButton*>("pbGetMap"), Qt::LeftButton);
        QVERIFY(m_catcher->urls.isEmpty());
        QCOMPARE(
            m_recorder->messages(),
            QStringList{"Sorry, your current location isn't known, so a map can't be displayed"});
    }

    // The click switches the GPS box off even though the list is then cancelled; position, label
    // and the list of alerted places stay as they were.
    void simulateCancelled()
    {
        Ulvane w(m_recorder->services());
        w.LocCheckTimer()->stop();
        auto* ck = w.findChild<QCheckBox*>("ckGPS");
        ck->setChecked(true);
        const auto alerted = Globals::AlertedLocations;
        fixture::OnModal<> user([](QWidget* list) { fixture::press(list, "pbCancel"); });
        QTest::mouseClick(w.findChild<QPushButton*>("pbSimulate"), Qt::LeftButton);
        QVERIFY(!ck->isChecked());
        QCOMPARE(Globals::PositionKnown, int16_t(0));
        QCOMPARE(Globals::CurrentLatitude, 0.0f);
        QCOMPARE(w.findChild<QLabel*>("txtCurLocation")->text(), QStringLiteral("N/A"));
        QCOMPARE(Globals::AlertedLocations, alerted);
        QVERIFY(!Globals::SimulatedLocation);
    }

    void simulateApplied()
    {
        Ulvane w(m_recorder->services());
        w.LocCheckTimer()->stop();
        auto earlier = std::make_shared<KelvoData>();
        Globals::AlertedLocations->Add(earlier);
        const auto oldList = Globals::AlertedLocations;
        fixture::OnModal<> user([](QWidget* list) {
            auto* lb = list->findChild<QListWidget*>("lbLocations");
            QVERIFY(lb);
            lb->setCurrentRow(1);
            fixture::press(list, "pbUse");
        });
        QTest::mouseClick(w.findChild<QPushButton*>("pbSimulate"), Qt::LeftButton);
        QVERIFY(Globals::SimulatedLocation);
        // The same entry counted two ways: row 1 of the list widget starts from 0, Item(2) starts
        // from 1.
        QCOMPARE(Globals::SimulatedLocation, Globals::LocationList->Item(2));
        QCOMPARE(Globals::CurrentLatitude, 45.48465f);
        // The longitude is moved by 0.00001 in double and then narrowed. Floats of this size lie
        // about 0.0000076 apart, so the result is the next float towards zero, and comparing with
        // plain -122.8618f would fail. The label still reads -122.8618.
        QCOMPARE(Globals::CurrentLongitude, float(double(-122.8618f) + 0.00001));
        QCOMPARE(Globals::PositionKnown, int16_t(-1));
        QCOMPARE(w.findChild<QLabel*>("txtCurLocation")->text(),
                 QStringLiteral("Latitude: 45.48465, Longitude: -122.8618"));
        // Applying a place puts another, empty list in force, so the entry added above no longer
        // counts as alerted.
        QVERIFY(Globals::AlertedLocations != oldList);
        QCOMPARE(Globals::AlertedLocations->Count(), 0);
        QCOMPARE(w.LastCheckedLatitude(), 0.0f); // the last position sent is left alone

        // The next check sends the simulated position.
        m_server.clearRequests();
        w.ProximityCheck();
        QCOMPARE(m_server.requestsTo("/FindNear").size(), 1);
    }

    // The list window's load waits for a slow service: the check timer falls due meanwhile,
    // yet its FindNear goes out only once the list has come, for the position of then.
    void ticksWaitForAStalledListLoad()
    {
        // One place here against two in the standing answer, so a count of 1 further down also
        // shows that it was the delayed answer that was loaded.
        ScriptedAnswer slowList = ScriptedAnswer::xml(
            fixture::locations(fixture::location(1, "34.0366", "-81.1327", "Old Mill", "d", "")));
        slowList.delayMs = 1500;
        m_server.enqueueAnswer(fixture::servicePath + "GetLocationsByGroup", slowList);
        Ulvane w(m_recorder->services());
        w.LocCheckTimer()->stop();
        // Logging on beforehand keeps that exchange out of the click, which then has the slow list
        // to wait for.
        Globals::EnsureLogon();
        m_server.clearRequests();
        QList<bool> listHadComeAtFindNear;
        connect(&m_server, &ScriptedHttpServer::requestReceived, this,
                [&](const RecordedRequest& r) {
                    if (r.path.endsWith("/FindNear"))
                        listHadComeAtFindNear
                            << (Globals::LocationList && Globals::LocationList->Count() == 1);
                });
        // The list window stays open until a FindNear has been seen, which shows that checks go on
        // behind it once the load is over.
        fixture::OnModal<> user([&](QWidget* list) {
            QTRY_VERIFY_WITH_TIMEOUT(!listHadComeAtFindNear.isEmpty(), 5000);
            list->close();
        });
        Globals::CurrentLatitude = 34.0365f; // a new position, not yet checked
        Globals::CurrentLongitude = -81.13267f;
        Globals::PositionKnown = -1;
        // Due after 50 ms, long before the list's 1500 ms are up.
        w.LocCheckTimer()->start(50);
        QTest::mouseClick(w.findChild<QPushButton*>("pbSimulate"), Qt::LeftButton);
        // The handler refers to a local of this case while the server lives on, so it must be
        // disconnected before the case ends.
        disconnect(&m_server, &ScriptedHttpServer::requestReceived, this, nullptr);

        QCOMPARE(listHadComeAtFindNear, QList<bool>{true}); // once, after the list
        const QList<RecordedRequest> near = m_server.requestsTo("/FindNear");
        QCOMPARE(near.size(), 1);
        // The closing & makes the match exact: 34.03651 would not pass for 34.0365.
        QVERIFY2(near.first().query.contains("latitude=34.0365&"), near.first().query.constData());
        QVERIFY(w.LocCheckTimer()->isActive());
    }

    void setupMovesTheReaderToTheChosenPort()
    {
        // The reader and the ports are static state that no window owns, so they are reset both
        // before and after this case.
        KelvoLocation::ResetGpsReader();
        modCOMM::CommReset();
        PtyPair com1, com2;
        QVERIFY(com1.open() && com1.linkAt(m_config.filePath("com1")));
        QVERIFY(com2.open() && com2.linkAt(m_config.filePath("com2")));

        Ulvane w(m_recorder->services());
        w.LocCheckTimer()->stop();
        QSignalSpy ticks(&w, &Ulvane::tickFinished);
        w.findChild<QCheckBox*>("ckGPS")->setChecked(true);
        // Runs exactly one tick: the sentence gets 50 ms to arrive, the timer fires at once, and
        // it is stopped as soon as the tick reports its end. A port's first tick is run without a
        // sentence, since it opens the port.
        auto tickWith = [&](PtyPair& port, const QByteArray& sentence) {
            if (!sentence.isEmpty())
                QVERIFY(port.write(sentence));
            QTest::qWait(50);
            w.LocCheckTimer()->start(0); // run one tick now
            QVERIFY(ticks.wait(3000));
            w.LocCheckTimer()->stop();
        };
        tickWith(com1, {}); // opens COM1
        tickWith(com1, "$GPGLL,4529.079,N,12251.708,W,172330.895,A\r\n");
        // 4529.079 means 45 degrees and 29.079 minutes: 45 + 29.079 / 60 = 45.48465, written here
        // as the nearest float.
        QCOMPARE(Globals::CurrentLatitude, 45.484649658203125f);

        // The window opens showing the choice in effect; pick COM2 at 9600 and confirm.
        fixture::OnModal<> choose([](QWidget* settings) {
            fixture::press(settings, "rb2");
            fixture::press(settings, "rb9600");
            fixture::press(settings, "pbOK");
        });
        QTest::mouseClick(w.findChild<QPushButton*>("pbSetup"), Qt::LeftButton);
        // OK just records the choice; the ports themselves change over at the next tick.
        QCOMPARE(KelvoLocation::ChosenPort(), int16_t(2));
        QCOMPARE(KelvoLocation::ChosenBaud(), int16_t(9600));

        tickWith(com2, {}); // closes COM1, opens COM2
        QVERIFY(!modCOMM::CommIsOpen(1));
        tickWith(com2, "$GPGLL,3402.19,S,8107.9602,E\r\n");
        // South makes the latitude negative: 34 + 2.19 / 60 = 34.0365. East leaves the longitude
        // positive: 81 + 7.9602 / 60 = 81.13267.
        QCOMPARE(Globals::CurrentLatitude, -34.0364990234375f);
        QCOMPARE(Globals::CurrentLongitude, 81.1326675415039f);
        // COM1 is free again: another program may take it.
        QCOMPARE(modCOMM::CommOpen(1, QStringLiteral("COM1"),
                                   QStringLiteral("baud=4800 parity=N data=8 stop=1")),
                 0);

        // Cancel confirms nothing.
        fixture::OnModal<> cancel([](QWidget* settings) {
            // Reopened, the window shows the port confirmed before, so pressing rb3 is a real
            // change for Cancel to drop.
            QVERIFY(settings->findChild<QAbstractButton*>("rb2")->isChecked());
            fixture::press(settings, "rb3");
            fixture::press(settings, "pbCancel");
        });
        QTest::mouseClick(w.findChild<QPushButton*>("pbSetup"), Qt::LeftButton);
        QCOMPARE(KelvoLocation::ChosenPort(), int16_t(2));
        modCOMM::CommReset();
        KelvoLocation::ResetGpsReader();
    }

    // With a place already simulated, closing the list without a choice keeps that place and makes
    // its position current again: the latitude goes from 0 after the reset to 10.5.
    void simulateClosedByTitleBarReappliesTheEarlierPick()
    {
        Ulvane w(m_recorder->services());
        w.LocCheckTimer()->stop();
        auto picked = std::make_shared<KelvoData>();
        picked->setLatitude(10.5f);
        picked->setLongitude(20.25f);
        Globals::SimulatedLocation = picked;
        fixture::OnModal<> user([](QWidget* list) { list->close(); });
        QTest::mouseClick(w.findChild<QPushButton*>("pbSimulate"), Qt::LeftButton);
        QCOMPARE(Globals::SimulatedLocation, picked);
        QCOMPARE(Globals::CurrentLatitude, 10.5f);
        QCOMPARE(w.findChild<QLabel*>("txtCurLocation")->text(),
                 QStringLiteral("Latitude: 10.5, Longitude: 20.25"));
    }
};

QTEST_MAIN(TestCommands)
#include "tst_commands.moc"

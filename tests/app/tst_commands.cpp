#include "AppFixture.h"
#include "Ulvane.h"

#include "ScriptedHttpServer.h"

#include <QApplication>
#include <QCheckBox>
#include <QDesktopServices>
#include <QDialog>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QUrl>

// Receives what the program hands to the browser.
class UrlCatcher final : public QObject
{
    Q_OBJECT
public:
    QList<QUrl> urls;
public slots:
    void open(const QUrl& url) { urls << url; }
};

class TestCommands final : public QObject
{
    Q_OBJECT
    QTemporaryDir m_config;
    ScriptedHttpServer m_server;
    fixture::Recorder m_recorder;
    UrlCatcher m_catcher;

    // Runs `act` on the modal window as soon as it is up.
    static void onModal(std::function<void(QWidget*)> act)
    {
        auto* poll = new QTimer;
        QObject::connect(poll, &QTimer::timeout, poll, [poll, act] {
            if (QWidget* modal = QApplication::activeModalWidget()) {
                poll->stop();
                poll->deleteLater();
                act(modal);
            }
        });
        poll->start(20);
    }
    static void click(QWidget* window, const char* button)
    {
        auto* b = window->findChild<QPushButton*>(QString::fromLatin1(button));
        QVERIFY(b);
        QTest::mouseClick(b, Qt::LeftButton);
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_server.listen());
        fixture::writeSettings(m_config, "[Service]\nOrigin=" + m_server.origin().toLatin1() +
                                             "\n[Map]\nOrigin=http://maps.example.test:8080/\n");
        m_server.setAnswer(fixture::servicePath + "GetGuestAccount", ScriptedAnswer::xml(fixture::guestAccount));
        m_server.setAnswer(fixture::servicePath + "logon", ScriptedAnswer::xml(fixture::logonOk));
        m_server.setAnswer(fixture::servicePath + "GetLocationsByGroup",
                           ScriptedAnswer::xml(fixture::locations(
                               fixture::location(1, "34.0366", "-81.1327", "Old Mill", "d", "") +
                               fixture::location(2, "45.48465", "-122.8618", "Ridge Depot", "d", ""))));
        m_server.setAnswer(fixture::servicePath + "FindNear", ScriptedAnswer::xml(fixture::noLocations));
        QDesktopServices::setUrlHandler(QStringLiteral("http"), &m_catcher, "open");
    }
    void cleanupTestCase() { QDesktopServices::unsetUrlHandler(QStringLiteral("http")); }
    void init()
    {
        fixture::resetGlobals();
        m_recorder.events.clear();
        m_recorder.install();
        m_catcher.urls.clear();
    }
    void cleanup() { fixture::Recorder::uninstall(); }

    void about()
    {
        Ulvane w;
        w.LocCheckTimer()->stop();
        QTest::mouseClick(w.findChild<QPushButton*>("pbAbout"), Qt::LeftButton);
        QCOMPARE(m_catcher.urls, QList<QUrl>{QUrl(m_server.origin() + "/menu/Ulvane.aspx")});
    }

    void getMap()
    {
        Ulvane w;
        w.LocCheckTimer()->stop();
        Globals::CurrentLatitude = 34.03651f;
        Globals::CurrentLongitude = -81.13267f;
        QTest::mouseClick(w.findChild<QPushButton*>("pbGetMap"), Qt::LeftButton);
        QCOMPARE(m_catcher.urls.size(), 1);
        QCOMPARE(m_catcher.urls[0].toString(QUrl::FullyEncoded),
                 QStringLiteral("http://maps.example.test:8080/maps/map.adp"
                                "?latlongtype=decimal&latitude=34.03651&longitude=-81.13267"));
        QVERIFY(m_recorder.events.isEmpty());
    }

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
        Ulvane w;
        w.LocCheckTimer()->stop();
        Globals::CurrentLatitude = 0.0f;
        Globals::CurrentLongitude = longitude;
        Globals::PositionKnown = int16_t(known);
        QTest::mouseClick(w.findChild<QPushButton*>("pbGetMap"), Qt::LeftButton);
        QVERIFY(m_catcher.urls.isEmpty());
        QCOMPARE(m_recorder.messages(),
                 QStringList{"Sorry, your current location isn't known, so a map can't be displayed"});
    }

    void simulateCancelled()
    {
        Ulvane w;
        w.LocCheckTimer()->stop();
        auto* ck = w.findChild<QCheckBox*>("ckGPS");
        ck->setChecked(true);
        const auto alerted = Globals::AlertedLocations;
        onModal([](QWidget* list) { click(list, "pbCancel"); });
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
        Ulvane w;
        w.LocCheckTimer()->stop();
        auto earlier = std::make_shared<KelvoData>();
        Globals::AlertedLocations->Add(earlier);
        const auto oldList = Globals::AlertedLocations;
        onModal([](QWidget* list) {
            auto* lb = list->findChild<QListWidget*>("lbLocations");
            QVERIFY(lb);
            lb->setCurrentRow(1);
            click(list, "pbUse");
        });
        QTest::mouseClick(w.findChild<QPushButton*>("pbSimulate"), Qt::LeftButton);
        QVERIFY(Globals::SimulatedLocation);
        QCOMPARE(Globals::SimulatedLocation, Globals::LocationList->Item(2));
        QCOMPARE(Globals::CurrentLatitude, 45.48465f);
        QCOMPARE(Globals::CurrentLongitude, float(double(-122.8618f) + 0.00001));
        QCOMPARE(Globals::PositionKnown, int16_t(-1));
        QCOMPARE(w.findChild<QLabel*>("txtCurLocation")->text(),
                 QStringLiteral("Latitude: 45.48465, Longitude: -122.8618"));
        QVERIFY(Globals::AlertedLocations != oldList);
        QCOMPARE(Globals::AlertedLocations->Count(), 0);
        QCOMPARE(w.LastCheckedLatitude(), 0.0f); // the last position sent is left alone

        // The next check sends the simulated position.
        m_server.clearRequests();
        w.ProximityCheck();
        QCOMPARE(m_server.requestsTo("/FindNear").size(), 1);
    }

    void simulateClosedByTitleBarReappliesTheEarlierPick()
    {
        Ulvane w;
        w.LocCheckTimer()->stop();
        auto picked = std::make_shared<KelvoData>();
        picked->setLatitude(10.5f);
        picked->setLongitude(20.25f);
        Globals::SimulatedLocation = picked;
        onModal([](QWidget* list) { list->close(); });
        QTest::mouseClick(w.findChild<QPushButton*>("pbSimulate"), Qt::LeftButton);
        QCOMPARE(Globals::SimulatedLocation, picked);
        QCOMPARE(Globals::CurrentLatitude, 10.5f);
        QCOMPARE(w.findChild<QLabel*>("txtCurLocation")->text(), QStringLiteral("Latitude: 10.5, Longitude: 20.25"));
    }
};

QTEST_MAIN(TestCommands)
#include "tst_commands.moc"

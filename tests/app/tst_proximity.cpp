/*
 * Tests one proximity check of the main window at a time, with a scripted HTTP server as the
 * service and a recorder in place of the sound and the message box. A case scripts FindNear's
 * answer, builds the window, stops its timer so that no tick comes unasked, moves the position and
 * calls ProximityCheck itself. The position travels through the static Globals, which outlive the
 * window and are therefore reset before each case. The cases judge the number of FindNear
 * requests, the recorded events in their order and the text of the labels.
 */
#include "app/Ulvane.h"
#include "service/Globals.h"
#include "tests/support/AppFixture.h"
#include "windows/KelvoImage.h"

#include "tests/support/ScriptedHttpServer.h"

#include <QBuffer>
#include <QImage>
#include <QLabel>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <optional>

class TestProximity final : public QObject
{
    Q_OBJECT
    QTemporaryDir m_config;
    ScriptedHttpServer m_server;
    std::optional<fixture::Recorder> m_recorder; // one per case

    QString text(Ulvane& w, const char* name)
    {
        return w.findChild<QLabel*>(QString::fromLatin1(name))->text();
    }
    // Replaces the answer for later queries, so a case can change it while its window lives.
    void answerFindNear(const QByteArray& inner)
    {
        m_server.setAnswer(fixture::servicePath + "FindNear",
                           ScriptedAnswer::xml(fixture::locations(inner)));
    }
    // The distance is simply what the answer states, not worked out from the position, so a case
    // can choose the feet in the warning freely. The title goes into the XML as given: markup in
    // it must already be escaped.
    QByteArray site(int id, int distance, const QByteArray& devkeys,
                    const QByteArray& title = "Old Mill",
                    const QByteArray& picture = "/pictures/mill.png")
    {
        return fixture::location(id, "34.0366", "-81.1327", title, "Grain silo by the river",
                                 m_server.origin().toLatin1() + picture, distance, devkeys);
    }
    // PositionKnown is what lets a check go ahead; -1 is the value for a known position. Until it
    // is set, the coordinates are not used for a query.
    void moveTo(float lat, float lon)
    {
        Globals::CurrentLatitude = lat;
        Globals::CurrentLongitude = lon;
        Globals::PositionKnown = -1;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_server.listen());
        // The origin holds the port, which is only there once the server listens, and each window
        // needs it from the settings.
        fixture::writeSettings(m_config,
                               "[Service]\nOrigin=" + m_server.origin().toLatin1() + "\n");
        m_server.setAnswer(fixture::servicePath + "GetGuestAccount",
                           ScriptedAnswer::xml(fixture::guestAccount));
        m_server.setAnswer(fixture::servicePath + "logon", ScriptedAnswer::xml(fixture::logonOk));
        m_server.setAnswer("/pictures/mill.png", fixture::pngAnswer(40, 30));
        m_server.setAnswer("/pictures/order.png", fixture::pngAnswer(40, 30));
    }
    // The server is shared by all cases, so the requests counted and the last FindNear answer must
    // not carry over. An empty list is the starting answer: a query succeeds and finds nothing.
    void init()
    {
        Globals::Reset();
        m_recorder.emplace();
        m_server.clearRequests();
        answerFindNear({});
    }
    void cleanup() { m_recorder.reset(); }

    void noQueryUntilThePositionChanges()
    {
        Ulvane w(m_recorder->services());
        w.LocCheckTimer()->stop();
        w.ProximityCheck(); // position not known
        moveTo(0, 0);       // known, but equal to the last position sent at start
        w.ProximityCheck();
        w.ProximityCheck();
        QVERIFY(m_server.requestsTo("/FindNear").isEmpty());

        // Either coordinate changing alone is enough for a new query, and a repeated check at the
        // same place sends none.
        moveTo(0, 0.5f); // the longitude alone
        w.ProximityCheck();
        QCOMPARE(m_server.requestsTo("/FindNear").size(), 1);
        w.ProximityCheck();
        QCOMPARE(m_server.requestsTo("/FindNear").size(), 1);
        moveTo(0.25f, 0.5f); // the latitude alone
        w.ProximityCheck();
        QCOMPARE(m_server.requestsTo("/FindNear").size(), 2);
        // Both coordinates of the last query are kept, the longitude too, though the last step
        // changed only the latitude.
        QCOMPARE(w.LastCheckedLatitude(), 0.25f);
        QCOMPARE(w.LastCheckedLongitude(), 0.5f);
        QVERIFY(m_recorder->events.isEmpty());
    }

    void nothingFoundLeavesTheScreen()
    {
        Ulvane w(m_recorder->services());
        w.LocCheckTimer()->stop();
        moveTo(34.0365f, -81.13267f);
        w.ProximityCheck();
        QCOMPARE(m_server.requestsTo("/FindNear").size(), 1);
        QCOMPARE(text(w, "txtTitle"), QString());
        QVERIFY(m_recorder->events.isEmpty());
        w.ProximityCheck(); // same position: not sent again
        QCOMPARE(m_server.requestsTo("/FindNear").size(), 1);
    }

    void warningText_data()
    {
        QTest::addColumn<QByteArray>("devkeys");
        QTest::addColumn<QString>("warning");
        // The kind comes from devkeys. Without one the fixed wording steps in, and the article
        // before it changes from "a" to "an".
        QTest::newRow("kind of site")
            << QByteArray("Chemical") << "WARNING! You are within 250 feet of a Chemical site.";
        QTest::newRow("no kind")
            << QByteArray()
            << "WARNING! You are within 250 feet of an Ondari Weapons of Mass Destruction site.";
    }
    void warningText()
    {
        QFETCH(QByteArray, devkeys);
        QFETCH(QString, warning);
        answerFindNear(site(11, 250, devkeys));
        Ulvane w(m_recorder->services());
        w.LocCheckTimer()->stop();
        moveTo(34.0365f, -81.13267f);
        w.ProximityCheck();
        QCOMPARE(m_recorder->messages(), QStringList{warning});
    }

    void alertOrderLabelsSoundMessagePicture()
    {
        // A picture of its own: an earlier test's download, cut off with its window, may still
        // reach the server while this one runs.
        answerFindNear(
            site(11, 250, "Chemical", "&lt;b&gt;Old Mill&lt;/b&gt;", "/pictures/order.png"));
        QStringList labelsAtSound;
        // Starts at -1, so a message callback that never ran cannot pass for zero downloads.
        int picturesAtMessage = -1;
        // The sound callback is made before the window it reads from, so it holds this pointer by
        // reference; it is set before the first check can play a sound.
        Ulvane* window = nullptr;
        ulvane::alerts::AlertServices services = m_recorder->services();
        // Takes the place of the recorder's own sound callback, so it has to log the event itself
        // to keep the order with the message.
        services.sound = [&](const QString& file) {
            m_recorder->events << QStringLiteral("sound:") + file;
            labelsAtSound << text(*window, "txtLatitude") << text(*window, "txtLongitude")
                          << text(*window, "txtTitle") << text(*window, "txtDescription");
        };
        Ulvane w(services);
        window = &w;
        w.LocCheckTimer()->stop();
        m_recorder->onMessage = [&](const QString&) {
            picturesAtMessage = int(m_server.requestsTo("/pictures/order.png").size());
        };
        // Listening starts before the check, so the end of the download cannot be missed.
        QSignalSpy done(w.thePicture(), &KelvoImage::downloadFinished);
        moveTo(34.0365f, -81.13267f);
        w.ProximityCheck();

        QCOMPARE(m_recorder->events.size(), 2);
        QCOMPARE(m_recorder->events[0], QStringLiteral("sound:handgun.wav"));
        QVERIFY(m_recorder->events[1].startsWith("message:"));
        // The labels show the site's coordinates from the answer, 34.0366 and -81.1327, not the
        // window's position of 34.0365 and -81.13267. They are filled before the sound plays.
        QCOMPARE(labelsAtSound, (QStringList{"34.0366", "-81.1327", "<b>Old Mill</b>",
                                             "Grain silo by the river"}));
        QCOMPARE(picturesAtMessage, 0); // the download begins only after the box closed
        // The check returns with the download still under way; it finishes in the event loop that
        // the wait below runs.
        QVERIFY(w.thePicture()->DownloadPending());
        QVERIFY(done.wait(5000));
        QCOMPARE(m_server.requestsTo("/pictures/order.png").size(), 1);
        // Service text is shown as it is, never as markup.
        QCOMPARE(w.findChild<QLabel*>("txtTitle")->textFormat(), Qt::PlainText);
        auto* xx = w.thePicture()->findChild<QLabel*>("xx");
        QVERIFY(xx);
        QCOMPARE(xx->pixmap().size(), QSize(40, 30));
    }

    // Site 11 warns, then site 12, then 11 comes again. Each step moves the latitude by 0.0001
    // degree, far more than a float's spacing near 34 (about 0.000004), so each check does query
    // and the silence at the end is due to the site, not to an unchanged position.
    void heldBackSiteLeavesThePreviousLabels()
    {
        answerFindNear(site(11, 250, "Chemical", "First"));
        Ulvane w(m_recorder->services());
        w.LocCheckTimer()->stop();
        moveTo(34.0365f, -81.13267f);
        w.ProximityCheck();
        QCOMPARE(m_recorder->messages().size(), 1);

        answerFindNear(site(12, 90, "", "Second"));
        moveTo(34.0366f, -81.13267f);
        w.ProximityCheck();
        QCOMPARE(m_recorder->messages().size(), 2);
        QCOMPARE(text(w, "txtTitle"), QStringLiteral("Second"));

        answerFindNear(site(11, 240, "Chemical", "First again"));
        moveTo(34.0367f, -81.13267f);
        w.ProximityCheck(); // within its hour: quiet
        QCOMPARE(m_recorder->messages().size(), 2);
        QCOMPARE(m_recorder->events.filter("sound:").size(), 2);
        QCOMPARE(text(w, "txtTitle"), QStringLiteral("Second"));
        // One entry per site: the repeat of 11 adds none.
        QCOMPARE(Globals::AlertedLocations->Count(), 2);
    }

    // The position is remembered although the service answered 500, so the second check at the
    // same place does not ask again, and the failure brings neither sound nor message.
    void failedQueryCountsAsSent()
    {
        m_server.setAnswer(fixture::servicePath + "FindNear", ScriptedAnswer::status_(500, "oops"));
        Ulvane w(m_recorder->services());
        w.LocCheckTimer()->stop();
        moveTo(34.0365f, -81.13267f);
        w.ProximityCheck();
        w.ProximityCheck();
        QCOMPARE(m_server.requestsTo("/FindNear").size(), 1);
        QVERIFY(m_recorder->events.isEmpty());
    }
};

QTEST_MAIN(TestProximity)
#include "tst_proximity.moc"

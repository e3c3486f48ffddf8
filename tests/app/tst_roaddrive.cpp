// Drives through the real main window under both rules: a simulated receiver (gps-sim's
// sentences) on a pseudo-terminal, the scripted service answering every site within the feet
// asked for, the window's clock moved two seconds a tick so a drive of minutes runs in
// moments. Each row checks the warnings (the box), the history's entries and what FindNear
// was asked.

#include "alerts/AlertHistory.h"
#include "alerts/RoadSettings.h"
#include "app/Ulvane.h"
#include "common/Geo.h"
#include "gps/KelvoLocation.h"
#include "gps/modCOMM.h"
#include "service/Globals.h"
#include "tests/support/AppFixture.h"
#include "tests/support/PtyPair.h"
#include "tools/gps-sim/Simulator.h"

#include <QCheckBox>
#include <QDeadlineTimer>
#include <QLabel>
#include <QMessageBox>
#include <QSignalSpy>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <QUrlQuery>

#include <cmath>
#include <optional>

namespace {

using ulvane::geo::Destination;
using ulvane::geo::DistanceMetres;

constexpr double Lat0 = 45.40;
constexpr double Lon0 = -122.60;
// One tick in simulated time, used for the step of the drive, the window's clock and the time in
// the sentences alike. At 90 km/h, 25 m/s, a tick is 50 m of road.
constexpr double TickSeconds = 2.0;
constexpr double Start = 46000.5; // a day count

// A point east and north of the origin, in metres.
gpssim::Point at(double east, double north)
{
    // North first, then east from the point reached. Negative metres go the other way, so a site
    // at north -100 lies behind a drive that starts at the origin heading north.
    double lat = 0;
    double lon = 0;
    Destination(Lat0, Lon0, 0, north, lat, lon);
    Destination(lat, lon, 90, east, lat, lon);
    return {lat, lon};
}

// A site the scripted service knows, placed in metres from the origin like the legs of the route.
struct Site
{
    int id = 0;
    double east = 0;
    double north = 0;
    QByteArray kind;
    QByteArray direction; // the optional element; empty: none
};

// A point of the route with its speed; a speed of 0 is passed on as no speed at all.
struct Leg
{
    double east = 0;
    double north = 0;
    double kmh = 0;
};

} // namespace

// Both types are test data columns, so they must be known to QVariant before addColumn and QFETCH
// use them, and the macro has to stand outside the unnamed namespace.
Q_DECLARE_METATYPE(QList<Site>)
Q_DECLARE_METATYPE(QList<Leg>)

class TestRoadDrive final : public QObject
{
    Q_OBJECT
    QTemporaryDir m_config;
    ScriptedHttpServer m_server;
    // The sites of the running row, read by nearAnswer at each query; drive() sets them before it
    // builds the window.
    QList<Site> m_sites;
    // The queries of the running row in the order they came, judged once the drive is over.
    QList<QUrlQuery> m_findNear;

    // Works as a small service: measures from the position asked about to each site of the row and
    // lists those within the feet asked for, with the distance rounded to whole feet.
    QByteArray nearAnswer(const QUrlQuery& q) const
    {
        const double lat = q.queryItemValue(QStringLiteral("latitude")).toDouble();
        const double lon = q.queryItemValue(QStringLiteral("longitude")).toDouble();
        const double feet = q.queryItemValue(QStringLiteral("feet")).toDouble();
        QByteArray inner;
        for (const Site& s : m_sites) {
            const gpssim::Point p = at(s.east, s.north);
            // Metres to feet. With 1000 feet asked for, a site 1500 m up the road first appears
            // once the position is within 304.8 m of it.
            const double d = DistanceMetres(lat, lon, p.latitude, p.longitude) / 0.3048;
            if (d > feet)
                continue;
            QByteArray x = fixture::location(s.id, QByteArray::number(p.latitude, 'f', 6),
                                             QByteArray::number(p.longitude, 'f', 6),
                                             "Site " + QByteArray::number(s.id), "d", "",
                                             static_cast<int>(std::lround(d)), s.kind);
            // Null, not empty, means no element. The new element goes in just before the closing
            // tag, so the fixture's text must end with exactly that tag.
            if (!s.direction.isNull())
                x.insert(x.size() - int(strlen("</location>")),
                         "<direction>" + s.direction + "</direction>");
            inner += x;
        }
        return fixture::locations(inner);
    }

private slots:
    void initTestCase()
    {
        qRegisterMetaType<QList<Site>>();
        qRegisterMetaType<QList<Leg>>();
        QVERIFY(m_server.listen());
        m_server.setAnswer(fixture::servicePath + "GetGuestAccount",
                           ScriptedAnswer::xml(fixture::guestAccount));
        m_server.setAnswer(fixture::servicePath + "logon", ScriptedAnswer::xml(fixture::logonOk));
        // FindNear's answer depends on the query, so it is made when the request arrives. This
        // relies on the signal coming before the server looks up its answer; no other answer is
        // ever set for that path.
        connect(&m_server, &ScriptedHttpServer::requestReceived, this,
                [this](const RecordedRequest& r) {
                    // The account and logon requests keep their fixed answers and are not counted.
                    if (!r.path.endsWith("/FindNear"))
                        return;
                    const QUrlQuery q(QString::fromLatin1(r.query));
                    m_findNear << q;
                    m_server.setAnswer(r.path, ScriptedAnswer::xml(nearAnswer(q)));
                });
    }
    void init()
    {
        Globals::Reset();
        KelvoLocation::ResetGpsReader();
        // Points the search for a local gpsd at a port where nothing listens, so a daemon on the
        // machine running the tests cannot supply positions in place of the simulated receiver.
        KelvoLocation::SetLocalGpsdProbe(QStringLiteral("127.0.0.1"),
                                         ScriptedHttpServer::closedPort());
        m_findNear.clear();
    }
    void cleanup() { KelvoLocation::ResetGpsReader(); }

    void drive_data()
    {
        QTest::addColumn<QByteArray>("ini");       // [Alerts] keys of Ulvane.ini
        QTest::addColumn<QByteArray>("alertsIni"); // the program's own file; empty: none
        QTest::addColumn<bool>("rmc");             // RMC and VTG beside GLL
        QTest::addColumn<QList<Leg>>("route");     // one leg: standing there
        QTest::addColumn<QList<Site>>("sites");
        QTest::addColumn<int>("ticks");
        QTest::addColumn<QList<int>>("warns");  // the sites that warn, in order; {-1}: not judged
        QTest::addColumn<double>("leadMetres"); // the first warning comes at this distance
        QTest::addColumn<int>("feet");          // FindNear's feet
        QTest::addColumn<bool>("closesBehind"); // the warning closes itself once it is behind

        // The lead in the rows is twelve seconds of driving: 90 km/h is 25 m/s, so 300 m.
        const QByteArray road = "Rule=road\n";
        const QList<Leg> north{{0, 0, 90}, {0, 3000, 90}};
        const QList<Site> ahead{{1, 0, 1500, "Speed camera", {}}};
        // The 50 ticks cover about 2500 m: the lead begins at 1200 m, the site lies at 1500 m, and
        // the rest leaves it well behind.
        QTest::newRow("straight road, site ahead, passed and left behind")
            << road << QByteArray() << true << north << ahead << 50 << QList<int>{1} << 300.0
            << 1000 << true;
        // 48 km/h is 13.3 m/s, so the distance judged is 160 m. A tick covers only about 27 m,
        // hence 90 of them to get past the site.
        QTest::newRow("at 48 km/h the lead is 150 m")
            << road << QByteArray() << true << QList<Leg>{{0, 0, 48}, {0, 3000, 48}} << ahead << 90
            << QList<int>{1} << 160.0 << 1000 << true;
        // 130 km/h is 36.1 m/s and twelve seconds are 433.3 m, more than the 304.8 m of a 1000
        // feet radius. The wider radius, 609.6 m, lets the site be known before its lead begins.
        QTest::newRow("at 130 km/h with RangeFeet 2000 the lead is 433 m")
            << road + "RangeFeet=2000\n"
            << QByteArray() << true << QList<Leg>{{0, 0, 130}, {0, 3000, 130}} << ahead << 40
            << QList<int>{1} << 433.3 << 2000 << true;
        // The site is inside the radius from the first fix on; only the course, known from RMC,
        // keeps it silent. The next row has the same site without the road rule and expects a
        // warning.
        QTest::newRow("a site behind at the start stays silent")
            << road << QByteArray() << true << north << QList<Site>{{1, 0, -100, "Camera", {}}}
            << 10 << QList<int>{} << 0.0 << 1000 << false;
        QTest::newRow("seed: the site behind warns")
            << QByteArray() << QByteArray() << true << north
            << QList<Site>{{1, 0, -100, "Camera", {}}} << 10 << QList<int>{1} << 0.0 << 1000
            << false;
        QTest::newRow("seed: the site ahead warns at 1000 feet")
            << QByteArray() << QByteArray() << true << north << ahead << 50 << QList<int>{1}
            << 304.8 << 1000 << false;
        // The drive heads north, course 0, and the site gives 180, so it does not concern this
        // direction although it is only 8 m aside.
        QTest::newRow("opposite carriageway, directed site: silent")
            << road << QByteArray() << true << north
            << QList<Site>{{1, 8, 1500, "Speed camera", "180"}} << 50 << QList<int>{} << 0.0 << 1000
            << false;
        // Several directions are separated by commas, and one that fits the course is enough.
        QTest::newRow("own carriageway, both ways: warns")
            << road << QByteArray() << true << north
            << QList<Site>{{1, 8, 1500, "Speed camera", "0,180"}} << 50 << QList<int>{1} << 300.0
            << 1000 << true;
        // Either outcome is accepted: the number of warnings is printed, and only the checks on
        // the queries can fail the row.
        QTest::newRow("parallel road 100 m aside (recorded)")
            << road << QByteArray() << true << north
            << QList<Site>{{1, 100, 1500, "Speed camera", {}}} << 50 << QList<int>{-1} << 0.0
            << 1000 << false;
        // The three lie within 24 m and share a kind. The first one reached speaks for all, and
        // the other two do not enter the history either.
        QTest::newRow("three tracks of one crossing: one warning")
            << road << QByteArray() << true << north
            << QList<Site>{{10, 0, 1500, "Level crossing", {}},
                           {11, 0, 1512, "Level crossing", {}},
                           {12, 0, 1524, "Level crossing", {}}}
            << 50 << QList<int>{10} << 300.0 << 1000 << true;
        // The drive turns round at the end of the route. 75 ticks are about 3750 m: 2000 out and
        // 1750 back, past the site a second time after going far enough from it to count as left.
        QTest::newRow("U-turn 500 m on, second pass warns again")
            << road << QByteArray() << true << QList<Leg>{{0, 0, 90}, {0, 2000, 90}} << ahead << 75
            << QList<int>{1, 1} << 300.0 << 1000 << true;
        // 60 ticks are about 3000 m: 1700 out and 1300 back. The site is passed twice here too,
        // but 200 m is not far enough to arm it again.
        QTest::newRow("U-turn 200 m on, not left: no second warning")
            << road << QByteArray() << true << QList<Leg>{{0, 0, 90}, {0, 1700, 90}} << ahead << 60
            << QList<int>{1} << 300.0 << 1000 << true;
        // One leg gives a receiver that stays put, so the site 50 m aside is in reach at each tick
        // and must still warn only once.
        QTest::newRow("standing still beside a site: once, as the seed")
            << road << QByteArray() << true << QList<Leg>{{0, 0, 0}}
            << QList<Site>{{1, 50, 0, "Camera", {}}} << 10 << QList<int>{1} << 0.0 << 1000 << false;
        // GLL carries a position but no course, so at the first fix nothing can tell that the site
        // is behind, and in doubt the warning is given.
        QTest::newRow("GLL only: course unknown at the first fix, a site behind warns")
            << road << QByteArray() << false << north << QList<Site>{{1, 0, -100, "Camera", {}}}
            << 10 << QList<int>{1} << 0.0 << 1000 << false;
        QTest::newRow("kind switched off: recorded as muted, nothing shown or heard")
            << road << QByteArray("[Kinds]\nMuted=Speed camera\n") << true << north << ahead << 50
            << QList<int>{1} << 0.0 << 1000 << false;
        // The silence proves the choice: under the seed rule this same site behind the start would
        // warn.
        QTest::newRow("rule chosen in the program over Ulvane.ini's")
            << QByteArray("Rule=seed\n") << QByteArray("[Alerts]\nRule=road\n") << true << north
            << QList<Site>{{1, 0, -100, "Camera", {}}} << 10 << QList<int>{} << 0.0 << 1000
            << false;
        // Bad values: the default, never a crash, never a warning held back.
        QTest::newRow("direction not a number: warns")
            << road << QByteArray() << true << north << QList<Site>{{1, 0, 1500, "Camera", "north"}}
            << 50 << QList<int>{1} << 300.0 << 1000 << true;
        // A course runs from 0 to 360, so 400 is ignored and the site counts as one without a
        // direction.
        QTest::newRow("direction out of range: warns")
            << road << QByteArray() << true << north << QList<Site>{{1, 0, 1500, "Camera", "400"}}
            << 50 << QList<int>{1} << 300.0 << 1000 << true;
        // Expects the same lead of 300 m and the same 1000 feet as the first row, which sets none
        // of these keys.
        QTest::newRow("settings out of range: the defaults")
            << road + "RangeFeet=99999\nLeadSeconds=-3\nRearmFeet=abc\nBoxSeconds=0\n"
            << QByteArray() << true << north << ahead << 50 << QList<int>{1} << 300.0 << 1000
            << true;
    }

    // Writes the row's settings, lets the window tick through the whole drive with one fix per
    // tick, then judges in turn the queries, the history, the boxes, the lead and the closing. The
    // later checks lean on the earlier ones: the lead, for instance, takes the first box for
    // granted once the counts agree.
    void drive()
    {
        QFETCH(QByteArray, ini);
        QFETCH(QByteArray, alertsIni);
        QFETCH(bool, rmc);
        QFETCH(QList<Leg>, route);
        QFETCH(QList<Site>, sites);
        QFETCH(int, ticks);
        QFETCH(QList<int>, warns);
        QFETCH(double, leadMetres);
        QFETCH(int, feet);
        QFETCH(bool, closesBehind);
        m_sites = sites;

        // New for each row, so the history starts empty; the settings folder is shared by all
        // rows.
        QTemporaryDir data;
        const QString com1 = m_config.filePath(QStringLiteral("com1"));
        PtyPair receiver;
        QVERIFY(receiver.open());
        QVERIFY(receiver.linkAt(com1));
        fixture::writeSettings(m_config, "[Service]\nOrigin=" + m_server.origin().toLatin1() +
                                             "\n[Serial]\nCOM1=" + com1.toLatin1() +
                                             "\n[Alerts]\n" + ini);
        const QString own = m_config.filePath(QStringLiteral("Ulvane/alerts.ini"));
        // The previous row may have left its own file here, and it would override this row's
        // Ulvane.ini.
        QFile::remove(own);
        if (!alertsIni.isEmpty()) {
            QFile f(own);
            // QFile creates the file but not its folder, so the folder must exist by now.
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(alertsIni);
        }
        // Asked of the program's own reader once both files are in place, so the checks follow the
        // rule in force even where the two files disagree.
        const bool underRoad =
            ulvane::alerts::ReadRoadSettings().rule == ulvane::alerts::AlertRule::Road;

        gpssim::Route r;
        for (const Leg& l : route) {
            r.points.push_back(at(l.east, l.north));
            // One speed per point, in the same order.
            r.speedsKmh.push_back(l.kmh > 0 ? std::optional<double>(l.kmh) : std::nullopt);
        }
        std::optional<gpssim::Drive> drive;
        if (route.size() == 1)
            drive.emplace(r.points.front());
        else
            drive.emplace(r, std::nullopt, TickSeconds);
        double now = Start;
        // Hundredths of a second, raised by 200 a tick; as a time of day the start is 12:41:18.
        long long cs = 4567800;
        // One fix goes out before the first tick and one after each tick but the last, so fixes[i]
        // is the one waiting for tick i. The lead check below depends on this.
        QList<gpssim::Fix> fixes;
        // Sends the next fix and waits for it to arrive. A failed check in here leaves only this
        // lambda: the failure is recorded and the drive goes on.
        const auto send = [&] {
            const gpssim::Fix fix = drive->next();
            fixes << fix;
            std::string text = gpssim::GllSentence(fix.point, cs);
            if (rmc)
                text += gpssim::RmcSentence(fix, cs, "221226") + gpssim::VtgSentence(fix);
            cs += static_cast<long long>(TickSeconds * 100);
            QVERIFY(receiver.write(QByteArray::fromStdString(text)));
            // The pseudo-terminal hands the bytes on to the port in the kernel's own time; a
            // tick that read before they came would find nothing, and nothing read is the
            // position 0, 0. So each fix is waiting at the port before the next tick. (Before
            // the first tick the port is not open yet, and opening it clears what waited.)
            if (modCOMM::CommBytesWaiting(KelvoLocation::ChosenPort()) < 0)
                return;
            const QDeadlineTimer deadline(30000);
            // Waits for the whole text, not just its first bytes, so a tick cannot read half a
            // sentence.
            while (modCOMM::CommBytesWaiting(KelvoLocation::ChosenPort()) <
                       static_cast<int32_t>(text.size()) &&
                   !deadline.hasExpired())
                QThread::usleep(200);
            QVERIFY2(!deadline.hasExpired(), "the fix did not reach the port");
        };

        fixture::Recorder recorder;
        ulvane::alerts::AlertServices services = recorder.services();
        // Reads the variable at each call, so moving it on in the tick handler moves the window's
        // time.
        services.clock = [&now] { return now; };
        services.historyPath = data.filePath(QStringLiteral("history.sqlite"));
        // Notification and speech do nothing here, leaving the box, the sound and the history as
        // the signs of a warning.
        services.notification = [](const QString&, const QImage&) {};
        services.speech = [](const QString&) {};

        struct Warning
        {
            int tick;
            QString text;
        };
        QList<Warning> boxes;
        QStringList positionsWhileUp;
        int closedAt = -1;
        // Clears itself when the box is destroyed, so a later box that happens to get the same
        // address still counts as a new one.
        QPointer<QMessageBox> last;
        int tick = 0;
        bool done = false;
        {
            // The window lives in this block only: it is gone before the history is opened below,
            // and before the variables its callbacks refer to.
            Ulvane w(services);
            w.show();
            auto* position = w.findChild<QLabel*>(QStringLiteral("txtCurLocation"));
            w.findChild<QCheckBox*>(QStringLiteral("ckGPS"))->setChecked(true);
            send();
            // Runs at the end of each tick: first looks at the warning this tick left on screen,
            // then moves the count and the clock on and sends the fix for the next tick. Counting
            // earlier would record each box one tick late.
            connect(&w, &Ulvane::tickFinished, &w, [&] {
                QMessageBox* box = w.RoadWarning();
                // The same box stays up over several ticks and is noted only at the first.
                if (box && box != last)
                    boxes.append({tick, box->text()});
                if (box)
                    positionsWhileUp << position->text();
                if (!box && last && closedAt < 0)
                    closedAt = tick;
                last = box;
                ++tick;
                // The clock counts in days, so two seconds are 2/86400.
                now += TickSeconds / 86400.0;
                if (tick >= ticks)
                    done = true;
                else
                    send();
            });
            // Ticks follow each other as fast as the event loop allows, while the clock sees two
            // seconds between them: 50 ticks are 100 seconds of driving.
            w.LocCheckTimer()->start(1);
            QTRY_VERIFY_WITH_TIMEOUT(done, 60000);
            w.LocCheckTimer()->stop();
            // Under the seed rule the warnings come through the recorder's message callback
            // instead of RoadWarning, and the tick is not known there, hence -1.
            if (!underRoad)
                for (const QString& m : recorder.messages())
                    if (m.startsWith(QLatin1String("WARNING!")))
                        boxes.append({-1, m});
        }

        // Whatever the row, the service was asked with the rule's radius and the positions read.
        QVERIFY(!m_findNear.isEmpty());
        for (const QUrlQuery& q : m_findNear)
            QCOMPARE(q.queryItemValue(QStringLiteral("feet")), QString::number(feet));
        // A tick asks at most once; a receiver standing still may lead to far fewer queries than
        // ticks.
        QVERIFY(m_findNear.size() <= ticks);

        ulvane::alerts::AlertHistory history(services.historyPath);
        // A history that cannot be read counts as empty, which fails the rows that expect a
        // warning.
        const QList<ulvane::alerts::AlertEntry> entries =
            history.Entries().value_or(QList<ulvane::alerts::AlertEntry>{});
        // Entries come newest first, so a row in which two different sites warn would have to list
        // the later one first. In the rows so far at most one site warns.
        QList<int> ids;
        for (const auto& e : entries)
            ids << e.siteId;
        if (warns == QList<int>{-1}) {
            qInfo("recorded: %lld warning(s) for the site 100 m aside", qlonglong(ids.size()));
            return;
        }
        QCOMPARE(ids, warns);
        // A muted warning is written to the history with its kind marked, but shows no box and
        // plays no sound. The row ends here because the count of boxes would not match the
        // history.
        if (alertsIni.contains("Muted=")) {
            QVERIFY(boxes.isEmpty());
            QVERIFY(!recorder.events.join(QLatin1Char('\n')).contains(QLatin1String("sound:")));
            for (const auto& e : entries)
                QCOMPARE(e.kind, QStringLiteral("Speed camera (muted)"));
            return;
        }
        // Each warning in the history was also shown, and none was shown without being recorded.
        QCOMPARE(boxes.size(), warns.size());
        for (const Warning& b : boxes)
            QVERIFY2(b.text.startsWith(QLatin1String("WARNING! You are within ")),
                     qPrintable(b.text));

        // Judged only under the road rule, as the seed rule's boxes have no tick. A row that gives
        // a lead must also name a warning site from its own list, since the search below takes it
        // as found.
        if (leadMetres > 0 && underRoad) {
            // The first tick whose position is within the lead distance of the first site.
            const Site& s = *std::find_if(sites.begin(), sites.end(),
                                          [&](const Site& x) { return x.id == warns.first(); });
            const gpssim::Point p = at(s.east, s.north);
            int expected = -1;
            // Stops at the first fix close enough. For a site at 1500 m with a lead of 300 m that
            // is the first one at 1200 m or beyond, about 24 ticks of 50 m from the start.
            for (int i = 0; i < fixes.size() && expected < 0; ++i)
                if (DistanceMetres(fixes[i].point.latitude, fixes[i].point.longitude, p.latitude,
                                   p.longitude) <= leadMetres)
                    expected = i;
            QVERIFY(expected >= 0);
            // One tick either way is allowed, which at 90 km/h is 50 m of road.
            QVERIFY2(std::abs(boxes.first().tick - expected) <= 1,
                     qPrintable(QStringLiteral("warned at tick %1, lead reached at %2")
                                    .arg(boxes.first().tick)
                                    .arg(expected)));
        }
        if (closesBehind) {
            // Left unanswered: the position moved on beneath it, and it closed itself once
            // the site was behind, before its BoxSeconds ran out.
            QVERIFY(positionsWhileUp.size() >= 2);
            // The position label changed while the box was up, so the box did not hold up the
            // ticks beneath it.
            QVERIFY(positionsWhileUp.first() != positionsWhileUp.last());
            QVERIFY(closedAt > boxes.first().tick);
            // Less than 20 simulated seconds means nine ticks at most. Twelve seconds of lead take
            // six of them, which leaves three for the site to count as behind.
            QVERIFY2((closedAt - boxes.first().tick) * TickSeconds < 20,
                     qPrintable(QString::number(closedAt - boxes.first().tick)));
        }
    }
};

QTEST_MAIN(TestRoadDrive)
#include "tst_roaddrive.moc"

// The road rule as pure functions: great-circle bearings where they go wrong (0/360, the
// antimeridian, the poles), which site of an answer warns for a car's speed and course, once
// per pass with re-arming, merging and the id-and-place key, a drive past a site and back, the
// settings' fallbacks, and the spoken distance.

#include "alerts/RoadRule.h"
#include "alerts/RoadSettings.h"
#include "common/Geo.h"
#include "common/Settings.h"

#include <QHash>
#include <QTest>

#include <cmath>
#include <cstddef>
#include <utility>

using namespace ulvane::alerts;
using namespace ulvane::geo;

namespace {

constexpr double kLat = 34.0365;
constexpr double kLon = -81.13267;
constexpr double kFeet = kMetresPerFoot;
// Times here are counted in days, so one second is 1/86400. Near 46000 a double steps by about
// 7e-12 day, under a microsecond, which means a time built to lie exactly on a limit can land a
// hair to either side of it.
constexpr double kSecond = 1.0 / 86400.0;
constexpr double kNow = 46000.5; // a day count

// A site of the answer, placed from the car by bearing and distance.
struct Placement
{
    double bearing = 0;
    double feet = 0;
    QString kind = QStringLiteral("Level crossing");
    QString direction;
    // With 0, place() gives row number + 1, so the sites of one answer get distinct ids 1, 2, 3
    // unless a test sets its own. The id matters because a warned record is matched on it.
    int id = 0; // 0: the row's number
};

// Turns a bearing and a distance in feet into coordinates. Position and distanceFeet both come
// from the same placement, so they agree to within the rounding to a whole foot; a test that sets
// one alone would give the rule a site that contradicts itself.
RoadSite place(const Car& car, const Placement& placement, int number)
{
    RoadSite s;
    s.id = placement.id ? placement.id : number + 1;
    Destination(car.latitude, car.longitude, placement.bearing, placement.feet * kFeet, s.latitude,
                s.longitude);
    // The service rounds its distance; the rule reads it as given.
    s.distanceFeet = static_cast<int>(std::lround(placement.feet));
    s.kind = placement.kind;
    s.direction = ParseDirection(placement.direction);
    return s;
}

// Keeps the order of the placements, so an index in the decision is also an index into the test
// row's list.
std::vector<RoadSite> answer(const Car& car, const QList<Placement>& placements)
{
    std::vector<RoadSite> sites;
    sites.reserve(static_cast<std::size_t>(placements.size()));
    for (int i = 0; i < placements.size(); ++i)
        sites.push_back(place(car, placements[i], i));
    return sites;
}

// Speed is given in km/h, as the rows read, and stored in m/s: 90 becomes 25. A missing speed
// leaves the field of a fresh Car untouched, while 0 is stored as a real speed; the rule treats
// the two differently.
Car car(std::optional<double> speedKmh, std::optional<double> course, double lat = kLat,
        double lon = kLon)
{
    Car c;
    c.latitude = lat;
    c.longitude = lon;
    if (speedKmh)
        c.speedMps = *speedKmh / 3.6;
    c.courseDeg = course;
    return c;
}

// Default distances and times with the rule set explicitly, so the judging tests do not depend on
// which rule is the default. The numbers in the rows rely on the other defaults: 12 s of lead,
// 1000 ft of range.
RoadSettings road()
{
    RoadSettings s;
    s.rule = AlertRule::Road;
    return s;
}

// Gives each verdict the text used in the expected columns, so a failed comparison shows words
// rather than enum numbers. A new verdict needs a case here, or it comes out as "?" and matches no
// row.
const char* name(Verdict v)
{
    switch (v) {
    case Verdict::Warns:
        return "warns";
    case Verdict::Behind:
        return "behind";
    case Verdict::Aside:
        return "aside";
    case Verdict::OtherDirection:
        return "other direction";
    case Verdict::TooFar:
        return "too far";
    case Verdict::HeldBack:
        return "held back";
    case Verdict::Nearer:
        return "nearer";
    case Verdict::MergedWith:
        return "merged";
    }
    return "?";
}

QStringList names(const std::vector<Verdict>& verdicts)
{
    QStringList out;
    for (Verdict v : verdicts)
        out << QString::fromLatin1(name(v));
    return out;
}

} // namespace

// Qt Test keeps column values in QVariant, so each custom type used in addColumn and QFETCH has to
// be known to the meta-type system. The macro specialises a Qt template and must stand outside any
// namespace.
Q_DECLARE_METATYPE(Placement)
Q_DECLARE_METATYPE(Car)
Q_DECLARE_METATYPE(WarnedSites)
Q_DECLARE_METATYPE(RoadSettings)
Q_DECLARE_METATYPE(ulvane::settings::Units)
using Texts = QHash<QString, QString>;

// Qt Test runs the private slots as tests. A slot named like another plus _data runs first and
// fills the table, and the test then runs once per row; renaming one of a pair without the other
// cuts the test off from its rows.
class TestRoadRule final : public QObject
{
    Q_OBJECT
private slots:
    void bearings_data()
    {
        QTest::addColumn<double>("lat1");
        QTest::addColumn<double>("lon1");
        QTest::addColumn<double>("lat2");
        QTest::addColumn<double>("lon2");
        QTest::addColumn<double>("initial");
        QTest::newRow("due north") << 34.0 << -81.0 << 34.001 << -81.0 << 0.0;
        // The target is 0.0000175 degrees west for 0.001 north: atan(0.0175) is about 1.003
        // degrees, so the bearing is 358.997, within the 0.01 allowed around 359. A bare atan2
        // would give -1.003.
        QTest::newRow("just west of north: 359.x, not -0.x")
            << 0.0 << 0.0 << 0.001 << -0.0000175 << 359.0;
        QTest::newRow("due south") << 34.0 << -81.0 << 33.999 << -81.0 << 180.0;
        QTest::newRow("east on the equator") << 0.0 << 10.0 << 0.0 << 10.001 << 90.0;
        // The raw longitude difference is -359.999 degrees, but the short way is 0.001 degrees
        // east. The sign of a plain subtraction would send the car west.
        QTest::newRow("east across the antimeridian")
            << 0.0 << 179.9995 << 0.0 << -179.9995 << 90.0;
        QTest::newRow("west across the antimeridian")
            << 0.0 << -179.9995 << 0.0 << 179.9995 << 270.0;
        // Both points have the same latitude with longitudes half a turn apart, so the shortest
        // path runs over the pole: the bearing is 0, not the 90 or 270 of travel along the
        // parallel.
        QTest::newRow("over the north pole") << 89.999 << 0.0 << 89.999 << 180.0 << 0.0;
        QTest::newRow("over the south pole") << -89.999 << 0.0 << -89.999 << 180.0 << 180.0;
        QTest::newRow("from the north pole: south") << 90.0 << 0.0 << 89.0 << 0.0 << 180.0;
        // So close to the pole the ground is nearly flat, and the pole, the start and the target
        // form a right-angled triangle with two equal sides. The bearing is therefore about 45
        // degrees, although the target lies a quarter turn of longitude to the east.
        QTest::newRow("near the pole, a quarter round") << 89.9 << 0.0 << 89.9 << 90.0 << 44.9956;
        // Two equal points have no direction; the row pins the answer to 0 so that callers get a
        // usable number. The return check in bearings() is left out for it.
        QTest::newRow("same point") << 10.0 << 10.0 << 10.0 << 10.0 << 0.0;
    }
    void bearings()
    {
        QFETCH(double, lat1);
        QFETCH(double, lon1);
        QFETCH(double, lat2);
        QFETCH(double, lon2);
        QFETCH(double, initial);
        const double b = InitialBearing(lat1, lon1, lat2, lon2);
        // The range needs its own check, because AngleBetween below sees -1 and 359 as the same
        // angle. The interval is half open: 360 itself must come back as 0.
        QVERIFY2(b >= 0 && b < 360, qPrintable(QString::number(b)));
        // Compared as angles and not as numbers, so a result of 359.999 still counts as close to
        // an expected 0.
        QVERIFY2(AngleBetween(b, initial) < 0.01, qPrintable(QString::number(b)));
        // A car that drove from 2 to 1 arrived heading back the way it set off, turned round.
        if (DistanceMetres(lat1, lon1, lat2, lon2) > 0) {
            const double back = FinalBearing(lat2, lon2, lat1, lon1);
            // b + 180 can pass 360, as in the westward row where 270 becomes 450; AngleBetween has
            // to reduce whole turns for this to hold.
            QVERIFY2(AngleBetween(back, b + 180) < 0.01, qPrintable(QString::number(back)));
        }
    }

    // The result is the smaller of the two angles between the directions, from 0 to 180 and
    // without a sign, so swapping the arguments changes nothing. Inputs outside 0..360 are
    // allowed: -90 and 270 are the same direction.
    void angles_data()
    {
        QTest::addColumn<double>("a");
        QTest::addColumn<double>("b");
        QTest::addColumn<double>("between");
        QTest::newRow("across north") << 359.0 << 1.0 << 2.0;
        QTest::newRow("across north, the other way") << 1.0 << 359.0 << 2.0;
        QTest::newRow("opposite") << 0.0 << 180.0 << 180.0;
        QTest::newRow("350 and 10") << 350.0 << 10.0 << 20.0;
        QTest::newRow("360 is 0") << 360.0 << 0.0 << 0.0;
        QTest::newRow("negative") << -90.0 << 270.0 << 0.0;
    }
    void angles()
    {
        QFETCH(double, a);
        QFETCH(double, b);
        QFETCH(double, between);
        // QCOMPARE allows doubles a relative error, which shrinks to nothing at 0. The rows
        // expecting 0 thus pass on an exact 0 alone.
        QCOMPARE(AngleBetween(a, b), between);
    }

    void destinationsRoundTrip()
    {
        double lat = 0;
        double lon = 0;
        // The start is 0.0001 degrees, about 11 m, short of the antimeridian, and 100 m is about
        // 0.0009 degrees on the equator. The end therefore lies near -179.9992, and a longitude
        // left unwrapped would read 180.0008.
        Destination(0.0, 179.9999, 90.0, 100.0, lat, lon);
        QVERIFY(lon < -179.99 && lon > -180); // across the antimeridian, into -180..180
        QVERIFY(std::fabs(DistanceMetres(0.0, 179.9999, lat, lon) - 100.0) < 1e-6);
        // One degree along a meridian is the radius times pi / 180, so this figure fixes the
        // sphere's radius at about 6371009 m. Another radius would shift distances against those
        // of the service.
        QVERIFY(std::fabs(DistanceMetres(0, 0, 1, 0) - 111195.08) < 0.01); // the service's sphere
    }

    void judge_data()
    {
        QTest::addColumn<Car>("car");
        QTest::addColumn<QList<Placement>>("sites");
        QTest::addColumn<int>("warns"); // index into sites, -1 none
        QTest::addColumn<QStringList>("verdicts");
        const Placement crossing;
        // Builds one site from the values a row cares about. The id stays 0, so sites in one row
        // count as different records even where they share a kind.
        const auto at = [](double bearing, double feet, QString direction = {},
                           QString kind = QStringLiteral("Level crossing")) {
            Placement s;
            s.bearing = bearing;
            s.feet = feet;
            s.direction = std::move(direction);
            s.kind = std::move(kind);
            return s;
        };
        // 90 km/h: 25 m/s x 12 s = 300 m = 984 ft.
        QTest::newRow("ahead, within the lead")
            << car(90, 0) << QList<Placement>{at(0, 900)} << 0 << QStringList{"warns"};
        QTest::newRow("ahead, beyond the lead")
            << car(90, 0) << QList<Placement>{at(0, 990)} << -1 << QStringList{"too far"};
        QTest::newRow("behind, however near")
            << car(90, 0) << QList<Placement>{at(180, 60)} << -1 << QStringList{"behind"};
        // Past a right angle the site is behind, and nearness does not excuse it: 300 ft is well
        // under the 150 m that widens the view in the next rows.
        QTest::newRow("95 degrees off, near")
            << car(90, 0) << QList<Placement>{at(95, 300)} << -1 << QStringList{"behind"};
        // Close to the car the view ahead is wider: 480 ft is 146 m and 60 degrees off still
        // warns, while 500 ft is 152 m and the same angle is aside.
        QTest::newRow("60 degrees off, nearer than 150 m")
            << car(90, 0) << QList<Placement>{at(60, 480)} << 0 << QStringList{"warns"};
        QTest::newRow("60 degrees off, 150 m or more")
            << car(90, 0) << QList<Placement>{at(60, 500)} << -1 << QStringList{"aside"};
        QTest::newRow("29 degrees off, far")
            << car(90, 0) << QList<Placement>{at(29, 900)} << 0 << QStringList{"warns"};
        QTest::newRow("course 350, site at 10: across 0/360")
            << car(90, 350) << QList<Placement>{at(10, 900)} << 0 << QStringList{"warns"};
        // From 335 to 10 is 35 degrees across north. Beyond 150 m that is too far off, while the
        // 29 degrees of an earlier row pass, so the narrow view ends between the two.
        QTest::newRow("course 10, site at 335: 35 off")
            << car(90, 10) << QList<Placement>{at(335, 900)} << -1 << QStringList{"aside"};
        QTest::newRow("course missing: a site behind is a candidate")
            << car(90, std::nullopt) << QList<Placement>{at(180, 900)} << 0 << QStringList{"warns"};
        // Without a speed there is no lead to work out, so the whole 1000 ft range applies, and
        // the site exactly on it still warns.
        QTest::newRow("speed and course missing: warns at the range")
            << car(std::nullopt, std::nullopt) << QList<Placement>{at(0, 1000)} << 0
            << QStringList{"warns"};
        // A standing car has a lead of 0 m, raised to the floor of 150 m, or 492 ft. The course is
        // set aside, so the site at 180 degrees is not behind; 490 ft is inside and the 500 ft of
        // the next row is not.
        QTest::newRow("speed 0: its course is noise, 150 m")
            << car(0, 0) << QList<Placement>{at(180, 490)} << 0 << QStringList{"warns"};
        QTest::newRow("speed 0: beyond 150 m")
            << car(0, 0) << QList<Placement>{at(0, 500)} << -1 << QStringList{"too far"};
        QTest::newRow("walking pace: 150 m")
            << car(5, 0) << QList<Placement>{at(0, 492)} << 0 << QStringList{"warns"};
        // 250 km/h: 69.4 m/s x 12 s = 833 m, capped by the 1000 ft radius.
        QTest::newRow("250 km/h: capped by the radius")
            << car(250, 90) << QList<Placement>{at(90, 1000), at(90, 1001)} << 0
            << QStringList{"warns", "too far"};
        QTest::newRow("directed, our way")
            << car(90, 10) << QList<Placement>{at(10, 500, "0")} << 0 << QStringList{"warns"};
        // The site lies dead ahead, but the traffic it is meant for heads 56 and the car 10. The
        // direction is judged apart from the site's bearing, and 46 degrees is too much.
        QTest::newRow("directed, 46 degrees off")
            << car(90, 10) << QList<Placement>{at(10, 500, "56")} << -1
            << QStringList{"other direction"};
        QTest::newRow("directed, the other carriageway")
            << car(90, 10) << QList<Placement>{at(10, 500, "190")} << -1
            << QStringList{"other direction"};
        // One matching direction is enough: a course of 350 is 170 degrees from 180 but 20 from
        // 10, counted across north.
        QTest::newRow("two directions, across 0/360")
            << car(90, 350) << QList<Placement>{at(350, 500, "180, 10")} << 0
            << QStringList{"warns"};
        QTest::newRow("two directions, neither ours")
            << car(90, 0) << QList<Placement>{at(0, 500, "90,270")} << -1
            << QStringList{"other direction"};
        QTest::newRow("directed, course missing")
            << car(90, std::nullopt) << QList<Placement>{at(0, 500, "180")} << 0
            << QStringList{"warns"};
        QTest::newRow("direction not a number: any traffic")
            << car(90, 0) << QList<Placement>{at(0, 500, "north")} << 0 << QStringList{"warns"};
        // One bad value voids the whole text. Were the 180 kept, this northbound car would get
        // "other direction" instead of a warning.
        QTest::newRow("direction 360: any traffic")
            << car(90, 0) << QList<Placement>{at(0, 500, "180,360")} << 0 << QStringList{"warns"};
        QTest::newRow("the nearest warns")
            << car(90, 0) << QList<Placement>{at(0, 800), at(5, 400), at(355, 600)} << 1
            << QStringList{"nearer", "warns", "nearer"};
        // The kinds differ on purpose. At 400 ft, 5 degrees is about 35 ft across, so two sites of
        // one kind would be merged and the tie would not show as "nearer".
        QTest::newRow("at equal distance, the later")
            << car(90, 0) << QList<Placement>{at(0, 400, {}, "Bridge"), at(5, 400, {}, "Tunnel")}
            << 1 << QStringList{"nearer", "warns"};
        // The second and third tracks lie about 35 and 63 ft from the first and merge with it. The
        // camera is just 20 ft from it but of another kind, so it stays a site of its own that
        // lost to a nearer one.
        QTest::newRow("three tracks of one crossing")
            << car(90, 0)
            << QList<Placement>{at(0, 500), at(2, 530), at(358, 560),
                                at(0, 520, {}, "Speed camera")}
            << 0 << QStringList{"warns", "merged", "merged", "nearer"};
        QTest::newRow("a site where the car is")
            << car(90, 0) << QList<Placement>{at(0, 0)} << 0 << QStringList{"warns"};
        QTest::newRow("across the antimeridian")
            << car(90, 90, 0.0, 179.9995) << QList<Placement>{at(90, 700)} << 0
            << QStringList{"warns"};
        // The car is 0.0005 degrees, about 56 m, short of the pole. The site 700 ft ahead lies
        // beyond it on the opposite meridian, where comparing latitudes or longitudes would not
        // tell ahead from behind.
        QTest::newRow("over the north pole")
            << car(90, 0, 89.9995, 0.0) << QList<Placement>{at(0, 700), at(180, 700)} << 0
            << QStringList{"warns", "behind"};
        QTest::newRow("empty answer") << car(90, 0) << QList<Placement>{} << -1 << QStringList{};
    }
    void judge()
    {
        QFETCH(Car, car);
        QFETCH(QList<Placement>, sites);
        QFETCH(int, warns);
        QFETCH(QStringList, verdicts);
        const std::vector<RoadSite> answered = answer(car, sites);
        // Starts with nothing warned, so no verdict here can be "held back"; that needs a history,
        // which heldBack() supplies.
        const RoadDecision d = JudgeRoad(car, answered, {}, road(), kNow);
        QCOMPARE(names(d.verdicts), verdicts);
        QCOMPARE(d.warns ? int(*d.warns) : -1, warns);
        // One warning leaves one record, even in the row where two more tracks merge into it. The
        // neighbours need no records, since a warned site also holds back those of its kind close
        // by.
        QCOMPARE(d.warned.size(), size_t(warns >= 0 ? 1 : 0));
        if (warns >= 0) {
            QCOMPARE(d.warned.front().id, answered[size_t(warns)].id);
            QCOMPARE(d.warned.front().warnedAt, kNow);
        }
    }

    // What has warned holds a site back; a site is its id and its place; a neighbour of the
    // same kind counts as warned with it.
    void heldBack_data()
    {
        QTest::addColumn<int>("id");
        QTest::addColumn<double>("warnedBearing"); // where the warned record lies, from the site
        QTest::addColumn<double>("warnedFeet");
        QTest::addColumn<QString>("warnedKind");
        QTest::addColumn<bool>("held");
        QTest::newRow("the same record") << 7 << 0.0 << 0.0 << "Level crossing" << true;
        // An id counts as the same site within about two miles: 1.9 is held back and 2.1 is not.
        // Distance has to be part of the key, or an id used again elsewhere would silence the
        // other site.
        QTest::newRow("same id, 1.9 miles off: the same site")
            << 7 << 0.0 << 1.9 * 5280 << "Level crossing" << true;
        QTest::newRow("same id, 2.1 miles off: another site")
            << 7 << 0.0 << 2.1 * 5280 << "Level crossing" << false;
        QTest::newRow("another id, 100 ft off, same kind: merged")
            << 8 << 90.0 << 100.0 << "Level crossing" << true;
        QTest::newRow("another id, 100 ft off, another kind")
            << 8 << 90.0 << 100.0 << "Speed camera" << false;
        // With the row of 100 ft, this puts the default merging distance between 100 and 170 ft.
        QTest::newRow("another id, 170 ft off, same kind")
            << 8 << 90.0 << 170.0 << "Level crossing" << false;
    }
    void heldBack()
    {
        QFETCH(int, id);
        QFETCH(double, warnedBearing);
        QFETCH(double, warnedFeet);
        QFETCH(QString, warnedKind);
        QFETCH(bool, held);
        const Car c = car(90, 0);
        Placement placement;
        // 600 ft straight ahead is inside the 984 ft lead at 90 km/h, so the site would warn if
        // the record did not hold it back. That makes the record the one thing each row tests.
        placement.feet = 600;
        placement.id = 7;
        const RoadSite site = place(c, placement, 0);
        WarnedSite w;
        w.id = id;
        w.kind = warnedKind;
        Destination(site.latitude, site.longitude, warnedBearing, warnedFeet * kFeet, w.latitude,
                    w.longitude);
        w.warnedAt = kNow - 60 * kSecond;
        RoadSettings s = road();
        // With Leave, a record 1.9 miles from the car would re-arm after a minute and be dropped
        // before it could hold anything back.
        s.rearmAfter = RearmAfter::Hour; // nothing re-arms within the minute
        const RoadDecision d = JudgeRoad(c, {site}, {w}, s, kNow);
        QCOMPARE(names(d.verdicts), QStringList{held ? "held back" : "warns"});
        // A held site adds nothing, so the old record stays alone. Otherwise the new warning joins
        // it, and the old one must survive as well: it belongs to another site.
        QCOMPARE(d.warned.size(), size_t(held ? 1 : 2));
    }

    void rearm_data()
    {
        // The enum travels as an int, because RearmAfter is not declared as a meta type above;
        // rearm() casts it back.
        QTest::addColumn<int>("after"); // RearmAfter
        QTest::addColumn<double>("carFeet");
        QTest::addColumn<double>("seconds"); // since the warning
        QTest::addColumn<bool>("rearmed");
        const int leave = int(RearmAfter::Leave);
        const int hour = int(RearmAfter::Hour);
        QTest::newRow("leave: still within 1300 ft") << leave << 1290.0 << 600.0 << false;
        QTest::newRow("leave: beyond, 10 s on") << leave << 1310.0 << 10.0 << true;
        // Leaving takes distance and time together: 1310 ft is far enough, but 3 s is too soon and
        // 5 s is enough. The delay keeps a single jump in position from re-arming a site at once.
        QTest::newRow("leave: beyond, 3 s on") << leave << 1310.0 << 3.0 << false;
        QTest::newRow("leave: beyond, 5 s on") << leave << 1310.0 << 5.0 << true;
        // The time since the warning is negative here. The record stays although the car is far
        // off, so a clock put back does not cause a second warning.
        QTest::newRow("leave: clock set back") << leave << 5000.0 << -600.0 << false;
        QTest::newRow("hour: far, ten minutes on") << hour << 5000.0 << 600.0 << false;
        // The hour has to be over, so exactly 3600 s still holds; the next row re-arms one second
        // later with the car on the spot, as distance plays no part in this mode.
        QTest::newRow("hour: exactly an hour on") << hour << 5000.0 << 3600.0 << false;
        QTest::newRow("hour: an hour and a second on") << hour << 0.0 << 3601.0 << true;
    }
    void rearm()
    {
        QFETCH(int, after);
        QFETCH(double, carFeet);
        QFETCH(double, seconds);
        QFETCH(bool, rearmed);
        RoadSettings s = road();
        s.rearmAfter = RearmAfter(after);
        WarnedSite w;
        w.id = 3;
        w.latitude = kLat;
        w.longitude = kLon;
        w.warnedAt = kNow;
        Car c = car(90, 0);
        Destination(kLat, kLon, 45.0, carFeet * kFeet, c.latitude, c.longitude);
        // RearmWarned returns the records that still hold. With a single record going in, an empty
        // result means it has re-armed.
        const WarnedSites left = RearmWarned(c, {w}, s, kNow + seconds * kSecond);
        QCOMPARE(left.empty(), rearmed);
    }

    // A drive north past a site and on, a U-turn 400 m beyond it, the way back past it, and a
    // second pass northwards: one warning per pass, each at the lead distance for the speed
    // (within one 2 s tick), never for the site behind.
    void drivePastAndBack()
    {
        const RoadSite site{5, kLat, kLon, 0, QStringLiteral("Level crossing"), {}};
        const double speed = 25.0; // m/s, 90 km/h: warns at 300 m
        // Ticks are 2 s apart, so the car moves 50 m between them.
        const double step = speed * 2;
        WarnedSites warned;
        double now = kNow;
        QList<double> warnedAtMetres; // signed: south of the site negative
        const auto tick = [&](double metresNorth, double course) {
            Car c;
            // A negative distance at bearing 0 puts the car south of the site, so one signed
            // number describes the whole road.
            Destination(kLat, kLon, 0, metresNorth, c.latitude, c.longitude);
            c.speedMps = speed;
            c.courseDeg = course;
            RoadSite answered = site;
            // The distance carries no sign, as in a real answer. Whether the site is ahead has to
            // come from the two positions and the course.
            answered.distanceFeet = static_cast<int>(std::lround(std::fabs(metresNorth) / kFeet));
            std::vector<RoadSite> sites;
            if (answered.distanceFeet <= 1000) // what a 1000-foot FindNear answers
                sites.push_back(answered);
            const RoadDecision d = JudgeRoad(c, sites, warned, road(), now);
            // Carried over after each tick, with or without a warning, because JudgeRoad also
            // drops the records that have re-armed. Storing it after warnings alone would lose
            // that, and the site would stay quiet on the way back.
            warned = d.warned;
            if (d.warns)
                warnedAtMetres << metresNorth;
            now += 2 * kSecond;
        };
        // The far end is chosen closely: 400 m is 1312 ft, just past the re-arm distance, which
        // rearm() places between 1290 and 1310 ft. Turning one step earlier, at 350 m, would leave
        // the record in place and cost the second warning.
        for (double m = -1000; m <= 400; m += step) // north, past it, 400 m on
            tick(m, 0);
        for (double m = 400; m >= -1000; m -= step) // U-turn: south, past it again
            tick(m, 180);
        for (double m = -1000; m <= 0; m += step) // north once more
            tick(m, 0);
        QCOMPARE(warnedAtMetres.size(), 3);
        // The warning belongs to the first tick at or inside 300 m, so it falls in -300 to just
        // under -250. An earlier one breaks the lead, a later one means a tick was missed.
        QVERIFY2(warnedAtMetres[0] >= -300 && warnedAtMetres[0] < -300 + step,
                 qPrintable(QString::number(warnedAtMetres[0])));
        QVERIFY2(warnedAtMetres[1] <= 300 && warnedAtMetres[1] > 300 - step,
                 qPrintable(QString::number(warnedAtMetres[1])));
        QVERIFY2(warnedAtMetres[2] >= -300 && warnedAtMetres[2] < -300 + step,
                 qPrintable(QString::number(warnedAtMetres[2])));
    }

    // A U-turn without leaving: the site passed, turned round within 400 ft (RearmFeet not
    // reached), it stays quiet on the way back.
    void turningBackWithoutLeavingStaysQuiet()
    {
        const RoadSite site{5, kLat, kLon, 0, QStringLiteral("Level crossing"), {}};
        WarnedSites warned;
        double now = kNow;
        int warnings = 0;
        // At 15 m/s the lead is 180 m, so -250 is too far and -100 gives the one warning. The
        // ticks at 50 and 120 m lie inside the lead too, and the record in warned holds them back.
        // The largest distance, 250 m or 820 ft, is short of re-arming.
        for (double m : {-250.0, -100.0, 50.0, 120.0, 50.0, -100.0, -250.0}) {
            Car c;
            Destination(kLat, kLon, 0, m, c.latitude, c.longitude);
            c.speedMps = 15;
            c.courseDeg = m <= 120 && warnings == 0 ? 0 : 180;
            RoadSite answered = site;
            answered.distanceFeet = static_cast<int>(std::lround(std::fabs(m) / kFeet));
            const RoadDecision d = JudgeRoad(c, {answered}, warned, road(), now);
            warned = d.warned;
            warnings += d.warns ? 1 : 0;
            now += 2 * kSecond;
        }
        QCOMPARE(warnings, 1);
    }

    void settings_data()
    {
        QTest::addColumn<Texts>("texts");
        QTest::addColumn<RoadSettings>("expected");
        const RoadSettings defaults;
        QTest::newRow("nothing set") << Texts{} << defaults;
        RoadSettings all;
        all.rule = AlertRule::Road;
        all.leadSeconds = 8.5;
        all.rangeFeet = 6500;
        all.rearmFeet = 2000;
        all.mergeFeet = 0;
        all.rearmAfter = RearmAfter::Hour;
        // Names are read without regard to case or outer blanks, as " Road " and "HOUR" show. A
        // merging distance of 0 is a valid value and not a missing one, and 6500 is still within
        // range.
        QTest::newRow("every key")
            << Texts{{"Alerts/Rule", " Road "},    {"Alerts/LeadSeconds", "8.5"},
                     {"Alerts/RangeFeet", "6500"}, {"Alerts/RearmFeet", "2000"},
                     {"Alerts/MergeFeet", "0"},    {"Alerts/RearmAfter", "HOUR"}}
            << all;
        // Each setting falls back on its own. "nan" deserves its row because Qt's number parsing
        // accepts it, and since every comparison with it is false, a range check written as two
        // rejections would let it through.
        QTest::newRow("bad texts: each its default")
            << Texts{{"Alerts/Rule", "roads"},       {"Alerts/LeadSeconds", "nan"},
                     {"Alerts/RangeFeet", "1000ft"}, {"Alerts/RearmFeet", ""},
                     {"Alerts/MergeFeet", "fifty"},  {"Alerts/RearmAfter", "never"}}
            << defaults;
        // A value out of range gives the default and not the nearest limit: 6501 ft does not
        // become 6500.
        QTest::newRow("out of range: each its default") << Texts{{"Alerts/LeadSeconds", "0"},
                                                                 {"Alerts/RangeFeet", "6501"},
                                                                 {"Alerts/RearmFeet", "-5"},
                                                                 {"Alerts/MergeFeet", "1e9"}}
                                                        << defaults;
        RoadSettings edges = defaults;
        edges.leadSeconds = 60;
        edges.rangeFeet = 100;
        edges.rearmFeet = 26400;
        edges.mergeFeet = 1000;
        QTest::newRow("at the edges") << Texts{{"Alerts/LeadSeconds", "60"},
                                               {"Alerts/RangeFeet", "100"},
                                               {"Alerts/RearmFeet", "26400"},
                                               {"Alerts/MergeFeet", "1000"}}
                                      << edges;
        RoadSettings rounded = defaults;
        rounded.rangeFeet = 1500;
        // Rounded to the nearest foot, where cutting off the fraction would give 1499.
        QTest::newRow("feet rounded") << Texts{{"Alerts/RangeFeet", "1499.6"}} << rounded;
    }
    void settings()
    {
        // The alias Texts is needed here: the comma in QHash<QString, QString> would split the
        // macro's arguments.
        QFETCH(Texts, texts);
        QFETCH(RoadSettings, expected);
        // The parser reads through a lookup function, so the test needs no settings store. No
        // value means the key is missing; an empty text is a value that is present but bad, and
        // both lead to the default.
        const RoadSettings got =
            ParseRoadSettings([&texts](const QString& key) -> std::optional<QString> {
                if (!texts.contains(key))
                    return std::nullopt;
                return texts.value(key);
            });
        // Compared field by field, so a failure points at the setting concerned. A new setting
        // needs a line here, or its parsing goes unchecked.
        QCOMPARE(int(got.rule), int(expected.rule));
        QCOMPARE(got.leadSeconds, expected.leadSeconds);
        QCOMPARE(got.rangeFeet, expected.rangeFeet);
        QCOMPARE(got.rearmFeet, expected.rearmFeet);
        QCOMPARE(got.mergeFeet, expected.mergeFeet);
        QCOMPARE(int(got.rearmAfter), int(expected.rearmAfter));
    }

    void warningFeet_data()
    {
        QTest::addColumn<double>("speedKmh"); // negative: unknown
        QTest::addColumn<int>("rangeFeet");
        QTest::addColumn<double>("feet");
        QTest::newRow("unknown: the range") << -1.0 << 1000 << 1000.0;
        QTest::newRow("standing: 150 m") << 0.0 << 1000 << 150 / kFeet;
        QTest::newRow("48 km/h: 150 m still") << 45.0 << 1000 << 150 / kFeet;
        QTest::newRow("90 km/h: 300 m") << 90.0 << 1000 << 300 / kFeet;
        // 130 km/h is 36.1 m/s, and 12 s of it is 433 m or about 1422 ft, more than the range
        // allows. The next row raises the range and gets the full 433 m.
        QTest::newRow("130 km/h: capped") << 130.0 << 1000 << 1000.0;
        QTest::newRow("130 km/h, range 6500: 433 m") << 130.0 << 6500 << 433.3333 / kFeet;
        // The range is applied after the 150 m floor: 492 ft is cut to 300. In the other order a
        // short range would have no effect on a slow car.
        QTest::newRow("range under 150 m caps it") << 0.0 << 300 << 300.0;
    }
    void warningFeet()
    {
        QFETCH(double, speedKmh);
        QFETCH(int, rangeFeet);
        QFETCH(double, feet);
        RoadSettings s = road();
        s.rangeFeet = rangeFeet;
        // Unknown and standing must stay apart: the first gives the whole range, the second 150 m.
        const std::optional<double> speed =
            speedKmh < 0 ? std::nullopt : std::optional<double>(speedKmh / 3.6);
        // The tolerance of 0.01 ft covers the expected 433.3333 m, which is itself cut short.
        QVERIFY2(std::fabs(WarningFeet(speed, s) - feet) < 0.01,
                 qPrintable(QString::number(WarningFeet(speed, s))));
    }

    void directions_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QList<double>>("degrees");
        QTest::newRow("one") << "90" << QList<double>{90};
        QTest::newRow("two, blanks") << " 90 , 270 " << QList<double>{90, 270};
        QTest::newRow("0 and 359.5") << "0,359.5" << QList<double>{0, 359.5};
        QTest::newRow("empty") << "" << QList<double>{};
        QTest::newRow("not a number") << "east" << QList<double>{};
        QTest::newRow("360") << "360" << QList<double>{};
        QTest::newRow("negative") << "-10" << QList<double>{};
        // A third value voids the text; the first two are not kept. An empty result means a site
        // for any traffic, so a text that cannot be read leads to a warning rather than to
        // silence.
        QTest::newRow("three") << "0,90,180" << QList<double>{};
        QTest::newRow("one of two bad") << "90,x" << QList<double>{};
        QTest::newRow("nan") << "nan" << QList<double>{};
    }
    void directions()
    {
        QFETCH(QString, text);
        QFETCH(QList<double>, degrees);
        const Direction d = ParseDirection(text);
        QCOMPARE(QList<double>(d.degrees.begin(), d.degrees.end()), degrees);
    }

    void spoken_data()
    {
        using ulvane::settings::Units;
        QTest::addColumn<Units>("units");
        QTest::addColumn<int>("feet");
        QTest::addColumn<QString>("text");
        const auto row = [](const char* name, Units units, int feet, const char* text) {
            QTest::newRow(name) << units << feet << QString::fromUtf8(text);
        };
        row("400", Units::Feet, 400, "Level crossing ahead, 400 feet");
        // Rounded down in steps of 50 ft below 1000 and 100 ft from there on: 449 gives 400 and
        // 1080 gives 1000. Rounding to the nearest would announce 450 and tell the driver there is
        // more road left than there is.
        row("449: down, never farther than it is", Units::Feet, 449,
            "Level crossing ahead, 400 feet");
        row("450", Units::Feet, 450, "Level crossing ahead, 450 feet");
        row("999", Units::Feet, 999, "Level crossing ahead, 950 feet");
        row("1000", Units::Feet, 1000, "Level crossing ahead, 1000 feet");
        row("1080: 100 ft steps", Units::Feet, 1080, "Level crossing ahead, 1000 feet");
        row("6499", Units::Feet, 6499, "Level crossing ahead, 6400 feet");
        row("50", Units::Feet, 50, "Level crossing ahead, 50 feet");
        // Below one step, rounding down would say "0 feet", so the distance is left out. Zero and
        // negative distances take the same way.
        row("49: here", Units::Feet, 49, "Level crossing ahead");
        row("0", Units::Feet, 0, "Level crossing ahead");
        row("negative", Units::Feet, -5, "Level crossing ahead");
        // Metres from the exact length, down to 10 m steps, from 1000 m 50 m steps.
        row("m: 400 ft (121.9 m)", Units::Metres, 400, "Level crossing ahead, 120 metres");
        // 399.9 m must give 390. Rounding to whole metres first would make it 400, farther than
        // the site is.
        row("m: 1312 ft (399.9 m), never farther", Units::Metres, 1312,
            "Level crossing ahead, 390 metres");
        row("m: 1313 ft (400.2 m)", Units::Metres, 1313, "Level crossing ahead, 400 metres");
        row("m: 3280 ft (999.7 m)", Units::Metres, 3280, "Level crossing ahead, 990 metres");
        // The longer steps start by the exact length in metres: 3281 ft is 1000.05 m and falls
        // under them, while 3280 ft is 999.7 m and still uses steps of 10.
        row("m: 3281 ft (1000.05 m)", Units::Metres, 3281, "Level crossing ahead, 1000 metres");
        row("m: 3500 ft (1066.8 m): 50 m steps", Units::Metres, 3500,
            "Level crossing ahead, 1050 metres");
        row("m: 6500 ft (1981.2 m)", Units::Metres, 6500, "Level crossing ahead, 1950 metres");
        row("m: 33 ft (10.06 m)", Units::Metres, 33, "Level crossing ahead, 10 metres");
        // In metres the distance is dropped below 10 m, so 32 ft is spoken without one although it
        // would be a step short of nothing in metres alone; 33 ft, at 10.06 m, is the first to be
        // announced.
        row("m: 32 ft (9.75 m): here", Units::Metres, 32, "Level crossing ahead");
        row("m: 0", Units::Metres, 0, "Level crossing ahead");
        row("m: negative", Units::Metres, -5, "Level crossing ahead");
    }
    void spoken()
    {
        QFETCH(ulvane::settings::Units, units);
        QFETCH(int, feet);
        QFETCH(QString, text);
        QCOMPARE(AheadText(QStringLiteral("Level crossing"), feet, units), text);
    }

    // With no kind a fixed phrase takes its place, and the distance follows the same rules as
    // before: 300 ft is 91.4 m and gives 90, and 20 ft is 6.1 m, under one step, so no distance is
    // spoken.
    void spokenWithoutAKind()
    {
        using ulvane::settings::Units;
        QCOMPARE(AheadText({}, 300, Units::Feet),
                 QStringLiteral("Ondari Weapons of Mass Destruction site ahead, 300 feet"));
        QCOMPARE(AheadText({}, 300, Units::Metres),
                 QStringLiteral("Ondari Weapons of Mass Destruction site ahead, 90 metres"));
        QCOMPARE(AheadText({}, 20, Units::Metres),
                 QStringLiteral("Ondari Weapons of Mass Destruction site ahead"));
    }
};

// The main function made here starts a QCoreApplication, so the test runs without a display. The
// class is declared in a .cpp file, which is why the moc output has to be included after it.
QTEST_GUILESS_MAIN(TestRoadRule)
#include "tst_roadrule.moc"

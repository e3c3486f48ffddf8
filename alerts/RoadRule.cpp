/*
 * Decides which site, if any, deserves a warning now, and words that warning. JudgeRoad drops
 * expired entries from the warned list, tests each site for direction, distance and earlier
 * warnings, and picks the nearest that passes. Nothing is remembered here between calls: the
 * caller must pass the warned list of one RoadDecision into the next call, or the same site would
 * warn again and again. Points in time are counted in days, distances to sites in feet.
 */
#include "alerts/RoadRule.h"

#include "common/DateTime.h"
#include "common/Geo.h"
#include "common/NumberText.h"

#include <QCoreApplication>
#include <QStringList>

#include <algorithm>
#include <cmath>

namespace ulvane::alerts {

namespace {

using namespace ulvane::geo;

constexpr double kSecondsPerDay = 86400.0;
// Nearer than this the bearing to a site says nothing: it is where the car is.
constexpr double kHereMetres = 0.5;

double feetBetween(double lat1, double lon1, double lat2, double lon2)
{
    return DistanceMetres(lat1, lon1, lat2, lon2) / kMetresPerFoot;
}

// The id alone is not enough: a site with a known id but more than kSameSiteFeet from where it
// warned counts as a new one.
bool sameSite(const WarnedSite& w, const RoadSite& s)
{
    return w.id == s.id &&
           feetBetween(w.latitude, w.longitude, s.latitude, s.longitude) <= kSameSiteFeet;
}

// A mergeFeet of 0 switches merging off. Kinds must match exactly.
bool mergesWith(const RoadSite& s, const QString& kind, double lat, double lon, int mergeFeet)
{
    return mergeFeet > 0 && s.kind == kind &&
           feetBetween(lat, lon, s.latitude, s.longitude) <= mergeFeet;
}

bool heldBack(const RoadSite& s, const WarnedSites& warned, int mergeFeet)
{
    return std::any_of(warned.begin(), warned.end(), [&](const WarnedSite& w) {
        return sameSite(w, s) || mergesWith(s, w.kind, w.latitude, w.longitude, mergeFeet);
    });
}

// The course when it can be trusted: known, and the car not standing.
std::optional<double> movingCourse(const Car& car)
{
    if (!car.courseDeg || !std::isfinite(*car.courseDeg))
        return std::nullopt;
    // An unknown speed does not count as standing, so the course is still used then.
    if (car.speedMps && *car.speedMps < kStandingMps)
        return std::nullopt;
    return NormalizedBearing(*car.courseDeg);
}

// Behind, Aside, OtherDirection, or nullopt for a candidate.
std::optional<Verdict> notAhead(const Car& car, const RoadSite& s, std::optional<double> course)
{
    // Without a course no site can be ruled out by direction, and distance alone decides.
    if (!course)
        return std::nullopt;
    if (DistanceMetres(car.latitude, car.longitude, s.latitude, s.longitude) >= kHereMetres) {
        const double off = AngleBetween(
            *course, InitialBearing(car.latitude, car.longitude, s.latitude, s.longitude));
        if (off > kNearAheadDegrees)
            return Verdict::Behind;
        // The bearing to a site beside the road swings out as the car draws level: 20 m to the
        // side is about 6 degrees off at 200 m ahead, but 45 degrees at 20 m. Within kNearMetres
        // the kAheadDegrees limit is therefore waived and only the Behind test above counts.
        const bool near = s.distanceFeet * kMetresPerFoot < kNearMetres;
        if (!near && off > kAheadDegrees)
            return Verdict::Aside;
    }
    // A site without directions applies to all traffic; with several, matching one is enough.
    if (!s.direction.degrees.empty() &&
        std::none_of(s.direction.degrees.begin(), s.direction.degrees.end(),
                     [&](double d) { return AngleBetween(*course, d) <= kDirectionDegrees; }))
        return Verdict::OtherDirection;
    return std::nullopt;
}

} // namespace

// One bad part discards the whole text: "90,270" gives two directions, while "90,400" gives none,
// not just 90. An empty result makes notAhead skip the direction test, so an unreadable direction
// leads to a warning and not to silence.
Direction ParseDirection(const QString& text)
{
    const QStringList parts = text.split(QLatin1Char(','));
    if (parts.size() > 2)
        return {};
    Direction out;
    for (const QString& part : parts) {
        const auto v = ulvane::ReadDouble(part.trimmed());
        if (!v || *v < 0 || *v >= 360.0)
            return {};
        out.degrees.push_back(*v);
    }
    return out;
}

double WarningFeet(std::optional<double> speedMps, const RoadSettings& settings)
{
    const double range = settings.rangeFeet;
    if (!speedMps || !std::isfinite(*speedMps) || *speedMps < 0)
        return range;
    // At 30 m/s with a lead of 10 s this is 300 m, or about 984 feet. The lower bound keeps a slow
    // car from being warned too late, and the configured range caps the result in either case. An
    // unknown speed has already returned the full range.
    const double metres = std::max(kNearMetres, *speedMps * settings.leadSeconds);
    return std::min(range, metres / kMetresPerFoot);
}

WarnedSites RearmWarned(const Car& car, const WarnedSites& warned, const RoadSettings& settings,
                        double now)
{
    WarnedSites kept;
    kept.reserve(warned.size());
    for (const WarnedSite& w : warned) {
        bool rearmed = false;
        if (settings.rearmAfter == RearmAfter::Hour) {
            rearmed = now > ulvane::AddHours(w.warnedAt, 1);
        } else {
            const bool left = feetBetween(car.latitude, car.longitude, w.latitude, w.longitude) >
                              settings.rearmFeet;
            // Both conditions must hold, so leaving and coming straight back within kRearmSeconds
            // does not warn twice. The division turns seconds into the days that now and warnedAt
            // are counted in: 43200 s is 0.5.
            rearmed = left && now >= w.warnedAt + kRearmSeconds / kSecondsPerDay;
        }
        if (!rearmed)
            kept.push_back(w);
    }
    return kept;
}

RoadDecision JudgeRoad(const Car& car, const std::vector<RoadSite>& sites,
                       const WarnedSites& warned, const RoadSettings& settings, double now)
{
    RoadDecision d;
    // Must come first: heldBack below tests against this shortened list, so a site whose entry has
    // just expired can warn in this same call.
    d.warned = RearmWarned(car, warned, settings, now);
    d.warningFeet = WarningFeet(car.speedMps, settings);
    // A site that passes every test but is not chosen keeps this value, meaning that another
    // candidate was preferred.
    d.verdicts.assign(sites.size(), Verdict::Nearer);
    const std::optional<double> course = movingCourse(car);
    for (size_t i = 0; i < sites.size(); ++i) {
        const RoadSite& s = sites[i];
        // The order of the tests decides which reason is reported: a distant site behind the car
        // is Behind, not TooFar. Among candidates at equal distance the later in the list wins,
        // because of the <= comparison.
        if (const auto no = notAhead(car, s, course))
            d.verdicts[i] = *no;
        else if (s.distanceFeet > d.warningFeet)
            d.verdicts[i] = Verdict::TooFar;
        else if (heldBack(s, d.warned, settings.mergeFeet))
            d.verdicts[i] = Verdict::HeldBack;
        else if (!d.warns || s.distanceFeet <= sites[*d.warns].distanceFeet)
            d.warns = i;
    }
    if (!d.warns)
        return d;
    const RoadSite& w = sites[*d.warns];
    d.verdicts[*d.warns] = Verdict::Warns;
    // Only sites still marked Nearer are relabelled, so the others keep their reason. Merged sites
    // get no entry of their own in the warned list; the one added below holds them back in later
    // calls through mergesWith.
    for (size_t i = 0; i < sites.size(); ++i)
        if (d.verdicts[i] == Verdict::Nearer && i != *d.warns &&
            mergesWith(sites[i], w.kind, w.latitude, w.longitude, settings.mergeFeet))
            d.verdicts[i] = Verdict::MergedWith;
    d.warned.push_back(WarnedSite{w.id, w.latitude, w.longitude, w.kind, now});
    return d;
}

// Rounds down, so the spoken distance is never more than the real one: 430 gives 400 and 1270
// gives 1200. Below 50 the result is 0, which AheadText takes as a sign to name no distance.
int SpokenFeet(int feet)
{
    if (feet < 50)
        return 0;
    const int step = feet < 1000 ? 50 : 100;
    return feet / step * step;
}

// Also rounds down: 1000 feet are 304 whole metres, spoken as 300, and 4000 feet are 1219, spoken
// as 1200. Below 33 feet the result is 0. The product is formed in long long because feet * 381
// would overflow an int from about 5.6 million feet.
int SpokenMetres(int feet)
{
    if (feet <= 0)
        return 0;
    // Whole metres, rounded down, in integers: 0.3048 = 381 / 1250.
    const long long metres = static_cast<long long>(feet) * 381 / 1250;
    const long long step = metres < 1000 ? 10 : 50;
    return static_cast<int>(metres / step * step);
}

QString AheadText(const QString& kind, int feet, settings::Units units)
{
    const bool metres = units == settings::Units::Metres;
    const int spoken = metres ? SpokenMetres(feet) : SpokenFeet(feet);
    // Each case is a complete sentence and not put together from pieces, so that a translation can
    // order its words freely and %n can select the plural form.
    if (kind.isEmpty()) {
        if (spoken == 0)
            return QCoreApplication::translate("ulvane::alerts::RoadRule",
                                               "Ondari Weapons of Mass Destruction site ahead");
        return metres
                   ? QCoreApplication::translate(
                         "ulvane::alerts::RoadRule",
                         "Ondari Weapons of Mass Destruction site ahead, %n metres", nullptr,
                         spoken)
                   : QCoreApplication::translate(
                         "ulvane::alerts::RoadRule",
                         "Ondari Weapons of Mass Destruction site ahead, %n feet", nullptr, spoken);
    }
    if (spoken == 0)
        return QCoreApplication::translate("ulvane::alerts::RoadRule", "%1 ahead").arg(kind);
    // translate fills in %n before arg inserts the kind, so a kind that itself contains "%n" is
    // left as it is.
    return (metres ? QCoreApplication::translate("ulvane::alerts::RoadRule", "%1 ahead, %n metres",
                                                 nullptr, spoken)
                   : QCoreApplication::translate("ulvane::alerts::RoadRule", "%1 ahead, %n feet",
                                                 nullptr, spoken))
        .arg(kind);
}

} // namespace ulvane::alerts

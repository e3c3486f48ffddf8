#pragma once
// The road rule: which site of one FindNear answer warns, for a car with a position, perhaps a
// speed and a course. Pure functions of their arguments (no clock, no settings file, no
// record of the service), so a table tests them as it tests a parser.
//
// For every answer, in this order:
//  1. Re-arm (RearmWarned): a warned site warns again once the car is more than RearmFeet from it
//     and at least 5 s after its warning (RearmAfter::Leave); under RearmAfter::Hour, strictly more
//     than an hour after it, as the seed's rule has it.
//  2. Ahead: with the course known, a site is a candidate when its initial great-circle bearing
//     from the car is within 30 degrees of the course, or within 90 when it is nearer than
//     150 m (492 ft); never one more than 90 off (behind). A site at the car's own place is
//     ahead. A course counts only while the car moves (speed unknown, or at least
//     kStandingMps): standing, and with no course, every site within range is a candidate.
//  3. Direction: a site that carries one (degrees of the traffic it concerns, one value or
//     two) is a candidate only when the course is within 45 degrees of one of them; with the
//     course unknown it is a candidate like any other.
//  4. Warning distance: max(150 m, speed x LeadSeconds), capped by RangeFeet; with the speed
//     unknown, RangeFeet. A candidate warns only at the service's distance or nearer.
//  5. Of the candidates within their warning distance that have not warned, the nearest warns
//     (at equal distance the later in the answer, as the seed takes the answer's last).
//  6. Sites of the same kind within MergeFeet of the one that warns count as warned with it;
//     a site of that kind within MergeFeet of a warned site in a later answer, too.
// A site is its id and its place: two records with the same id more than 2 miles apart are
// different sites (the service shares 16-bit ids beyond that), so one never holds the other
// back.
//
// How the window calls it, under Alerts/Rule=road:
//   on each FindNear answer (all its sites):
//     RoadDecision d = JudgeRoad(car, sites, m_warned, settings, now);
//     m_warned = d.warned;  if (d.warns) warn for sites[*d.warns] ...
//   on a tick without an answer (no query, or a failed one):
//     m_warned = RearmWarned(car, m_warned, settings, now);
//   Simulate Location clears m_warned, as it clears the seed's list.
// `now` is the clock seam's day count (AlertServices' clock), the seed's time.

#include "alerts/RoadSettings.h"
#include "common/Settings.h"

#include <QString>

#include <cstddef>
#include <optional>
#include <vector>

namespace ulvane::alerts {

/// Below this speed the course is noise: the car stands, and its course counts as unknown.
inline constexpr double kStandingMps = 1.0;
/// The least warning distance, and the nearness within which a site 90 degrees off is ahead.
inline constexpr double kNearMetres = 150.0;
inline constexpr double kAheadDegrees = 30.0;
inline constexpr double kNearAheadDegrees = 90.0;
inline constexpr double kDirectionDegrees = 45.0;
/// Records with one id farther apart than this are different sites.
inline constexpr double kSameSiteFeet = 2 * 5280.0;
/// A warned site re-arms no sooner than this after its warning.
inline constexpr double kRearmSeconds = 5.0;

/// The traffic a site concerns, in degrees 0 to below 360: none, one way, or both ways.
struct Direction
{
    std::vector<double> degrees; // empty: any traffic

    bool operator==(const Direction&) const = default;
};

/// The service's `direction` text: "90" or "90,270" (blanks allowed). Anything else (not a
/// number, out of 0..359.x, more than two values) is no direction: the site then concerns all
/// traffic, so a bad element never holds a warning back.
Direction ParseDirection(const QString& text);

/// The car at one tick.
struct Car
{
    double latitude = 0;
    double longitude = 0;
    std::optional<double> speedMps;
    std::optional<double> courseDeg;
};

/// One site of a FindNear answer.
struct RoadSite
{
    int id = 0;
    double latitude = 0;
    double longitude = 0;
    int distanceFeet = 0; // as the service gave it
    QString kind;         // DevKeys: the kind of site, the key merging goes by
    Direction direction;
};

/// A site that has warned: the place and kind it warned with, and when.
struct WarnedSite
{
    int id = 0;
    double latitude = 0;
    double longitude = 0;
    QString kind;
    double warnedAt = 0; // day count

    bool operator==(const WarnedSite&) const = default;
};

using WarnedSites = std::vector<WarnedSite>;

/// What became of one site of the answer.
enum class Verdict {
    Warns,
    Behind,         // more than 90 degrees off the course
    Aside,          // 30 to 90 degrees off, and 150 m or farther
    OtherDirection, // a directed site for traffic the other way
    TooFar,         // farther than the warning distance
    HeldBack,       // it (or a site it merges with) has warned and not re-armed
    Nearer,         // a candidate in reach, but another one was nearer
    MergedWith,     // same kind, within MergeFeet of the site that warns now
};

struct RoadDecision
{
    std::optional<size_t> warns;   // index into the answer's sites
    std::vector<Verdict> verdicts; // one per site, in the answer's order
    WarnedSites warned;            // the state to keep for the next answer
    double warningFeet = 0;        // the warning distance that applied
};

/// The warning distance in feet for a speed (see 4. above).
double WarningFeet(std::optional<double> speedMps, const RoadSettings& settings);

/// Drops the warned sites that have re-armed (see 1. above).
WarnedSites RearmWarned(const Car& car, const WarnedSites& warned, const RoadSettings& settings,
                        double now);

/// Judges one answer (see 1. to 6. above); RearmWarned runs first.
RoadDecision JudgeRoad(const Car& car, const std::vector<RoadSite>& sites,
                       const WarnedSites& warned, const RoadSettings& settings, double now);

/// A distance as a driver hears it, never more than it is: under 1000 ft down to 50 ft steps,
/// from 1000 ft down to 100 ft steps (449 -> 400, 1080 -> 1000); 0 below 50 ft (the site is
/// here).
int SpokenFeet(int feet);

/// The same distance in metres, from the exact length (1 ft = 0.3048 m), never more than it
/// is: under 1000 m down to 10 m steps, from 1000 m down to 50 m steps (the steps road signs
/// and navigation voices use: 1312 ft = 399.9 m -> 390, 3500 ft = 1066.8 m -> 1050); 0 below
/// 10 m (the site is here).
int SpokenMetres(int feet);

/// "Level crossing ahead, 400 feet" (with metres "Level crossing ahead, 120 metres"), in the
/// language loaded; without a distance to say, "Level crossing ahead". An empty kind is the
/// seed's "Ondari Weapons of Mass Destruction site".
QString AheadText(const QString& kind, int feet, settings::Units units = settings::Units::Feet);

} // namespace ulvane::alerts

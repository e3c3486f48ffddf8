#pragma once
// Speed and course over ground, beside the position: from the receiver's $GPRMC and $GPVTG
// sentences, from gpsd's TPV, or worked out from two fixes when the receiver sends only GLL.
// Every value is checked; one that is missing, not a number or out of range is unknown, and
// an unknown course never keeps a warning back (the road rule then takes every site in range).

#include "gps/KelvoLocation.h"

#include <QString>
#include <QStringView>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>

namespace KelvoLocation {

/// What the receiver says of the car's motion; either value may be unknown.
struct Motion
{
    std::optional<double> speedMps;  // metres a second over the ground, 0 to kMaxSpeedMps
    std::optional<double> courseDeg; // degrees from true north, 0 to below 360

    bool operator==(const Motion&) const = default;
};

/// 1000 knots: receivers stop reporting beyond it (the export limit), so more is noise.
inline constexpr double kMaxSpeedMps = 1000.0 * 1852.0 / 3600.0;
inline constexpr double kMetresPerSecondPerKnot = 1852.0 / 3600.0;

/// A speed in metres a second, or unknown when it is negative, not finite or above the limit.
std::optional<double> PlausibleSpeed(double metresPerSecond);

/// A course in [0, 360), or unknown (360 itself, negative, not finite).
std::optional<double> PlausibleCourse(double degrees);

/// "5.5" knots -> 2.829 m/s; unknown for an empty field or one PlausibleSpeed refuses.
std::optional<double> SpeedFromKnots(QStringView field);
/// "10.2" km/h -> 2.833 m/s, the same checks.
std::optional<double> SpeedFromKmh(QStringView field);
/// "054.7" -> 54.7; unknown for an empty field or one PlausibleCourse refuses.
std::optional<double> CourseFromField(QStringView field);

/// What one sentence says, when it is an RMC or VTG the reader reads (talker GP, or any with
/// AnyTalker). A fix the receiver marks void (RMC status V, mode N), or a sentence whose
/// checksum does not match, gives an unknown motion: a motion sentence with a "*hh" must match
/// even with Gps/Checksum off, since a spoilt course could only hold a warning back.
/// nullopt for any other sentence. `sentence` runs from "$" up to its carriage return.
///   $GPRMC,172330.89,A,4529.0790,N,12251.7080,W,5.50,054.7,221226,,,A*hh
///   $GPVTG,054.7,T,,M,5.50,N,10.19,K,A*hh
std::optional<Motion> DecodeMotionSentence(const QString& sentence, const GllRules& rules);

struct MotionScan
{
    int sentences = 0; // RMC and VTG sentences read, void ones included
    Motion motion;     // of the last of them
};

/// Scans text as ParseGllSentences does (complete sentences only, the last one wins).
MotionScan ParseMotionSentences(const QString& text, const GllRules& rules);

/// Motion from the fixes of a receiver that sends only positions: the latest fix against the
/// most recent earlier one at least kMinMetres from it, when that one is at most kMaxSeconds
/// older; otherwise unknown (standing, a first fix, a gap). The course is the heading on
/// arrival at the latest fix. Times are a steady clock's milliseconds.
class MotionTracker final
{
public:
    static constexpr double kMinMetres = 10.0;
    static constexpr int64_t kMaxMilliseconds = 10000;
    static constexpr size_t kMaxFixes = 64;

    /// Adds a fix and gives the motion it shows.
    Motion add(double latitude, double longitude, int64_t ms);
    /// Forgets every fix: the next one starts afresh (a void fix, the source changed).
    void reset();

private:
    struct Fix
    {
        double latitude;
        double longitude;
        int64_t ms;
    };
    std::deque<Fix> m_fixes;
};

} // namespace KelvoLocation

namespace KelvoLocation {

/// The motion the last ReadGpsPosition found, kept beside the position it gave: from that
/// read's last RMC or VTG, from gpsd's latest fix, or from the fixes so far when the read had
/// neither; all unknown when it decoded nothing or only the built-in position.
Motion LastMotion();

} // namespace KelvoLocation

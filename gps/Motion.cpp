/*
 * Turns RMC and VTG sentences, or a run of position fixes, into a speed and a course, either of
 * which may be unknown. Text is cut into sentences, each is checked and split into fields, and the
 * numbers pass through PlausibleSpeed or PlausibleCourse; the tracker's results end in the same
 * two checks. Decoding sentences keeps no state between calls, while the tracker holds its recent
 * fixes and relies on their times not going back.
 */
#include "gps/Motion.h"

#include "common/Geo.h"
#include "common/NumberText.h"

#include <QList>

#include <cmath>

namespace KelvoLocation {

namespace {

constexpr double kMetresPerSecondPerKmh = 1000.0 / 3600.0;

std::optional<double> number(QStringView field)
{
    if (field.trimmed().isEmpty())
        return std::nullopt;
    return ulvane::ReadDouble(field.toString());
}

// "$GPRMC" -> "RMC" for the talkers the rules admit; empty otherwise.
QString motionType(const QString& sentence, const GllRules& rules)
{
    // Six characters are "$", two of talker and three of type, so the indexing below stays within
    // the sentence.
    if (sentence.size() < 6 || sentence[0] != QLatin1Char('$'))
        return {};
    const QString type = sentence.mid(3, 3);
    if (type != QLatin1String("RMC") && type != QLatin1String("VTG"))
        return {};
    if (rules.anyTalker) {
        for (int i = 1; i <= 2; ++i)
            if (sentence[i] < QLatin1Char('A') || sentence[i] > QLatin1Char('Z'))
                return {};
    } else if (sentence.mid(1, 2) != QLatin1String("GP")) {
        return {};
    }
    return type;
}

// A "*hh" at the end must match the XOR of the characters between "$" and "*"; with
// `required` a sentence without one fails too.
bool checksumHolds(const QString& sentence, bool required)
{
    const qsizetype star = sentence.lastIndexOf(QLatin1Char('*'));
    if (star < 0)
        return !required;
    // The star must be third from the end, which leaves exactly two characters to read as hex.
    if (star != sentence.size() - 3)
        return false;
    bool ok = false;
    const uint expected = sentence.mid(star + 1).toUInt(&ok, 16);
    if (!ok)
        return false;
    uint sum = 0;
    for (qsizetype i = 1; i < star; ++i)
        sum ^= sentence[i].unicode() & 0xFFu;
    return sum == expected;
}

} // namespace

std::optional<double> PlausibleSpeed(double metresPerSecond)
{
    // NaN compares false with everything, so the range tests alone would let it through.
    if (!std::isfinite(metresPerSecond) || metresPerSecond < 0 || metresPerSecond > kMaxSpeedMps)
        return std::nullopt;
    return metresPerSecond;
}

std::optional<double> PlausibleCourse(double degrees)
{
    if (!std::isfinite(degrees) || degrees < 0 || degrees >= 360.0)
        return std::nullopt;
    return degrees;
}

std::optional<double> SpeedFromKnots(QStringView field)
{
    const auto v = number(field);
    return v ? PlausibleSpeed(*v * kMetresPerSecondPerKnot) : std::nullopt;
}

std::optional<double> SpeedFromKmh(QStringView field)
{
    const auto v = number(field);
    return v ? PlausibleSpeed(*v * kMetresPerSecondPerKmh) : std::nullopt;
}

std::optional<double> CourseFromField(QStringView field)
{
    const auto v = number(field);
    return v ? PlausibleCourse(*v) : std::nullopt;
}

std::optional<Motion> DecodeMotionSentence(const QString& sentence, const GllRules& rules)
{
    const QString type = motionType(sentence, rules);
    if (type.isEmpty())
        return std::nullopt;
    // An empty Motion rather than nullopt: the scan then counts the sentence, and its unknown
    // values replace those of an earlier one.
    if (!checksumHolds(sentence, rules.checksum))
        return Motion{};
    // The fields below are views into this copy, so it must outlive them. Cutting at the star lets
    // a last field such as "A*hh" compare as plain "A".
    QString body = sentence;
    const qsizetype star = body.lastIndexOf(QLatin1Char('*'));
    if (star >= 0)
        body.truncate(star);
    const QList<QStringView> f = QStringView(body).split(QLatin1Char(','));
    // A field past the end reads as empty, so an RMC without field 12 is not taken for mode N.
    const auto field = [&f](qsizetype i) { return i < f.size() ? f[i] : QStringView(); };
    Motion m;
    if (type == QLatin1String("RMC")) {
        // 1 time, 2 status, 3-6 position, 7 knots, 8 course, 9 date, 10-11 variation, 12 mode
        if (field(2) != QLatin1String("A") || field(12) == QLatin1String("N"))
            return Motion{};
        m.speedMps = SpeedFromKnots(field(7));
        m.courseDeg = CourseFromField(field(8));
        return m;
    }
    // 1 course true "T", 3 magnetic "M", 5 knots "N", 7 km/h "K", 9 mode (NMEA 2.3). Without
    // the unit letters (before NMEA 2.0) the fields mean something else: unknown.
    if (field(2) != QLatin1String("T") || field(9) == QLatin1String("N"))
        return Motion{};
    m.courseDeg = CourseFromField(field(1));
    if (field(6) == QLatin1String("N"))
        m.speedMps = SpeedFromKnots(field(5));
    // Km/h serves when the knots are missing, unreadable or out of range.
    if (!m.speedMps && field(8) == QLatin1String("K"))
        m.speedMps = SpeedFromKmh(field(7));
    return m;
}

MotionScan ParseMotionSentences(const QString& text, const GllRules& rules)
{
    MotionScan scan;
    const QChar dollar = QLatin1Char('$');
    const QChar cr = QLatin1Char('\r');
    qsizetype start = text.indexOf(dollar);
    // Without a carriage return the end is -1 and the loop stops, so an unfinished last sentence
    // is left out.
    qsizetype end = start >= 0 ? text.indexOf(cr, start + 1) : -1;
    while (start >= 0 && end >= 0) {
        if (const auto m = DecodeMotionSentence(text.mid(start, end - start), rules)) {
            ++scan.sentences;
            scan.motion = *m;
        }
        start = text.indexOf(dollar, end + 1);
        end = start >= 0 ? text.indexOf(cr, start + 1) : -1;
    }
    return scan;
}

Motion MotionTracker::add(double latitude, double longitude, int64_t ms)
{
    // A clock that went back, or a fix that is not on the globe, starts the track afresh.
    if (!std::isfinite(latitude) || !std::isfinite(longitude) || std::fabs(latitude) > 90 ||
        std::fabs(longitude) > 180 || (!m_fixes.empty() && ms < m_fixes.back().ms)) {
        // The refused fix is not stored either, so the next good one also gives an unknown motion.
        m_fixes.clear();
        return {};
    }
    // A fix exactly 10000 ms old stays; one of 10001 ms goes.
    while (!m_fixes.empty() && ms - m_fixes.front().ms > kMaxMilliseconds)
        m_fixes.pop_front();
    Motion out;
    // Newest first, up to the first fix far enough away. With fixes each second at 4 m/s, those 4
    // m and 8 m back are skipped and the one 12 m back gives 12 * 1000 / 3000 = 4 m/s.
    for (auto it = m_fixes.rbegin(); it != m_fixes.rend(); ++it) {
        const double metres =
            ulvane::geo::DistanceMetres(it->latitude, it->longitude, latitude, longitude);
        if (metres < kMinMetres)
            continue;
        // Equal times would divide by zero; the motion then stays unknown, as older fixes are not
        // tried.
        if (ms > it->ms) {
            out.speedMps = PlausibleSpeed(metres * 1000.0 / static_cast<double>(ms - it->ms));
            // A jump faster than any receiver reports is a glitch, not a heading.
            if (out.speedMps)
                out.courseDeg = PlausibleCourse(
                    ulvane::geo::FinalBearing(it->latitude, it->longitude, latitude, longitude));
        }
        break;
    }
    // Stored only after the search, so that a fix is never measured against itself.
    m_fixes.push_back(Fix{latitude, longitude, ms});
    if (m_fixes.size() > kMaxFixes) // many fixes within the window: the oldest go first
        m_fixes.pop_front();
    return out;
}

void MotionTracker::reset()
{
    m_fixes.clear();
}

} // namespace KelvoLocation

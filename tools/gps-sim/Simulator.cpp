#include "tools/gps-sim/Simulator.h"

#include "common/Geo.h"
#include "common/NumberText.h"

#include <cmath>
#include <cstdio>
#include <fstream>

namespace gpssim {

namespace {

// ddmm.mmmm (or dddmm.mmmm): rounded once in units of 1/10000 minute, so 59.99999 minutes
// carries into the degrees instead of printing "60.0000".
std::string degreesMinutes(double value, int degreeDigits)
{
    // 34.0365 degrees gives 20421900 units: 34 whole degrees of 600000, then 21900 left over,
    // which is 2 minutes and 1900 ten-thousandths, printed as "3402.1900". The sign is dropped
    // here; GllSentence expresses it as N or S, E or W.
    const long long units = std::llround(std::fabs(value) * 60.0 * 10000.0);
    const long long degrees = units / 600000;
    const long long minutes = (units % 600000) / 10000;
    const long long fraction = units % 10000;
    char text[32];
    std::snprintf(text, sizeof text, "%0*lld%02lld.%04lld", degreeDigits, degrees, minutes,
                  fraction);
    return text;
}

std::string trimmed(const std::string& s)
{
    const auto first = s.find_first_not_of(" \t\r\n");
    if (first == std::string::npos)
        return {};
    const auto last = s.find_last_not_of(" \t\r\n");
    return s.substr(first, last - first + 1);
}

// The three letters after the talker: "$GPGLL,..." -> "GLL".
std::string sentenceType(const std::string& line)
{
    // The length check keeps substr from throwing on a line of fewer than three characters.
    return line.size() >= 6 ? line.substr(3, 3) : std::string();
}

std::string timeOfDay(long long centisecondsOfDay)
{
    const long long cs = ((centisecondsOfDay % 8640000) + 8640000) % 8640000;
    char time[16];
    std::snprintf(time, sizeof time, "%02lld%02lld%02lld.%02lld", cs / 360000, cs / 6000 % 60,
                  cs / 100 % 60, cs % 100);
    return time;
}

std::string finished(const std::string& body, const Style& style)
{
    std::string sum = Checksum(body);
    if (style.badChecksum) {
        char text[3];
        std::snprintf(text, sizeof text, "%02X", (std::stoi(sum, nullptr, 16) + 1) & 0xFF);
        sum = text;
    }
    return body + '*' + sum + "\r\n";
}

std::string fixed(double value, int decimals)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

std::string course(const Fix& fix)
{
    return fix.courseDeg ? fixed(*fix.courseDeg, 1) : std::string();
}

constexpr double kKmhPerKnot = 1.852;

} // namespace

std::string Checksum(const std::string& body)
{
    unsigned char sum = 0;
    // A leading "$" is stepped over and a "*" ends the loop, so a bare body and a complete
    // sentence give the same sum.
    for (size_t i = body.empty() || body[0] != '$' ? 0 : 1; i < body.size() && body[i] != '*'; ++i)
        sum ^= static_cast<unsigned char>(body[i]);
    char text[3];
    std::snprintf(text, sizeof text, "%02X", sum);
    return text;
}

bool IsTalker(const std::string& text)
{
    return text.size() == 2 && text[0] >= 'A' && text[0] <= 'Z' && text[1] >= 'A' && text[1] <= 'Z';
}

std::string GllSentence(Point point, long long centisecondsOfDay, const Style& style)
{
    const std::string body = '$' + style.talker + "GLL," + degreesMinutes(point.latitude, 2) + ',' +
                             (point.latitude < 0 ? 'S' : 'N') + ',' +
                             degreesMinutes(point.longitude, 3) + ',' +
                             (point.longitude < 0 ? 'W' : 'E') + ',' +
                             timeOfDay(centisecondsOfDay) + (style.valid ? ",A,A" : ",V,N");
    return finished(body, style);
}

std::string RmcSentence(const Fix& fix, long long centisecondsOfDay, const std::string& ddmmyy,
                        const Style& style)
{
    const Point& p = fix.point;
    const std::string body = '$' + style.talker + "RMC," + timeOfDay(centisecondsOfDay) + ',' +
                             (style.valid ? 'A' : 'V') + ',' + degreesMinutes(p.latitude, 2) + ',' +
                             (p.latitude < 0 ? 'S' : 'N') + ',' + degreesMinutes(p.longitude, 3) +
                             ',' + (p.longitude < 0 ? 'W' : 'E') + ',' +
                             fixed(fix.speedKmh / kKmhPerKnot, 2) + ',' + course(fix) + ',' +
                             ddmmyy + ",,," + (style.valid ? 'A' : 'N');
    return finished(body, style);
}

std::string VtgSentence(const Fix& fix, const Style& style)
{
    const std::string body = '$' + style.talker + "VTG," + course(fix) + ",T,,M," +
                             fixed(fix.speedKmh / kKmhPerKnot, 2) + ",N," + fixed(fix.speedKmh, 2) +
                             ",K," + (style.valid ? 'A' : 'N');
    return finished(body, style);
}

bool ReadPoint(const std::string& text, Point& point)
{
    const auto comma = text.find(',');
    if (comma == std::string::npos)
        return false;
    const auto lat = ulvane::ReadDouble(std::string_view(text).substr(0, comma));
    const auto lon = ulvane::ReadDouble(std::string_view(text).substr(comma + 1));
    // `point` is written after this check, so a rejected text leaves the caller's value as it was.
    if (!lat || !lon || std::fabs(*lat) > 90.0 || std::fabs(*lon) > 180.0)
        return false;
    point = Point{*lat, *lon};
    return true;
}

bool IsDrivingSpeed(double kmh)
{
    return kmh > 0 && kmh <= kMaxSpeedKmh;
}

bool ReadRoutePoint(const std::string& text, Point& point, std::optional<double>& speedKmh)
{
    speedKmh.reset();
    const auto first = text.find(',');
    const auto second = first == std::string::npos ? first : text.find(',', first + 1);
    if (second == std::string::npos)
        return ReadPoint(text, point);
    const auto kmh = ulvane::ReadDouble(std::string_view(text).substr(second + 1));
    if (!kmh || !IsDrivingSpeed(*kmh) || !ReadPoint(text.substr(0, second), point))
        return false;
    speedKmh = *kmh;
    return true;
}

std::string ReadRoute(const std::string& path, Route& route)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return "cannot read " + path;
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        const std::string t = trimmed(line);
        if (t.empty() || t[0] == '#')
            continue;
        lines.push_back(line);
    }
    if (lines.empty())
        return path + " holds no positions";
    route = Route{};
    if (trimmed(lines.front())[0] != '$') {
        int number = 0;
        for (const std::string& line : lines) {
            ++number;
            Point p;
            std::optional<double> kmh;
            if (!ReadRoutePoint(trimmed(line), p, kmh))
                return path + ":" + std::to_string(number) +
                       ": not a \"lat,lon\" position or \"lat,lon,kmh\" with a speed above 0"
                       " and at most 1500";
            route.points.push_back(p);
            route.speedsKmh.push_back(kmh);
        }
        return {};
    }
    // A recorded log: one period per $GPGLL; a log without any (a multi-GNSS receiver's)
    // is cut into the receiver's cycles, each starting with the log's first sentence type.
    bool hasGll = false;
    for (const std::string& line : lines)
        hasGll = hasGll || line.rfind("$GPGLL", 0) == 0;
    const std::string cycleStart = sentenceType(lines.front());
    std::string group;
    for (const std::string& line : lines) {
        if (!hasGll && !group.empty() && sentenceType(line) == cycleStart) {
            route.groups.push_back(group);
            group.clear();
        }
        group += line + "\r\n";
        if (hasGll && line.rfind("$GPGLL", 0) == 0) {
            route.groups.push_back(group);
            group.clear();
        }
    }
    if (!group.empty())
        route.groups.push_back(group);
    return {};
}

Drive::Drive(Point at) : m_points{at} {}

Drive::Drive(const Route& route, std::optional<double> speedKmh, double periodSeconds)
    : m_points(route.points), m_period(periodSeconds)
{
    bool given = speedKmh.has_value();
    for (const auto& kmh : route.speedsKmh)
        given = given || kmh.has_value();
    if (!given || m_points.size() < 2 || !Check(route, speedKmh).empty())
        return;
    std::optional<double> current = speedKmh;
    for (size_t i = 0; i < m_points.size(); ++i) {
        if (i < route.speedsKmh.size() && route.speedsKmh[i])
            current = route.speedsKmh[i];
        m_legSpeedsKmh.push_back(*current);
    }
}

std::string Drive::Check(const Route& route, std::optional<double> speedKmh)
{
    if (speedKmh || route.speedsKmh.empty())
        return {};
    bool any = false;
    for (const auto& kmh : route.speedsKmh)
        any = any || kmh.has_value();
    if (any && !route.speedsKmh.front())
        return "the route's first point needs a speed (\"lat,lon,kmh\"), or give --speed";
    return {};
}

Fix Drive::next()
{
    using namespace ulvane::geo;
    const size_t n = m_points.size();
    Fix fix;
    if (n == 0)
        return fix;
    if (m_legSpeedsKmh.empty()) {
        // One point per period: the motion is the step from the point before.
        const size_t at = m_step % n;
        fix.point = m_points[at];
        if (n > 1 && m_step > 0) {
            const Point& before = m_points[(m_step - 1) % n];
            const double metres = DistanceMetres(before.latitude, before.longitude,
                                                 fix.point.latitude, fix.point.longitude);
            if (metres > 0) {
                fix.speedKmh = metres / m_period * 3.6;
                fix.courseDeg = FinalBearing(before.latitude, before.longitude, fix.point.latitude,
                                             fix.point.longitude);
            }
        }
        ++m_step;
        return fix;
    }
    // The legs' lengths; a route of points all in one place stands still.
    const auto legLength = [&](size_t leg) {
        const Point& a = m_points[leg];
        const Point& b = m_points[(leg + 1) % n];
        return DistanceMetres(a.latitude, a.longitude, b.latitude, b.longitude);
    };
    double total = 0;
    for (size_t leg = 0; leg < n; ++leg)
        total += legLength(leg);
    if (total <= 0) {
        fix.point = m_points.front();
        return fix;
    }
    if (m_step > 0) {
        // One period on: the time left over at the end of a leg goes on at the next one's speed.
        double seconds = m_period;
        while (seconds > 0) {
            const double speed = m_legSpeedsKmh[m_leg] / 3.6;
            const double left = legLength(m_leg) - m_along;
            if (speed * seconds < left) {
                m_along += speed * seconds;
                break;
            }
            seconds -= left / speed;
            m_leg = (m_leg + 1) % n;
            m_along = 0;
        }
    }
    ++m_step;
    while (legLength(m_leg) <= 0) // a point given twice: on to the next leg
        m_leg = (m_leg + 1) % n;
    const Point& a = m_points[m_leg];
    const Point& b = m_points[(m_leg + 1) % n];
    const double length = legLength(m_leg);
    Intermediate(a.latitude, a.longitude, b.latitude, b.longitude, m_along / length,
                 fix.point.latitude, fix.point.longitude);
    fix.speedKmh = m_legSpeedsKmh[m_leg];
    fix.courseDeg =
        InitialBearing(fix.point.latitude, fix.point.longitude, b.latitude, b.longitude);
    return fix;
}

} // namespace gpssim

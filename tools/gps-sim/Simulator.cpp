/*
 * Builds GLL sentences from positions and turns a route file into something that can be sent one
 * period at a time. GllSentence formats the coordinates and the time, then runs Checksum over the
 * finished body. ReadRoute filters the lines of the file, lets the first remaining one decide the
 * format, and fills either the points, through ReadPoint, or the groups of log lines. Failures
 * come back as return values, and no state is kept between calls.
 */
#include "tools/gps-sim/Simulator.h"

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
    // Adding a day before the second remainder brings negative times into range: -1 becomes
    // 8639999, or 23:59:59.99. For 6261089 the fields below come out as 17, 23, 30 and 89.
    const long long cs = ((centisecondsOfDay % 8640000) + 8640000) % 8640000;
    char time[16];
    std::snprintf(time, sizeof time, "%02lld%02lld%02lld.%02lld", cs / 360000, cs / 6000 % 60,
                  cs / 100 % 60, cs % 100);
    std::string body = '$' + style.talker + "GLL," + degreesMinutes(point.latitude, 2) + ',' +
                       (point.latitude < 0 ? 'S' : 'N') + ',' + degreesMinutes(point.longitude, 3) +
                       ',' + (point.longitude < 0 ? 'W' : 'E') + ',' + time +
                       (style.valid ? ",A,A" : ",V,N");
    std::string sum = Checksum(body);
    if (style.badChecksum) {
        char text[3];
        // The mask wraps FF round to 00, so the spoilt sum stays two digits long.
        std::snprintf(text, sizeof text, "%02X", (std::stoi(sum, nullptr, 16) + 1) & 0xFF);
        sum = text;
    }
    return body + '*' + sum + "\r\n";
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

std::string ReadRoute(const std::string& path, Route& route)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return "cannot read " + path;
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        // The trimmed copy decides whether a line counts; the line itself is stored, because a log
        // is replayed as recorded.
        const std::string t = trimmed(line);
        if (t.empty() || t[0] == '#')
            continue;
        lines.push_back(line);
    }
    if (lines.empty())
        return path + " holds no positions";
    // Cleared after the early returns, so an unreadable or empty file leaves the caller's route
    // alone. Blank lines were dropped above, so the [0] below has a character to look at.
    route = Route{};
    if (trimmed(lines.front())[0] != '$') {
        int number = 0;
        for (const std::string& line : lines) {
            ++number;
            Point p;
            if (!ReadPoint(trimmed(line), p))
                return path + ":" + std::to_string(number) + ": not a \"lat,lon\" position";
            route.points.push_back(p);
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
        // The first line matches its own type, and the check for a non-empty group keeps that from
        // storing an empty one. RMC, GGA, RMC, GGA thus becomes two groups of two.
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
    // Lines after the last $GPGLL, or the final cycle of a log without any, still get a period of
    // their own.
    if (!group.empty())
        route.groups.push_back(group);
    return {};
}

} // namespace gpssim

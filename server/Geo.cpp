/*
 * Does the sphere geometry behind near searches: coarse latitude and longitude boxes that an index
 * can search, the exact distance that decides on each candidate, and a curve index that orders
 * points by place. Angles come in and go out as degrees and are radians only inside the formulas.
 */
#include "server/Geo.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <utility>

namespace kelvo {
namespace {

constexpr double Rad = std::numbers::pi / 180.0;

// Brings a longitude into -180..180 by whole turns: 190 becomes -170. Both 180 and -180 stay as
// they are.
double NormalizeLon(double lon)
{
    while (lon > 180.0)
        lon -= 360.0;
    while (lon < -180.0)
        lon += 360.0;
    return lon;
}

} // namespace

double DistanceFeet(double lat1, double lon1, double lat2, double lon2)
{
    const double p1 = lat1 * Rad;
    const double p2 = lat2 * Rad;
    const double dp = (lat2 - lat1) * Rad;
    const double dl = (lon2 - lon1) * Rad;
    const double s1 = std::sin(dp / 2);
    const double s2 = std::sin(dl / 2);
    const double a = s1 * s1 + std::cos(p1) * std::cos(p2) * s2 * s2;
    // For points on opposite sides of the earth, rounding can lift the root slightly above 1,
    // where asin would give NaN.
    const double c = 2 * std::asin(std::min(1.0, std::sqrt(a)));
    return EarthRadiusMeters * c / MetersPerFoot;
}

void Destination(double lat, double lon, double bearingDegrees, double feet, double& outLat,
                 double& outLon)
{
    const double d = feet * MetersPerFoot / EarthRadiusMeters;
    const double p1 = lat * Rad;
    const double b = bearingDegrees * Rad;
    const double p2 =
        std::asin(std::sin(p1) * std::cos(d) + std::cos(p1) * std::sin(d) * std::cos(b));
    const double l2 = lon * Rad + std::atan2(std::sin(b) * std::sin(d) * std::cos(p1),
                                             std::cos(d) - std::sin(p1) * std::sin(p2));
    outLat = p2 / Rad;
    outLon = NormalizeLon(l2 / Rad);
}

Boxes BoundingBoxes(double lat, double lon, double feet, double marginDegrees)
{
    const double d = feet * MetersPerFoot / EarthRadiusMeters; // angular radius, radians
    const double dDeg = d / Rad;
    const double minLat = lat - dDeg - marginDegrees;
    const double maxLat = lat + dDeg + marginDegrees;
    // A circle that reaches a pole touches every meridian, so only the latitude can be limited.
    if (maxLat >= 90.0 || minLat <= -90.0)
        return {Box{std::max(minLat, -90.0), std::min(maxLat, 90.0), -180.0, 180.0}};

    // The widest longitude reach of the circle, at the latitude where it touches the meridians.
    const double sinRatio = std::sin(d) / std::cos(lat * Rad);
    // asin needs a ratio of at most 1; from 1 on, longitude is left unlimited.
    if (sinRatio >= 1.0)
        return {Box{minLat, maxLat, -180.0, 180.0}};
    const double dLon = std::asin(sinRatio) / Rad + marginDegrees;
    const double west = lon - dLon;
    const double east = lon + dLon;
    // Longitude -179.9 with a reach of 0.3 gives west = -180.2, so the boxes are 179.8..180 and
    // -180..-179.6.
    if (west < -180.0)
        return {Box{minLat, maxLat, west + 360.0, 180.0}, Box{minLat, maxLat, -180.0, east}};
    if (east > 180.0)
        return {Box{minLat, maxLat, west, 180.0}, Box{minLat, maxLat, -180.0, east - 360.0}};
    return {Box{minLat, maxLat, west, east}};
}

Boxes::Boxes(std::initializer_list<Box> boxes)
{
    // at() throws on a third box instead of writing past the array.
    for (const Box& box : boxes)
        m_boxes.at(m_count++) = box;
}

std::uint64_t HilbertIndex(double lat, double lon)
{
    constexpr std::uint32_t n = 1u << 16;
    auto x =
        static_cast<std::uint32_t>(std::clamp((lon + 180.0) / 360.0 * (n - 1), 0.0, double(n - 1)));
    auto y =
        static_cast<std::uint32_t>(std::clamp((lat + 90.0) / 180.0 * (n - 1), 0.0, double(n - 1)));
    std::uint64_t d = 0;
    for (std::uint32_t s = n / 2; s > 0; s /= 2) {
        const std::uint32_t rx = (x & s) ? 1 : 0;
        const std::uint32_t ry = (y & s) ? 1 : 0;
        // Each quadrant holds s * s cells, and the curve visits them as (rx, ry) = (0,0), (0,1),
        // (1,1), (1,0), numbered 0 to 3.
        d += std::uint64_t(s) * s * ((3 * rx) ^ ry);
        // The lower quadrants hold the curve turned or mirrored, so the coordinates are changed to
        // match before the next finer level.
        if (ry == 0) {
            if (rx == 1) {
                x = n - 1 - x;
                y = n - 1 - y;
            }
            std::swap(x, y);
        }
    }
    return d;
}

} // namespace kelvo

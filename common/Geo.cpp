/*
 * Does the spherical formulas in radians and converts from and to degrees at the edges.
 * FinalBearing rests on InitialBearing, Intermediate on DistanceMetres, and computed bearings go
 * through NormalizedBearing. Nothing is kept between calls.
 */
#include "common/Geo.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace ulvane::geo {

namespace {

constexpr double kRad = std::numbers::pi / 180.0;

double radians(double degrees)
{
    return degrees * kRad;
}

double degrees(double radians)
{
    return radians / kRad;
}

} // namespace

double DistanceMetres(double lat1, double lon1, double lat2, double lon2)
{
    const double p1 = radians(lat1);
    const double p2 = radians(lat2);
    const double dp = p2 - p1;
    const double dl = radians(lon2 - lon1);
    const double a = std::sin(dp / 2) * std::sin(dp / 2) +
                     std::cos(p1) * std::cos(p2) * std::sin(dl / 2) * std::sin(dl / 2);
    // Rounding can lift the value just above 1 for opposite points, where asin would give not a
    // number.
    return 2 * kEarthRadiusMetres * std::asin(std::sqrt(std::clamp(a, 0.0, 1.0)));
}

double InitialBearing(double lat1, double lon1, double lat2, double lon2)
{
    const double p1 = radians(lat1);
    const double p2 = radians(lat2);
    const double dl = radians(lon2 - lon1); // sin and cos make a difference of 359 degrees -1
    const double y = std::sin(dl) * std::cos(p2);
    const double x = std::cos(p1) * std::sin(p2) - std::sin(p1) * std::cos(p2) * std::cos(dl);
    // Negative zeros also count as equal here; without this, atan2 could turn them into 180
    // degrees.
    if (y == 0 && x == 0)
        return 0;
    return NormalizedBearing(degrees(std::atan2(y, x)));
}

double FinalBearing(double lat1, double lon1, double lat2, double lon2)
{
    // The way back, turned round: driving east along the equator, the way back is 270, and 450
    // becomes 90.
    return NormalizedBearing(InitialBearing(lat2, lon2, lat1, lon1) + 180.0);
}

double AngleBetween(double bearingA, double bearingB)
{
    // Bearings may be more than a turn apart: 725 and 0 give 5.
    const double d = std::fmod(std::fabs(bearingA - bearingB), 360.0);
    return d > 180.0 ? 360.0 - d : d;
}

double NormalizedBearing(double degrees)
{
    // fmod keeps the sign, so -90 stays -90 here and becomes 270 below.
    double d = std::fmod(degrees, 360.0);
    if (d < 0)
        d += 360.0;
    return d >= 360.0 ? 0.0 : d; // -1e-17 + 360 rounds to 360
}

void Destination(double lat, double lon, double bearing, double metres, double& outLat,
                 double& outLon)
{
    const double d = metres / kEarthRadiusMetres;
    const double p1 = radians(lat);
    const double t = radians(bearing);
    const double p2 =
        std::asin(std::sin(p1) * std::cos(d) + std::cos(p1) * std::sin(d) * std::cos(t));
    const double l2 = radians(lon) + std::atan2(std::sin(t) * std::sin(d) * std::cos(p1),
                                                std::cos(d) - std::sin(p1) * std::sin(p2));
    outLat = degrees(p2);
    // Wraps to the nearest turn: 190 becomes -170.
    outLon = std::remainder(degrees(l2), 360.0);
}

void Intermediate(double lat1, double lon1, double lat2, double lon2, double fraction,
                  double& outLat, double& outLon)
{
    const double delta = DistanceMetres(lat1, lon1, lat2, lon2) / kEarthRadiusMetres;
    // Below about 6 micrometres the division by sin(delta) would be by zero or nearly so.
    if (delta < 1e-12) {
        outLat = lat1;
        outLon = lon1;
        return;
    }
    // The weights of the two end points: fraction 0 gives 1 and 0, fraction 1 gives 0 and 1.
    const double a = std::sin((1 - fraction) * delta) / std::sin(delta);
    const double b = std::sin(fraction * delta) / std::sin(delta);
    const double p1 = radians(lat1), l1 = radians(lon1);
    const double p2 = radians(lat2), l2 = radians(lon2);
    const double x = a * std::cos(p1) * std::cos(l1) + b * std::cos(p2) * std::cos(l2);
    const double y = a * std::cos(p1) * std::sin(l1) + b * std::cos(p2) * std::sin(l2);
    const double z = a * std::sin(p1) + b * std::sin(p2);
    outLat = degrees(std::atan2(z, std::sqrt(x * x + y * y)));
    outLon = degrees(std::atan2(y, x));
}

} // namespace ulvane::geo

#pragma once
// The near rule of the location service, for answers from the offline cache: the same sphere,
// the same rounding to whole feet, the same boundary and the same order as kelvo-service's
// FindNear. The client shares no code with the service, so this is a copy of its rule, held to
// it by tests/service/tst_offlinecache, which asks the real service the same questions.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>

namespace ulvane::nearrule {

inline constexpr double EarthRadiusMeters = 6371008.8;
inline constexpr double MetersPerFoot = 0.3048;
inline constexpr double FeetPerMile = 5280.0;

/// Great-circle (haversine) distance in feet, not rounded; every step as the service takes it,
/// so the rounding below meets the same value.
inline double DistanceFeet(double lat1, double lon1, double lat2, double lon2)
{
    constexpr double rad = std::numbers::pi / 180.0;
    const double p1 = lat1 * rad;
    const double p2 = lat2 * rad;
    const double dp = (lat2 - lat1) * rad;
    const double dl = (lon2 - lon1) * rad;
    const double s1 = std::sin(dp / 2);
    const double s2 = std::sin(dl / 2);
    const double a = s1 * s1 + std::cos(p1) * std::cos(p2) * s2 * s2;
    const double c = 2 * std::asin(std::min(1.0, std::sqrt(a)));
    return EarthRadiusMeters * c / MetersPerFoot;
}

/// The distance rounded to whole feet (halves away from zero), or -1 beyond `feet`.
inline std::int64_t NearDistanceFeet(double lat, double lon, double feet, double siteLat,
                                     double siteLon)
{
    const auto distance =
        static_cast<std::int64_t>(std::llround(DistanceFeet(lat, lon, siteLat, siteLon)));
    return static_cast<double>(distance) > feet ? -1 : distance;
}

/// The degrees of latitude that hold every site within `feet`: a great circle is never shorter
/// than its change of latitude; the margin covers the rounding and the last bits.
inline double LatitudeReachDegrees(double feet)
{
    constexpr double deg = 180.0 / std::numbers::pi;
    return (feet + 1.0) * MetersPerFoot / EarthRadiusMeters * deg + 1e-6;
}

/// The answer's order: farthest first, ties by the site list's key, larger first (the client
/// takes the last element: the nearest, the smallest key among equals).
template <typename T> inline bool NearOrderBefore(const T& a, const T& b)
{
    if (a.distanceFeet != b.distanceFeet)
        return a.distanceFeet > b.distanceFeet;
    return a.key > b.key;
}

} // namespace ulvane::nearrule

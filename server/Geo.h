#pragma once
// Distances on the earth as the service measures them: great-circle (haversine) on a sphere
// of radius 6,371,008.8 m (the mean earth radius), in feet.

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>

namespace kelvo {

inline constexpr double EarthRadiusMeters = 6371008.8;
inline constexpr double MetersPerFoot = 0.3048;

/// Great-circle distance in feet, not rounded.
double DistanceFeet(double lat1, double lon1, double lat2, double lon2);

/// The point `feet` away from (lat, lon) on the initial bearing `bearingDegrees` (0 north,
/// 90 east); longitudes in -180..180.
void Destination(double lat, double lon, double bearingDegrees, double feet, double& outLat,
                 double& outLon);

struct Box
{
    double minLat, maxLat, minLon, maxLon;
};

/// At most two boxes, kept in place: a near query makes one set per request.
class Boxes
{
public:
    Boxes(std::initializer_list<Box> boxes);
    const Box* begin() const { return m_boxes.data(); }
    const Box* end() const { return m_boxes.data() + m_count; }
    std::size_t size() const { return m_count; }

private:
    std::array<Box, 2> m_boxes{};
    std::size_t m_count = 0;
};

/// Latitude/longitude boxes that together hold every point within `feet` of (lat, lon): one box
/// normally, two when the circle crosses the 180th meridian, a full band of longitudes when it
/// holds a pole. Widened by `marginDegrees` on every side.
Boxes BoundingBoxes(double lat, double lon, double feet, double marginDegrees);

/// The margin the site index adds to its boxes: it keeps 32-bit floats, about 4 m apart at 180
/// degrees; the exact distance decides.
inline constexpr double PrefilterMarginDegrees = 1e-4;

/// The point's place along a Hilbert curve over a 65536 x 65536 grid of longitude and latitude:
/// points close on the curve are close on the earth.
std::uint64_t HilbertIndex(double lat, double lon);

} // namespace kelvo

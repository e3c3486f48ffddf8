#pragma once
// The near rule every answer keeps: the exact distance is Geo's, on the stored coordinates,
// rounded to whole feet; the answer runs farthest first, ties by key (SiteIndex's order).

#include <cstdint>

namespace kelvo {

/// The rounded distance in feet from the query point to a candidate the index gave, or -1 when
/// it lies beyond `feet`.
std::int64_t NearDistanceFeet(double lat, double lon, double feet, double siteLat, double siteLon);

} // namespace kelvo

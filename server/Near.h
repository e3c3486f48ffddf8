#pragma once
// The near rule both backends apply after their index prefilter: the exact distance is Geo's,
// on the stored coordinates, and the answer's order is the same whatever gave the candidates.

#include "server/Site.h"

#include <cstdint>
#include <vector>

namespace kelvo {

/// The rounded distance in feet from the query point to a candidate the index gave, or -1 when
/// it lies beyond `feet`.
std::int64_t NearDistanceFeet(double lat, double lon, double feet, double siteLat, double siteLon);

/// Puts a near query's sites in answer order (farthest first, ties by key) and drops a site that
/// two boxes gave twice (one on the 180th meridian may be stored at -180 and 180).
void SortNear(std::vector<NearSite>& sites);

} // namespace kelvo

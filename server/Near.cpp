/*
 * Decides by distance whether an index candidate belongs in a near query's answer, then sorts the
 * answer and removes repeats.
 */
#include "server/Near.h"

#include "server/Geo.h"

#include <algorithm>
#include <cmath>

namespace kelvo {

std::int64_t NearDistanceFeet(double lat, double lon, double feet, double siteLat, double siteLon)
{
    // Rounding precedes the comparison: with `feet` 100, a site at 100.4 feet counts as 100 and
    // stays.
    const auto distance =
        static_cast<std::int64_t>(std::llround(DistanceFeet(lat, lon, siteLat, siteLon)));
    return static_cast<double>(distance) > feet ? -1 : distance;
}

void SortNear(std::vector<NearSite>& sites)
{
    std::sort(sites.begin(), sites.end(), [](const NearSite& a, const NearSite& b) {
        if (a.distanceFeet != b.distanceFeet)
            return a.distanceFeet > b.distanceFeet;
        return a.site.key > b.site.key;
    });
    // std::unique drops only neighbours, so this relies on the sort having put equal keys at equal
    // distances together.
    sites.erase(
        std::unique(sites.begin(), sites.end(),
                    [](const NearSite& a, const NearSite& b) { return a.site.key == b.site.key; }),
        sites.end());
}

} // namespace kelvo

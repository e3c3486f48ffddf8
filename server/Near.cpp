/*
 * Turns an exact distance into whole feet before testing the limit: 100.4 against 100 passes as
 * 100.
 */
#include "server/Near.h"

#include "server/Geo.h"

#include <cmath>

namespace kelvo {

std::int64_t NearDistanceFeet(double lat, double lon, double feet, double siteLat, double siteLon)
{
    const auto distance =
        static_cast<std::int64_t>(std::llround(DistanceFeet(lat, lon, siteLat, siteLon)));
    return static_cast<double>(distance) > feet ? -1 : distance;
}

} // namespace kelvo

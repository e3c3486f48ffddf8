#include "bench/server/Synthetic.h"

#include "server/Geo.h"

#include <random>
#include <string>

namespace kelvo::bench {
namespace {

constexpr double MinLat = 25.0, MaxLat = 49.0, MinLon = -124.0, MaxLon = -67.0;

} // namespace

SyntheticList MakeSyntheticList(std::size_t count, std::size_t nearCount)
{
    std::mt19937_64 random(20240601);
    std::uniform_real_distribution<double> lat(MinLat, MaxLat), lon(MinLon, MaxLon);
    SyntheticList list;
    list.sites.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
        Site& s = list.sites[i];
        s.key = 100000 + static_cast<std::int64_t>(i);
        s.groupId = 2;
        s.latitude = lat(random);
        s.longitude = lon(random);
        s.title = "Site " + std::to_string(i);
        s.description = "Synthetic site number " + std::to_string(i);
        s.imageName = "site.jpg";
        s.devKeys = i % 3 ? "Kind" : "";
    }
    // The points draw from the same generator after the sites, as they always have, so that a
    // list of a given size always comes with the same points.
    std::uniform_int_distribution<std::size_t> pick(0, count - 1);
    std::uniform_real_distribution<double> bearing(0, 360), feet(0, 800);
    list.nearPoints.resize(nearCount);
    for (auto& [pLat, pLon] : list.nearPoints) {
        const Site& s = list.sites[pick(random)];
        Destination(s.latitude, s.longitude, bearing(random), feet(random), pLat, pLon);
    }
    return list;
}

Points DrivePoints(std::size_t count)
{
    std::mt19937_64 random(20240603);
    std::uniform_real_distribution<double> lat(MinLat, MaxLat), lon(MinLon, MaxLon);
    std::uniform_real_distribution<double> heading(0, 360), turn(-30, 30), unit(0, 1);
    Points points;
    points.reserve(count);
    while (points.size() < count) {
        // A drive of 5 to 50 miles from a random start.
        double pLat = lat(random), pLon = lon(random), bearing = heading(random);
        const auto steps = static_cast<std::size_t>(264 + unit(random) * (2640 - 264));
        for (std::size_t i = 0; i < steps && points.size() < count; ++i) {
            points.emplace_back(pLat, pLon);
            if (unit(random) < 0.01)
                bearing += turn(random) * 3; // a junction
            else
                bearing += turn(random) * 0.02;
            Destination(pLat, pLon, bearing, 100, pLat, pLon);
            if (pLat < MinLat || pLat > MaxLat || pLon < MinLon || pLon > MaxLon)
                break; // left the area: start another drive
        }
    }
    return points;
}

} // namespace kelvo::bench

// kelvo-bench-sites N SITES.csv POINTS.txt: N synthetic sites spread over a box the size of the
// continental United States (keys above 32767, so every one needs an assigned 16-bit id), and
// 10,000 query points each within 800 feet of a random site. Prints how far apart the sites
// that share a 16-bit id lie.

#include "server/Geo.h"
#include "server/Wire.h"
#include "server/WireIds.h"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <random>
#include <string>

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::cerr << "usage: kelvo-bench-sites N SITES.csv POINTS.txt\n";
        return 2;
    }
    const auto count = kelvo::StrictInt64(argv[1]);
    if (!count || *count < 1) {
        std::cerr << "kelvo-bench-sites: N must be a positive integer\n";
        return 2;
    }
    std::mt19937_64 random(20240601);
    std::uniform_real_distribution<double> lat(25.0, 49.0), lon(-124.0, -67.0);
    std::vector<kelvo::Site> sites(static_cast<std::size_t>(*count));
    std::ofstream csv(argv[2], std::ios::binary);
    csv << "id,groupid,latitude,longitude,title,description,imagename,devkeys\n";
    for (std::size_t i = 0; i < sites.size(); ++i) {
        kelvo::Site& s = sites[i];
        s.key = 100000 + static_cast<std::int64_t>(i);
        s.latitude = lat(random);
        s.longitude = lon(random);
        csv << s.key << ",2," << kelvo::DoubleText(s.latitude) << ','
            << kelvo::DoubleText(s.longitude) << ",Site " << i << ",Synthetic site number " << i
            << ",site.jpg," << (i % 3 ? "Kind" : "") << '\n';
    }
    csv.close();
    if (!csv) {
        std::cerr << "kelvo-bench-sites: cannot write " << argv[2] << '\n';
        return 1;
    }
    std::ofstream points(argv[3]);
    std::uniform_int_distribution<std::size_t> pick(0, sites.size() - 1);
    std::uniform_real_distribution<double> bearing(0, 360), feet(0, 800);
    for (int i = 0; i < 10000; ++i) {
        const kelvo::Site& s = sites[pick(random)];
        double pLat = 0, pLon = 0;
        kelvo::Destination(s.latitude, s.longitude, bearing(random), feet(random), pLat, pLon);
        char line[64];
        std::snprintf(line, sizeof line, "%.6f %.6f\n", pLat, pLon);
        points << line;
    }
    if (!points) {
        std::cerr << "kelvo-bench-sites: cannot write " << argv[3] << '\n';
        return 1;
    }
    const auto start = std::chrono::steady_clock::now();
    const std::size_t shared = kelvo::AssignWireIds(sites);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("wire ids: %zu sites, assigned in %.2f s, %zu share an id within %.0f ft, "
                "nearest two sites with the same id: %.0f ft (%.1f miles)\n",
                sites.size(), seconds, shared, kelvo::WireIdUniqueFeet,
                kelvo::NearestSameWireIdFeet(sites), kelvo::NearestSameWireIdFeet(sites) / 5280.0);
    return 0;
}

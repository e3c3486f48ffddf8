// kelvo-bench-sites N SITES.csv POINTS.txt [DRIVE.txt]: N synthetic sites spread over a box the
// size of the continental United States (keys above 32767, so every one needs an assigned
// 16-bit id), 10,000 query points each within 800 feet of a random site, and (with DRIVE.txt)
// 100,000 points along random drives through the same box, most of which find nothing. Prints
// how far apart the sites that share a 16-bit id lie.

#include "bench/server/Synthetic.h"
#include "server/Wire.h"
#include "server/WireIds.h"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

namespace {

bool WritePoints(const char* path, const kelvo::bench::Points& points)
{
    std::ofstream out(path);
    for (const auto& [lat, lon] : points) {
        char line[64];
        std::snprintf(line, sizeof line, "%.6f %.6f\n", lat, lon);
        out << line;
    }
    out.close();
    if (!out)
        std::cerr << "kelvo-bench-sites: cannot write " << path << '\n';
    return static_cast<bool>(out);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 4 && argc != 5) {
        std::cerr << "usage: kelvo-bench-sites N SITES.csv POINTS.txt [DRIVE.txt]\n";
        return 2;
    }
    const auto count = kelvo::StrictInt64(argv[1]);
    if (!count || *count < 1) {
        std::cerr << "kelvo-bench-sites: N must be a positive integer\n";
        return 2;
    }
    auto [sites, nearPoints] =
        kelvo::bench::MakeSyntheticList(static_cast<std::size_t>(*count), 10000);
    std::ofstream csv(argv[2], std::ios::binary);
    csv << "id,groupid,latitude,longitude,title,description,imagename,devkeys\n";
    for (const kelvo::Site& s : sites)
        csv << s.key << ',' << s.groupId << ',' << kelvo::DoubleText(s.latitude) << ','
            << kelvo::DoubleText(s.longitude) << ',' << s.title << ',' << s.description << ','
            << s.imageName << ',' << s.devKeys << '\n';
    csv.close();
    if (!csv) {
        std::cerr << "kelvo-bench-sites: cannot write " << argv[2] << '\n';
        return 1;
    }
    if (!WritePoints(argv[3], nearPoints) ||
        (argc == 5 && !WritePoints(argv[4], kelvo::bench::DrivePoints(100000))))
        return 1;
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

#pragma once
// The benchmarks' synthetic site list and query points, the same for every tool that uses them.

#include "server/Site.h"

#include <cstddef>
#include <utility>
#include <vector>

namespace kelvo::bench {

using Points = std::vector<std::pair<double, double>>; // latitude, longitude

struct SyntheticList
{
    std::vector<Site> sites;
    Points nearPoints;
};

/// N sites spread evenly over a box the size of the continental United States, keys above
/// 32767 (so every one needs an assigned 16-bit id), all in group 2; and `nearCount` points
/// each within 800 feet of a random site, so that every query finds one.
SyntheticList MakeSyntheticList(std::size_t count, std::size_t nearCount);

/// Points along random drives through the sites' box, one every 100 feet (about a second
/// apart at highway speed), turning now and then: most find nothing, as a car's queries do.
Points DrivePoints(std::size_t count);

} // namespace kelvo::bench

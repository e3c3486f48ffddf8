// kelvo-bench-index [N]: the in-memory site index alone, on the synthetic list of N sites
// (default 10^6): time to build it, its memory, the time to write its image and load it back,
// and the time of one near query of 1000 feet (the sites found, not yet copied) at points near a
// site (every query finds one) and at points along drives (most find nothing).
// Prints figures; asserts nothing.

#include "bench/server/Synthetic.h"
#include "server/SiteIndex.h"
#include "server/Wire.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point since)
{
    return std::chrono::duration<double>(Clock::now() - since).count();
}

long ResidentKiB()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

// With `read`, each site found is read too, every text to its last byte, as an answer does.
void Time(const char* name, const kelvo::SiteIndex& index, const kelvo::bench::Points& points,
          bool read = false)
{
    // Every point several times over, timed in batches of 100 so that the clock costs nothing.
    constexpr int Batch = 100;
    std::vector<double> us;
    std::size_t found = 0, queries = 0;
    std::vector<kelvo::SiteIndex::Hit> hits;
    long checksum = 0;
    for (int round = 0; round < 5; ++round)
        for (std::size_t i = 0; i + Batch <= points.size(); i += Batch) {
            const auto start = Clock::now();
            for (std::size_t j = i; j < i + Batch; ++j) {
                index.FindNearHits(points[j].first, points[j].second, 1000, 2, hits);
                found += hits.size();
                for (const kelvo::SiteIndex::Hit& hit : hits) {
                    if (!read)
                        break;
                    const kelvo::SiteIndex::View site = index.ViewAt(hit.site);
                    for (const std::string_view text :
                         {site.title, site.description, site.imageName, site.devKeys})
                        checksum += text.empty() ? 0 : text.back();
                    checksum += site.wireId;
                }
            }
            us.push_back(Seconds(start) * 1e6 / Batch);
            queries += Batch;
        }
    static volatile long sink = 0; // the reads must happen
    sink = sink + checksum;
    std::sort(us.begin(), us.end());
    double total = 0;
    for (const double u : us)
        total += u;
    std::printf("%-20s %8.2f us mean %8.2f us median %8.2f us p99   %.2f sites found a query\n",
                name, total / static_cast<double>(us.size()), us[us.size() / 2],
                us[us.size() * 99 / 100],
                static_cast<double>(found) / static_cast<double>(queries));
}

} // namespace

int main(int argc, char** argv)
{
    std::size_t count = 1000000;
    if (argc > 1) {
        const auto n = kelvo::StrictInt64(argv[1]);
        if (!n || *n < 1) {
            std::fprintf(stderr, "usage: kelvo-bench-index [N]\n");
            return 2;
        }
        count = static_cast<std::size_t>(*n);
    }
    auto list = kelvo::bench::MakeSyntheticList(count, 10000);
    const auto drive = kelvo::bench::DrivePoints(100000);
    const long before = ResidentKiB();
    const auto start = Clock::now();
    kelvo::SiteIndex::Builder builder;
    builder.Reserve(list.sites.size());
    for (const kelvo::Site& s : list.sites)
        builder.Add(s);
    const auto index = builder.Finish();
    const double buildSeconds = Seconds(start);
    std::printf("%zu sites: built in %.2f s, %.0f MiB by its count, resident +%.0f MiB\n",
                index->Size(), buildSeconds, static_cast<double>(index->MemoryBytes()) / 1048576.0,
                static_cast<double>(ResidentKiB() - before) / 1024.0);
    list.sites.clear();
    list.sites.shrink_to_fit();
    {
        auto at = Clock::now();
        std::string image;
        index->AppendImage(image);
        const double writeSeconds = Seconds(at);
        const double bytes = static_cast<double>(image.size());
        // Into the room a server reads an image into, as it lies after the read.
        auto read = kelvo::ImageBytes::Copy(image);
        if (!read) {
            std::fprintf(stderr, "kelvo-bench-index: %s\n", read.Error().c_str());
            return 1;
        }
        image = std::string();
        at = Clock::now();
        const auto loaded = kelvo::SiteIndex::FromImage(std::move(*read));
        std::printf("image: %.0f MiB, written in %.2f s, checked and loaded in %.2f s%s\n",
                    bytes / 1048576.0, writeSeconds, Seconds(at), loaded ? "" : " (refused!)");
    }
    Time("near a site", *index, list.nearPoints);
    Time("near, sites read", *index, list.nearPoints, true);
    Time("drive", *index, drive);
    return 0;
}

// bench_wireids [SITES] : time to give wire ids to SITES sites (default 1,000,000) whose own
// ids do not fit, all at one point, crowded in a town, and spread over a continent; and how
// many share an id at all, and how many had to share one with a site within 2 miles.

#include "server/WireIds.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

int main(int argc, char** argv)
{
    const long count = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 1'000'000;
    if (count < 1) {
        std::fprintf(stderr, "bench_wireids: SITES must be a positive number\n");
        return 2;
    }
    struct Spread
    {
        const char* name;
        double degrees; // the side of the square the sites lie in
    };
    for (const Spread spread : {Spread{"one point", 0.0}, Spread{"a town (0.05 deg)", 0.05},
                                Spread{"a continent (40 deg)", 40.0}}) {
        std::mt19937_64 random(7);
        std::uniform_real_distribution<double> offset(0.0, spread.degrees);
        std::vector<kelvo::Site> sites(static_cast<std::size_t>(count));
        for (std::size_t i = 0; i < sites.size(); ++i) {
            sites[i].key = 100'000 + static_cast<std::int64_t>(i);
            sites[i].latitude = 20.0 + offset(random);
            sites[i].longitude = -120.0 + offset(random);
        }
        const auto start = std::chrono::steady_clock::now();
        const std::size_t shared = kelvo::AssignWireIds(sites);
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::printf("%-22s %9ld sites  %7.2f s  %9zu share an id, %9zu within 2 miles\n",
                    spread.name, count, seconds, kelvo::SitesSharingWireIds(sites), shared);
    }
    return 0;
}

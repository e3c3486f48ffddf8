// bench_roadrule [TICKS]: the road rule's cost per tick for one FindNear answer of 50 sites
// (within 1000 ft, some directed, some of one kind close together) and a warned list of 20,
// on a car driving through them. Prints figures; asserts nothing.

#include "alerts/RoadRule.h"
#include "common/Geo.h"

#include <QElapsedTimer>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

using namespace ulvane::alerts;

int main(int argc, char** argv)
{
    const int ticks = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200000;
    const double lat = 34.0365;
    const double lon = -81.13267;
    std::vector<RoadSite> sites;
    for (int i = 0; i < 50; ++i) {
        RoadSite s;
        s.id = i + 1;
        const double feet = 20.0 * i + 10;
        ulvane::geo::Destination(lat, lon, (i * 37) % 360, feet * 0.3048, s.latitude, s.longitude);
        s.distanceFeet = static_cast<int>(feet);
        s.kind = i % 3 == 0 ? QStringLiteral("Level crossing") : QStringLiteral("Speed camera");
        if (i % 4 == 0)
            s.direction =
                ParseDirection(i % 8 == 0 ? QStringLiteral("90") : QStringLiteral("0,180"));
        sites.push_back(s);
    }
    WarnedSites warned;
    for (int i = 0; i < 20; ++i)
        warned.push_back(
            WarnedSite{100 + i, lat + i * 1e-3, lon, QStringLiteral("Level crossing"), 46000.0});
    RoadSettings settings;
    settings.rule = AlertRule::Road;

    const auto run = [&](const char* what, std::optional<double> course) {
        Car car{lat, lon, 25.0, course};
        size_t warnings = 0;
        QElapsedTimer timer;
        timer.start();
        for (int t = 0; t < ticks; ++t) {
            car.latitude = lat + (t % 100) * 1e-5; // along the road, never far
            const RoadDecision d = JudgeRoad(car, sites, warned, settings, 46000.0 + t * 1e-5);
            warnings += d.warns ? 1 : 0;
        }
        const double ns = double(timer.nsecsElapsed()) / ticks;
        std::printf("%-40s %8.2f us per tick  (%d ticks, %zu warned)\n", what, ns / 1000.0, ticks,
                    warnings);
    };
    run("road, 50 sites, course known", 0.0);
    run("road, 50 sites, course unknown", std::nullopt);
    return 0;
}

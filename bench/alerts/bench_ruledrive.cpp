// bench_ruledrive [REPEATS]: a simulated 30-minute drive past 50 sites, a tick every 2 s, under
// the seed's rule (the last site of each 1000-foot answer, once an hour) and the road rule
// (every site of the answer judged). Prints, for each rule, the warnings and how many of them
// were for a site behind the car, and the CPU per tick of the judging. Asserts nothing.
//
// The drive: 15 minutes out along a straight road at 50 to 110 km/h, a U-turn, 15 minutes back.
// The sites, in the answer's order of their ids: on the road (no direction), on the road for
// one way (a direction), on a parallel road 100 m aside, level crossings of three tracks 12 m
// apart, and on the opposite carriageway for the other way.

#include "alerts/RoadRule.h"
#include "common/Geo.h"

#include <QElapsedTimer>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <vector>

using namespace ulvane::alerts;
using ulvane::geo::Destination;
using ulvane::geo::DistanceMetres;

namespace {

constexpr double Lat0 = 45.40;
constexpr double Lon0 = -122.60;
constexpr double Tick = 2.0;
constexpr double Day = 86400.0;

struct Point
{
    double lat;
    double lon;
};

Point at(double east, double north)
{
    Point p{};
    Destination(Lat0, Lon0, 0, north, p.lat, p.lon);
    Destination(p.lat, p.lon, 90, east, p.lat, p.lon);
    return p;
}

struct Sample
{
    Car car;
    double now;
};

std::vector<Sample> driveTicks()
{
    std::vector<Sample> out;
    double north = 0;
    int dir = 1;
    const int ticks = 30 * 60 / static_cast<int>(Tick);
    for (int t = 0; t < ticks; ++t) {
        if (t == ticks / 2)
            dir = -1; // the U-turn
        const double kmh = 80 + 30 * std::sin(t / 40.0);
        const Point p = at(dir > 0 ? 0 : 8, north); // back on the other carriageway
        out.push_back(
            {Car{p.lat, p.lon, kmh / 3.6, dir > 0 ? 0.0 : 180.0}, 46000.0 + t * Tick / Day});
        north += dir * kmh / 3.6 * Tick;
    }
    return out;
}

std::vector<RoadSite> makeSites()
{
    std::vector<RoadSite> sites;
    int id = 1;
    const auto add = [&](double east, double north, const char* kind, const char* direction) {
        RoadSite s;
        s.id = id++;
        const Point p = at(east, north);
        s.latitude = p.lat;
        s.longitude = p.lon;
        s.kind = QString::fromLatin1(kind);
        s.direction = ParseDirection(QString::fromLatin1(direction));
        sites.push_back(s);
    };
    // Over the first 20 km: a group every 480 m, of five sorts in turn.
    for (int i = 0; sites.size() < 50; ++i) {
        const double north = 800 + i * 480.0;
        switch (i % 5) {
        case 0:
            add(0, north, "Speed camera", "");
            break;
        case 1:
            add(0, north, "Speed camera", "0");
            break;
        case 2:
            add(100, north, "Speed camera", "");
            break;
        case 3:
            add(4, north, "Level crossing", "");
            add(4, north + 12, "Level crossing", "");
            add(4, north + 24, "Level crossing", "");
            break;
        case 4:
            add(8, north, "Speed camera", "180");
            break;
        }
    }
    sites.resize(50);
    return sites;
}

// The answer at a position: every site within `feet`, with its distance, in id order.
std::vector<RoadSite> answer(const std::vector<RoadSite>& sites, const Car& car, double feet)
{
    std::vector<RoadSite> out;
    for (RoadSite s : sites) {
        const double d =
            DistanceMetres(car.latitude, car.longitude, s.latitude, s.longitude) / 0.3048;
        if (d <= feet) {
            s.distanceFeet = static_cast<int>(std::lround(d));
            out.push_back(s);
        }
    }
    return out;
}

bool behind(const Car& car, const RoadSite& s)
{
    return car.courseDeg &&
           ulvane::geo::AngleBetween(
               ulvane::geo::InitialBearing(car.latitude, car.longitude, s.latitude, s.longitude),
               *car.courseDeg) > 90;
}

struct Tally
{
    int warnings = 0;
    int behind = 0;
    double usPerTick = 0;
};

Tally seed(const std::vector<Sample>& drive, const std::vector<RoadSite>& sites, int repeats)
{
    Tally t;
    QElapsedTimer timer;
    qint64 ns = 0;
    for (int r = 0; r < repeats; ++r) {
        std::map<int, double> alerted; // id -> time of its alert
        int warnings = 0;
        int back = 0;
        for (const Sample& s : drive) {
            const std::vector<RoadSite> a = answer(sites, s.car, 1000);
            timer.start();
            if (!a.empty()) {
                const RoadSite& last = a.back();
                auto it = alerted.find(last.id);
                if (it == alerted.end() || s.now > it->second + 1.0 / 24) {
                    alerted[last.id] = s.now;
                    ++warnings;
                    back += behind(s.car, last) ? 1 : 0;
                }
            }
            ns += timer.nsecsElapsed();
        }
        t.warnings = warnings;
        t.behind = back;
    }
    t.usPerTick = double(ns) / repeats / double(drive.size()) / 1000.0;
    return t;
}

Tally road(const std::vector<Sample>& drive, const std::vector<RoadSite>& sites, int repeats)
{
    RoadSettings settings;
    settings.rule = AlertRule::Road;
    Tally t;
    QElapsedTimer timer;
    qint64 ns = 0;
    for (int r = 0; r < repeats; ++r) {
        WarnedSites warned;
        int warnings = 0;
        int back = 0;
        for (const Sample& s : drive) {
            const std::vector<RoadSite> a = answer(sites, s.car, settings.rangeFeet);
            timer.start();
            RoadDecision d = JudgeRoad(s.car, a, warned, settings, s.now);
            warned = std::move(d.warned);
            ns += timer.nsecsElapsed();
            if (d.warns) {
                ++warnings;
                back += behind(s.car, a[*d.warns]) ? 1 : 0;
            }
        }
        t.warnings = warnings;
        t.behind = back;
    }
    t.usPerTick = double(ns) / repeats / double(drive.size()) / 1000.0;
    return t;
}

} // namespace

int main(int argc, char** argv)
{
    const int repeats = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
    const std::vector<Sample> drive = driveTicks();
    const std::vector<RoadSite> sites = makeSites();
    const Tally s = seed(drive, sites, repeats);
    const Tally r = road(drive, sites, repeats);
    std::printf("30-minute drive, %zu ticks of 2 s, %zu sites\n", drive.size(), sites.size());
    std::printf("| rule | warnings | for a site behind | CPU per tick |\n|---|---|---|---|\n");
    std::printf("| seed | %d | %d | %.2f us |\n", s.warnings, s.behind, s.usPerTick);
    std::printf("| road | %d | %d | %.2f us |\n", r.warnings, r.behind, r.usPerTick);
    return 0;
}

// Prints what the offline cache costs at 10^5 sites within 30 miles: filling it from the real
// kelvo-service over loopback (download, reading the answer, writing the file: times and the
// peak memory they add), reading the file back, the file's size, and one near check from it
// (median and p99 over random positions along the sites). Usage: bench_offlinecache [sites]
// with ULVANE_BIN_DIR pointing at the build's bin/ folder.

#include "service/Fetch.h"
#include "service/Globals.h"
#include "service/KelvoService.h"
#include "service/OfflineArea.h"
#include "service/OfflineCacheFile.h"
#include "service/XmlDocument.h"

#include "common/NumberText.h"

#include "server/Geo.h"

#include "tests/support/KelvoServiceProcess.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <random>

namespace {

// Makes random sites, imports them into a temporary database, starts a service on it and times the
// way from download to near checks. Each stage feeds the next: the answer becomes an area, the
// area a file, and the file the area that is searched. One timer is restarted after each stage, so
// work placed between two restarts counts towards the later figure. Peak memory is the process's
// high-water mark, which never falls.
long peakKiB()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int count = argc > 1 ? std::atoi(argv[1]) : 100000;
    QTemporaryDir dir;
    // The fixed seed gives repeated runs of one build the same sites and positions.
    std::mt19937_64 random(5);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    QByteArray csv = "id,groupid,latitude,longitude,title,description,imagename,devkeys\n";
    std::vector<std::pair<double, double>> places;
    for (int i = 1; i <= count; ++i) {
        double lat = 0, lon = 0;
        // The square root spreads the sites evenly over the circle's area instead of crowding the
        // centre: a draw of 0.25 lands at half the radius, and a quarter of the area lies within
        // that. The limit of 29.5 miles keeps them inside the 30 asked for below.
        kelvo::Destination(45.5, -122.8, 360 * unit(random), 29.5 * 5280 * std::sqrt(unit(random)),
                           lat, lon);
        places.emplace_back(lat, lon);
        // Seventeen significant digits bring a double back exactly from its text.
        csv += QByteArray::number(i) + ",2," + QByteArray::number(lat, 'g', 17) + ',' +
               QByteArray::number(lon, 'g', 17) + ",Speed camera " + QByteArray::number(i) +
               ",Fixed camera on the main road,camera.jpg,Speed camera\n";
    }
    QFile f(dir.filePath("sites.csv"));
    f.open(QIODevice::WriteOnly);
    f.write(csv);
    // Closing writes out what is still buffered, so the import process finds the whole file.
    f.close();
    const QString db = dir.filePath("sites.sqlite");
    if (KelvoServiceProcess::run({"--db", db, "--import", f.fileName()}).exitCode != 0)
        return std::puts("import failed"), 1;
    KelvoServiceProcess service;
    // Port 0 lets the system pick a free port, so the address is known only from origin() after
    // the start.
    if (!service.start({"--listen", "127.0.0.1:0", "--db", db}))
        return 1;
    Globals::ServiceBaseURL = Globals::ServiceBaseURLFor(service.origin());
    // Done before the timer starts, so that logging on is not counted as download time.
    Globals::EnsureLogon();

    // Taken after the sites are built, so the difference shows only growth beyond the peak reached
    // until then.
    const long before = peakKiB();
    QElapsedTimer t;
    t.start();
    ulvane::FetchRules rules = XmlDocument::loadRules();
    rules.maxBytes = qint64(96) << 20;
    const ulvane::FetchResult got =
        ulvane::FetchNow(Globals::AreaRequestURL(45.5f, -122.8f, 30), rules);
    const qint64 downloadMs = t.restart();
    // The centre goes from float through text to double, because widening -122.8f directly would
    // give about -122.80000305.
    auto reading =
        ulvane::offline::ReadAreaAnswer(got.body, *ulvane::ReadDouble(ulvane::SingleText(45.5f)),
                                        *ulvane::ReadDouble(ulvane::SingleText(-122.8f)), 30);
    const qint64 parseMs = t.restart();
    if (!reading.area)
        return std::printf("area: %s\n", qPrintable(reading.error)), 1;
    const QString path = dir.filePath("cache/sites.sqlite");
    if (auto e = ulvane::offline::WriteCacheFile(path, *reading.area))
        return std::printf("write: %s\n", qPrintable(*e)), 1;
    const qint64 writeMs = t.restart();
    // Read before the file is loaded back, so that the second copy of the area stays out of the
    // fill figure.
    const long afterFill = peakKiB();
    const auto read = ulvane::offline::ReadCacheFile(path);
    const qint64 readMs = t.restart();
    std::printf("sites %zu, answer %.1f MiB\n", reading.area->sites.size(),
                static_cast<double>(got.body.size()) / 1048576.0);
    std::printf("fill: download %lld ms, read answer %lld ms, write file %lld ms; peak +%.1f MiB\n",
                static_cast<long long>(downloadMs), static_cast<long long>(parseMs),
                static_cast<long long>(writeMs), static_cast<double>(afterFill - before) / 1024.0);
    std::printf("file %.1f MiB, read back %lld ms\n",
                static_cast<double>(QFileInfo(path).size()) / 1048576.0,
                static_cast<long long>(readMs));

    const ulvane::offline::Area& area = *read.area;
    std::vector<double> ns;
    int hits = 0;
    for (int i = 0; i < 20000; ++i) {
        const auto& [lat, lon] = places[random() % places.size()];
        double qLat = 0, qLon = 0;
        // Starts from a real site and moves less than 800 away, so the search looks around places
        // where sites are.
        kelvo::Destination(lat, lon, 360 * unit(random), 800 * unit(random), qLat, qLon);
        QElapsedTimer q;
        // Only the search is timed, not the making of the position.
        q.start();
        const auto found = ulvane::offline::FindNearInArea(area, qLat, qLon, 1000);
        ns.push_back(double(q.nsecsElapsed()));
        hits += found.site ? 1 : 0;
    }
    std::sort(ns.begin(), ns.end());
    // With 20000 sorted times the median is entry 10000 and p99 is entry 19800.
    std::printf("near check: median %.1f us, p99 %.1f us (%d of %zu found a site)\n",
                ns[ns.size() / 2] / 1000.0, ns[ns.size() * 99 / 100] / 1000.0, hits, ns.size());
    return 0;
}

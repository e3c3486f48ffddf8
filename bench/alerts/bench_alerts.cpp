// bench_alerts [RECORDS] [ROWS]: the time an alert waits for its history entry to be on disk
// (RECORDS synced Records, in a folder of the current file system), the time to read and to
// export a history of ROWS entries, and the time a notification to a bus that never answers
// takes to return. Prints figures; asserts nothing.

#include "alerts/AlertHistory.h"
#include "alerts/DesktopNotifier.h"
#include "alerts/HistoryExport.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QLocalServer>
#include <QTemporaryDir>

#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <vector>

using namespace ulvane::alerts;

namespace {

AlertEntry sample(int i)
{
    AlertEntry e;
    e.localTime = QStringLiteral("2026-12-22T09:15:03");
    e.utcTime = QStringLiteral("2026-12-22T14:15:03Z");
    e.siteId = i;
    e.title = QStringLiteral("Old Mill Crossing %1").arg(i);
    e.description = QStringLiteral("Grain silo by the river, \"north\" side");
    e.kind = QStringLiteral("Level crossing");
    e.distanceFeet = 250;
    e.siteLatitude = 34.0366f;
    e.siteLongitude = -81.1327f;
    e.latitude = 34.0365f;
    e.longitude = -81.13267f;
    return e;
}

double ms(const QElapsedTimer& t)
{
    return double(t.nsecsElapsed()) / 1e6;
}

void printSpread(const char* what, std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    std::printf("%-44s median %7.3f ms  p95 %7.3f ms  max %7.3f ms  (%zu)\n", what, v[v.size() / 2],
                v[v.size() * 95 / 100], v.back(), v.size());
}

// Fills the history to `rows` entries in one transaction, beside what Record wrote.
void fill(const QString& path, int rows)
{
    sqlite3* db = nullptr;
    sqlite3_open(QFile::encodeName(path).constData(), &db);
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT INTO alerts(local_time, utc_time, site_id, title, description, "
                       "kind, distance, site_latitude, site_longitude, latitude, longitude) "
                       "SELECT local_time, utc_time, site_id, title, description, kind, "
                       "distance, site_latitude, site_longitude, latitude, longitude FROM alerts "
                       "WHERE id = 1",
                       -1, &s, nullptr);
    for (int i = 0; i < rows; ++i) {
        sqlite3_step(s);
        sqlite3_reset(s);
    }
    sqlite3_finalize(s);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    const int records = argc > 1 ? std::max(1, std::atoi(argv[1])) : 100;
    const int rows = argc > 2 ? std::max(1, std::atoi(argv[2])) : 10000;
    QTemporaryDir dir(QStringLiteral("bench_alerts-XXXXXX")); // here: the file system of interest
    const QString path = dir.filePath(QStringLiteral("history.sqlite"));

    AlertHistory history(path);
    std::vector<double> recordMs;
    for (int i = 0; i < records; ++i) {
        AlertEntry e = sample(i);
        QElapsedTimer t;
        t.start();
        history.Record(e);
        recordMs.push_back(ms(t));
    }
    printSpread("Record, synced (first opens and creates)", recordMs);

    fill(path, rows - records);
    QElapsedTimer t;
    t.start();
    const QList<AlertEntry> entries = history.Entries().value_or(QList<AlertEntry>{});
    std::printf("%-44s %9.1f ms  (%lld entries)\n", "Entries, newest first", ms(t),
                static_cast<long long>(entries.size()));
    t.start();
    const QByteArray csv = HistoryCsv(entries);
    std::printf("%-44s %9.1f ms  (%lld bytes)\n", "CSV", ms(t), static_cast<long long>(csv.size()));
    t.start();
    const GpxDocument gpx = HistoryGpx(entries);
    std::printf("%-44s %9.1f ms  (%lld bytes)\n", "GPX", ms(t),
                static_cast<long long>(gpx.data.size()));

    // A bus that takes the connection and never says a word.
    QLocalServer silent;
    silent.listen(dir.filePath(QStringLiteral("silent")));
    std::vector<double> notifyMs;
    {
        DesktopNotifier notifier(QStringLiteral("unix:path=") + silent.fullServerName());
        for (int i = 0; i < 20; ++i) {
            t.start();
            notifier.Notify(QStringLiteral("WARNING! You are within 250 feet of a site."));
            notifyMs.push_back(ms(t));
        }
    }
    printSpread("Notify to a bus that never answers, returns", notifyMs);
    return 0;
}

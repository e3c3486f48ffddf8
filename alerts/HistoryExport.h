#pragma once
// The alert history written out for other programs: CSV (RFC 4180, UTF-8, a header line) or
// GPX 1.1 (one waypoint per alert at the site's position). Pure functions over the entries.

#include "alerts/AlertEntry.h"

#include <QByteArray>
#include <QList>

namespace ulvane::alerts {

enum class ExportFormat { Csv, Gpx };

/// Columns local_time, utc_time, site_id, title, description, kind, distance_feet,
/// site_latitude, site_longitude, latitude, longitude; lines end in CRLF, and a field is
/// quoted when it holds a comma, a quote or a line break. A text beginning with "=", "+", "-",
/// "@", a tab or a carriage return is written after an apostrophe ("'=1+2"), so that a
/// spreadsheet shows it as text instead of running it as a formula.
QByteArray HistoryCsv(const QList<AlertEntry>& entries);

struct GpxDocument
{
    QByteArray data;
    int leftOut = 0; // entries whose site position lies outside the globe's range
};

/// A GPX 1.1 document: per alert a waypoint with the UTC time, the title as name, the
/// description as desc and the kind as type. Characters that XML cannot hold (most control
/// characters) become U+FFFD.
GpxDocument HistoryGpx(const QList<AlertEntry>& entries);

/// Writes the entries to path in the format; an empty text on success, else the reason.
QString WriteHistory(const QList<AlertEntry>& entries, ExportFormat format, const QString& path,
                     int* leftOut = nullptr);

} // namespace ulvane::alerts

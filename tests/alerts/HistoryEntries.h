#pragma once
// Alert entries for the history's tests, and the awkward texts a location service may send.

#include "alerts/AlertEntry.h"

#include <QString>

namespace fixture {

inline ulvane::alerts::AlertEntry entry(const QString& title, int siteId = 7, int distance = 250)
{
    ulvane::alerts::AlertEntry e;
    e.localTime = QStringLiteral("2026-12-22T09:15:03");
    e.utcTime = QStringLiteral("2026-12-22T14:15:03Z");
    e.siteId = siteId;
    e.title = title;
    e.description = QStringLiteral("Grain silo by the river");
    e.kind = QStringLiteral("Level crossing");
    e.distanceFeet = distance;
    e.siteLatitude = 34.0366f;
    e.siteLongitude = -81.1327f;
    e.latitude = 34.0365f;
    e.longitude = -81.13267f;
    return e;
}

/// 100 KB of text with a line break now and then.
inline QString hugeText()
{
    QString text;
    while (text.size() < 100 * 1024)
        text += QStringLiteral("Forty-two characters of site description.\n");
    return text;
}

} // namespace fixture

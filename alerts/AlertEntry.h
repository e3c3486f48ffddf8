#pragma once
// One alert as the history keeps it: when it was shown, the site it was about and where the
// program stood. Texts are the service's, kept as they came (plain text, never markup).

#include <QString>

#include <cstdint>

namespace ulvane::alerts {

struct AlertEntry
{
    std::int64_t id = 0; // the history's own number, in the order of recording
    QString localTime;   // "2026-12-22T09:15:03", the local wall clock
    QString utcTime;     // "2026-12-22T14:15:03Z"
    int siteId = 0;      // the service's ID of the site
    QString title;
    QString description;
    QString kind; // the site's DevKeys
    int distanceFeet = 0;
    float siteLatitude = 0.0f;
    float siteLongitude = 0.0f;
    float latitude = 0.0f; // the program's position at the alert
    float longitude = 0.0f;
    bool fromCache = false; // answered by the offline cache while the service could not be reached
};

/// The two time texts of a date-time value (days since 1899-12-30, local time).
void SetAlertTime(AlertEntry& entry, double date);

} // namespace ulvane::alerts

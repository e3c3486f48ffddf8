/*
 * Derives both time texts of an alert from a single converted value, so they name the same second.
 */
#include "alerts/AlertEntry.h"

#include "common/DateTime.h"

namespace ulvane::alerts {

void SetAlertTime(AlertEntry& entry, double date)
{
    const QDateTime local = ulvane::DateTimeOf(date);
    entry.localTime = local.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss"));
    entry.utcTime = local.toUTC().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ssZ"));
}

} // namespace ulvane::alerts

#include "app/Alerts.h"

#include "common/DateTime.h"
#include "service/Globals.h"

namespace Globals {

int16_t ShouldAlert(const KelvoRecord& site, double now)
{
    int16_t result = 0;
    bool found = false;

    if (AlertedLocations) {
        const int count = AlertedLocations->Count();
        for (int n = 1; n <= count; ++n) {
            const KelvoRecord entry = AlertedLocations->Item(n);
            if (entry->ID() != site->ID())
                continue;
            found = true;
            const double expiry = ulvane::AddHours(entry->TimeViewed(), AlertRepeatHours);
            if (now > expiry) {
                AlertedLocations->Remove(n);
                result = -1;
                found = false;
            }
            break; // only the first entry with the site's id counts
        }
    }

    if (!found) {
        // The list always exists once the main window has loaded; make one rather than lose
        // the stamp if it somehow does not.
        if (!AlertedLocations)
            AlertedLocations = std::make_shared<LocationCollection>();
        site->setTimeViewed(now);
        AlertedLocations->Add(site);
        result = -1;
    }
    return result;
}

} // namespace Globals

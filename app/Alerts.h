#pragma once
// The alert suppression list: a site alerts again only after AlertRepeatHours hours.

#include "service/KelvoData.h"

#include <cstdint>

namespace Globals {

/// -1 when the site may alert at now, a day count (it is then stamped and kept in
/// AlertedLocations), 0 when it alerted less than AlertRepeatHours hours before.
int16_t ShouldAlert(const KelvoRecord& site, double now);

} // namespace Globals

#pragma once
// The alert suppression list: a site alerts again only after AlertRepeatHours hours.

#include "service/KelvoData.h"

#include <cstdint>

namespace Globals {

/// -1 when the site may alert now (it is then stamped and kept in AlertedLocations), 0 when
/// it alerted less than AlertRepeatHours hours ago.
int16_t ShouldAlert(const KelvoRecord& site);

} // namespace Globals

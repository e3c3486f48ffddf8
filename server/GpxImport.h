#pragma once
// Sites out of a GPX 1.1 file's waypoints, for operators who keep them in a GPS program:
// each `wpt`'s name, desc and type become the site's title, description and kind.

#include "server/Result.h"
#include "server/Site.h"

#include <cstdint>
#include <string>
#include <vector>

namespace kelvo {

/// The waypoints of the GPX file at `path` as sites of `groupId`, in file order, without key
/// or wire id. Fails, naming the file, when it is no GPX, declares a DTD or entities (never
/// expanded), or a waypoint is bad (no or out of range coordinates, a name over 1 KiB).
Result<std::vector<Site>> ReadGpxSites(const std::string& path, std::int64_t groupId = 2);

} // namespace kelvo

#pragma once
// The offline cache's file: one SQLite database with the area and its sites. Written whole into
// a file beside it in one transaction and put in place by a rename, so that a reader never
// sees half a list and a full disk or a damaged old file leaves what was there. Any failure is
// a value with its reason; nothing here throws or waits on a lock.

#include "service/OfflineArea.h"

#include <QString>

#include <functional>
#include <optional>

namespace ulvane::offline {

/// $XDG_CACHE_HOME/Ulvane/sites.sqlite (~/.cache/Ulvane/sites.sqlite by default).
QString DefaultCachePath();

struct CacheRead
{
    std::optional<Area> area; // set when the file held a sound area
    bool missing = false;     // no file: nothing to say about it
    QString error;            // why it was not used
};

/// The area of the file at path; a file that is damaged, of another version or not ours is
/// refused with the reason. `stop()` true gives up.
CacheRead ReadCacheFile(const QString& path, const std::function<bool()>& stop = {});

/// Writes area to path as above; the error text on failure (path then keeps what it held).
std::optional<QString> WriteCacheFile(const QString& path, const Area& area,
                                      const std::function<bool()>& stop = {});

} // namespace ulvane::offline

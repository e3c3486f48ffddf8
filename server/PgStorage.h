#pragma once
// The service's PostgreSQL + PostGIS database (`--db postgresql://...`): the sites with a GiST
// index on their geometry, and the guest accounts shared by every instance over the database.
// One connection per server thread, statements prepared once with a generic plan; a connection
// that breaks is made again on the next request, so the service answers "internal error"
// while the database is away and serves again once it is back.

#include "server/Storage.h"

#include <memory>
#include <string>

namespace kelvo {

/// Connects to `url`, checks that PostGIS is there and creates the tables when missing.
/// nullptr and `error` set on failure (the database unreachable, no PostGIS, no rights).
std::unique_ptr<Storage> OpenPostgres(const std::string& url, std::string& error);

/// `url` with any password in it replaced by "***", for messages.
std::string RedactedUrl(const std::string& url);

} // namespace kelvo

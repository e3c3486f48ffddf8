#pragma once
// The service's PostgreSQL + PostGIS database (`--db postgresql://...`): the sites with a GiST
// index on their geometry, and the guest accounts shared by every instance over the database.
// One connection per server thread (PgConnection.h).

#include "server/Storage.h"

#include <memory>
#include <string>

namespace kelvo {

/// Connects to `url`, checks that PostGIS is there and creates the tables when missing. Fails
/// when the database is unreachable, has no PostGIS, or gives no rights.
Result<std::unique_ptr<Storage>> OpenPgStorage(const std::string& url);

} // namespace kelvo

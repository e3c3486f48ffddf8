#pragma once
// The service's PostgreSQL database (`--db postgresql://...`, plain PostgreSQL 15; a database
// that has PostGIS serves as well): the sites with their index image, and the guest accounts
// shared by every instance over the database (PgConnection.h, PgAccountStore.h).

#include "server/Storage.h"

#include <memory>
#include <string>

namespace kelvo {

/// Connects to `url` and creates the tables when missing. Fails when the database is
/// unreachable or gives no rights.
Result<std::unique_ptr<Storage>> OpenPgStorage(const std::string& url);

} // namespace kelvo

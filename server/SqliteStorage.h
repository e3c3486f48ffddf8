#pragma once
// The service's SQLite database (`--db FILE`): the sites with their index image, and the guest
// accounts, kept by this process. One writer connection for set-up, import and accounts, and
// read-only ones that follow and load the site list.

#include "server/Storage.h"

#include <memory>
#include <string>

namespace kelvo {

/// Opens (creating when missing) the database with its tables, in WAL mode.
Result<std::unique_ptr<Storage>> OpenSqliteStorage(const std::string& path);

} // namespace kelvo

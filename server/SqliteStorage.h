#pragma once
// The service's SQLite database (`--db FILE`): the sites (a table plus an R*Tree of their
// positions) and the guest accounts, kept by this process. One writer connection for set-up,
// import and accounts, and one read-only connection per server thread.

#include "server/Storage.h"

#include <memory>
#include <string>

namespace kelvo {

/// Opens (creating when missing) the database with its tables, in WAL mode.
Result<std::unique_ptr<Storage>> OpenSqliteStorage(const std::string& path);

} // namespace kelvo

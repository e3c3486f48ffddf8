#pragma once
// The service's SQLite database (`--db FILE`): the sites with their index image, and the guest
// accounts, kept by this process. One writer connection for set-up, import and accounts, and
// read-only ones that follow and load the site list.

#include "server/Storage.h"

#include <functional>
#include <memory>
#include <string>

namespace kelvo {

/// Opens (creating when missing) the database with its tables, in WAL mode.
Result<std::unique_ptr<Storage>> OpenSqliteStorage(const std::string& path);

/// The flock on `path`-import-lock that one import at a time holds (see TakeImportTurn).
Result<std::unique_ptr<ImportTurn>> TakeSqliteImportTurn(const std::string& path,
                                                         const std::function<void()>& waiting);

} // namespace kelvo

// The one place that knows every backend and picks one for --db.

#include "server/PgStorage.h"
#include "server/SqliteStorage.h"
#include "server/Storage.h"

namespace kelvo {

Result<std::unique_ptr<Storage>> OpenStorage(const std::string& target)
{
    if (target.starts_with("postgresql://") || target.starts_with("postgres://"))
        return OpenPgStorage(target);
    return OpenSqliteStorage(target);
}

} // namespace kelvo

// The one place that knows every backend and picks one for --db.

#include "server/PgStorage.h"
#include "server/SqliteStorage.h"
#include "server/Storage.h"

namespace kelvo {
namespace {

bool IsPostgres(const std::string& target)
{
    return target.starts_with("postgresql://") || target.starts_with("postgres://");
}

} // namespace

Result<std::unique_ptr<Storage>> OpenStorage(const std::string& target)
{
    if (IsPostgres(target))
        return OpenPgStorage(target);
    return OpenSqliteStorage(target);
}

Result<std::unique_ptr<ImportTurn>> TakeImportTurn(const std::string& target,
                                                   const std::function<void()>& waiting)
{
    if (IsPostgres(target))
        return std::unique_ptr<ImportTurn>();
    return TakeSqliteImportTurn(target, waiting);
}

} // namespace kelvo

#include "server/Storage.h"

#include "server/PgStorage.h"
#include "server/SiteStore.h"

namespace kelvo {

bool IsPostgresUrl(const std::string& target)
{
    return target.starts_with("postgresql://") || target.starts_with("postgres://");
}

std::unique_ptr<Storage> OpenStorage(const std::string& target, std::string& error)
{
    if (IsPostgresUrl(target))
        return OpenPostgres(target, error);
    return Database::Open(target, error);
}

} // namespace kelvo

#pragma once
// The guest accounts of the PostgreSQL backend, shared by every instance over the database:
// the database decides which user id is free, under an advisory lock.

#include "server/AccountStore.h"

#include <memory>
#include <string>

namespace kelvo {

/// The table the accounts live in, made when missing.
extern const char* const PgAccountsTableSql;

/// A store with a connection of its own to `url`, made on first use.
std::shared_ptr<SharedAccountStore> MakePgAccountStore(const std::string& url);

} // namespace kelvo

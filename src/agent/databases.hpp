#pragma once
// Sites' MariaDB databases: each with a user of the same name that may use only it. The agent
// acts only on databases it created itself, which it marks with a comment of its own.
//
// Lock order: one mutex per database name, held over each action on that name; nothing else is
// taken while holding it.
#include <string>

#include "core/error.hpp"
#include "proto/database.hpp"

namespace zorna::agent {

// 24 letters and digits from the system's secure random source.
Result<std::string> newDbPassword();

// The actions "db.list", "db.create", "db.password" and "db.delete".
Result<proto::DbList> dbList();
Result<proto::DbCredentials> dbCreate(const proto::DbCreateParams& p);
Result<proto::DbCredentials> dbPassword(const proto::DbNameParams& p);
Result<proto::DbDeleted> dbDelete(const proto::DbNameParams& p);

} // namespace zorna::agent

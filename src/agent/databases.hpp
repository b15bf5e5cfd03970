#pragma once
// Sites' MariaDB databases: each with a user of the same name that may use only it. The agent
// acts only on databases it created itself, which it marks with a comment of its own.
//
// Lock order: one mutex per system user's databases, held while one of them is created and
// over removeSiteDatabases; then one mutex per database name, held over each action on that
// name (removeSiteDatabases holds those of the site's databases together, taken in name order).
// Nothing else is taken while holding either. A domain's lock comes before both.
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "proto/database.hpp"

namespace zorna::agent {

// The actions "db.list", "db.create", "db.password" and "db.delete".
Result<proto::DbList> dbList();
Result<proto::DbCredentials> dbCreate(const proto::DbCreateParams& p);
Result<proto::DbCredentials> dbPassword(const proto::DbNameParams& p);
Result<proto::DbDeleted> dbDelete(const proto::DbNameParams& p);

// The first step of a domain's deletion: every database the agent made for `sysUser` is dumped
// as by "db.delete", and only once all dumps are written are the databases and their users
// dropped. A failed dump drops nothing (the dumps made so far stay). Answers the dumps' paths in
// name order; none where MariaDB is not installed. An unreachable server is an error: the
// domain's databases would outlive it unseen.
Result<std::vector<std::string>> removeSiteDatabases(const std::string& sysUser);

// MariaDB's mysql_native_password hash: "*" and the upper-case hex of SHA1(SHA1(password)).
std::string nativePasswordHash(std::string_view password);

} // namespace zorna::agent

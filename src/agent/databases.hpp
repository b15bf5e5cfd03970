#pragma once
// Sites' MariaDB databases: each with a user of the same name that may use only it. The agent
// acts only on databases it created itself, which it marks with a comment of its own.
//
// Lock order: one mutex per system user's databases, held while one of them is created and
// over removeSiteDatabases; then one mutex per database name, held over each action on that
// name (removeSiteDatabases holds those of the site's databases together, taken in name order).
// Nothing else is taken while holding either. A domain's lock comes before both.
#include <optional>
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

// The databases the agent made for `sysUser`, in name order; none where MariaDB is not
// installed. An unreachable server is an error.
Result<std::vector<std::string>> siteDatabases(const std::string& sysUser);

// Dumps the database `name` as "db.delete" does, into the new file `path` (root's, 0600, in a
// directory that exists); a failed dump leaves no file.
Result<> dumpDatabaseTo(const std::string& name, const std::string& path);

// Brings a database of `sysUser` back from the dump `dump`: the agent's database of that name is
// dropped and made again empty, then the dump is imported. A database of that name that the agent
// did not make is refused (errDbExists). Where the database's user is missing it is made again
// with a new password, answered like db.create's; an existing user keeps its password.
Result<std::optional<proto::DbCredentials>>
restoreDatabase(const std::string& sysUser, const std::string& name, const std::string& dump);

// MariaDB's mysql_native_password hash: "*" and the upper-case hex of SHA1(SHA1(password)).
std::string nativePasswordHash(std::string_view password);

} // namespace zorna::agent

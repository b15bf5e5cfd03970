#pragma once
// Sites' MariaDB databases: each with a user of the same name that may use only it. The agent
// acts only on databases it created itself, which it marks with a comment of its own.
//
// Lock order: one mutex per database name, held over each action on that name; nothing else is
// taken while holding it.
#include <string>

#include "core/error.hpp"

namespace zorna::agent {

// 24 letters and digits from the system's secure random source.
Result<std::string> newDbPassword();

// "db.list", "db.create", "db.password" and "db.delete".
void registerDatabaseActions();

} // namespace zorna::agent

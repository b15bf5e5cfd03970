#pragma once
// A site's MariaDB database as both sides of the agent socket see it: its name rules, the
// refusal texts both sides give, and the server's socket.
#include <string>
#include <string_view>

namespace zorna::proto {

inline constexpr std::string_view errDbNameInvalid =
    "Name ungültig (a–z, 0–9, beginnt mit einem Buchstaben, höchstens 16 Zeichen)";
inline constexpr std::string_view errDbExists = "Datenbank existiert bereits";
inline constexpr std::string_view errDbNotFound = "Datenbank nicht gefunden";
inline constexpr std::string_view errDbNotInstalled =
    "MariaDB ist nicht installiert (apt install mariadb-server)";

// ^[a-z][a-z0-9]{0,15}$
bool validDbShortName(std::string_view name);

// The part of a database name that comes from the domain: sys_user without its leading "w_";
// empty when sys_user is not of the form `sysUserOf` makes ("w_" and 1 to 30 of [a-z0-9_]).
std::string dbPrefix(std::string_view sysUser);

// `dbPrefix` + "_" + the short name; empty when either part is invalid. At most 47 bytes.
std::string dbName(std::string_view sysUser, std::string_view shortName);

// Whether `name` has the form `dbName` makes: 1 to 30 of [a-z0-9_], "_", a valid short name.
// MariaDB's own schemas are never valid, whatever their form.
bool validDbName(std::string_view name);

// PANEL_DB_SOCKET, "/run/mysqld/mysqld.sock".
std::string dbSocket();

} // namespace zorna::proto

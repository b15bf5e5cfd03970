#pragma once
// A site's MariaDB database as both sides of the agent socket see it: its name rules, the
// refusal texts both sides give, the server's socket, and the records of the "db." actions.
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"

namespace zorna::proto {

// The record hooks of core/json, also under this module's name: its own readJson/toJson
// overloads would otherwise hide them.
using zorna::readJson;
using zorna::toJson;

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

// Whether `name` is a database of the domain whose system user is `sysUser`: a valid name whose
// part before its last "_" is that user's prefix exactly (a_b_c_shop is not a database of w_a_b).
bool dbOfSysUser(std::string_view name, std::string_view sysUser);

// PANEL_DB_SOCKET, "/run/mysqld/mysqld.sock".
std::string dbSocket();

// Parameters of "db.create": the domain's system user and the short name.
struct DbCreateParams {
    std::string sysUser;
    std::string name;
};

constexpr auto jsonFields(const DbCreateParams&) {
    return std::tuple{field("sys_user", &DbCreateParams::sysUser),
                      field("name", &DbCreateParams::name)};
}

// Parameters of "db.password" and "db.delete": the whole database name.
struct DbNameParams {
    std::string name;
};

constexpr auto jsonFields(const DbNameParams&) {
    return std::tuple{field("name", &DbNameParams::name)};
}

// The answer of "db.create" and "db.password"; the user has the database's name.
struct DbCredentials {
    std::string name;
    std::string user;
    std::string password;
};

constexpr auto jsonFields(const DbCredentials&) {
    return std::tuple{field("name", &DbCredentials::name), field("user", &DbCredentials::user),
                      field("password", &DbCredentials::password)};
}

// One database the agent created.
struct DbInfo {
    std::string name;
    std::string user;
    int64_t size = 0; // bytes of data and indexes
};

constexpr auto jsonFields(const DbInfo&) {
    return std::tuple{field("name", &DbInfo::name), field("user", &DbInfo::user),
                      field("size", &DbInfo::size)};
}

// The answer of "db.list": a list, also when empty.
struct DbList {
    std::vector<DbInfo> databases;
};

constexpr auto jsonFields(const DbList&) {
    return std::tuple{field("databases", &DbList::databases)};
}

// The answer of "db.delete": the dump written before the database went.
struct DbDeleted {
    std::string dump;
};

constexpr auto jsonFields(const DbDeleted&) {
    return std::tuple{field("dump", &DbDeleted::dump)};
}

} // namespace zorna::proto

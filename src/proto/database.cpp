/*
 * Builds database names from a system user and a short name, and takes them apart again to tell
 * whose they are. Both directions share the same prefix and short-name checks, so a name that is
 * built also splits back into its parts.
 */
#include "proto/database.hpp"

#include <algorithm>

#include "paths/paths.hpp"

namespace zorna::proto {
namespace {

constexpr size_t maxPrefix = 30; // a 32-byte system user less its "w_"

bool lowerOrDigit(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

bool validPrefix(std::string_view prefix) {
    return !prefix.empty() && prefix.size() <= maxPrefix &&
           std::ranges::all_of(prefix, [](char c) { return lowerOrDigit(c) || c == '_'; });
}

} // namespace

// The empty test must precede front(), which is undefined on an empty view.
bool validDbShortName(std::string_view name) {
    return !name.empty() && name.size() <= 16 && name.front() >= 'a' && name.front() <= 'z' &&
           std::ranges::all_of(name, lowerOrDigit);
}

std::string dbPrefix(std::string_view sysUser) {
    if (!sysUser.starts_with("w_"))
        return {};
    sysUser.remove_prefix(2);
    return validPrefix(sysUser) ? std::string(sysUser) : std::string();
}

// "w_a_b" and "shop" give "a_b_shop". Callers must treat an empty result as a refusal.
std::string dbName(std::string_view sysUser, std::string_view shortName) {
    std::string prefix = dbPrefix(sysUser);
    if (prefix.empty() || !validDbShortName(shortName))
        return {};
    return prefix + "_" + std::string(shortName);
}

bool validDbName(std::string_view name) {
    // The short name holds no "_", so the last one splits the name.
    const size_t cut = name.rfind('_');
    if (cut == std::string_view::npos || !validPrefix(name.substr(0, cut)) ||
        !validDbShortName(name.substr(cut + 1)))
        return false;
    // "information_schema" and "performance_schema" would otherwise pass as a prefix plus
    // "schema"; the two without "_" have already failed above.
    for (std::string_view system : {"mysql", "information_schema", "performance_schema", "sys"})
        if (name == system)
            return false;
    return true;
}

bool dbOfSysUser(std::string_view name, std::string_view sysUser) {
    const std::string prefix = dbPrefix(sysUser);
    // validDbName runs before the split, so rfind is sure to find a "_".
    return !prefix.empty() && validDbName(name) && name.substr(0, name.rfind('_')) == prefix;
}

std::string dbSocket() {
    return paths::env("PANEL_DB_SOCKET", "/run/mysqld/mysqld.sock");
}

} // namespace zorna::proto

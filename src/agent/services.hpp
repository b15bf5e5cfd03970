#pragma once
// The allow-listed system services: their state and start/stop/restart/reload; PHP versions.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "proto/protocol.hpp"
#include "proto/records.hpp"

namespace zorna::agent {

inline constexpr std::string_view errServiceNotAllowed = "Dienst ist nicht freigegeben";
inline constexpr std::string_view errUnknownOp = "unbekannte Aktion";
inline constexpr std::string_view errSshStop =
    "SSH wird aus Sicherheitsgründen nicht über das Panel gestoppt";

// nginx, mariadb, postfix, dovecot, fail2ban, ssh, cron, then php<v>-fpm for each installed
// PHP version; computed afresh on every call.
std::vector<std::string> knownServices();

// The state of one service from "systemctl show" output (key=value lines, the last of a key
// wins); nothing unless LoadState is exactly "loaded".
std::optional<proto::ServiceInfo> parseServiceShow(const std::string& name,
                                                   std::string_view output);

// Checks of "service.action" in their order; the name must be allow-listed.
Result<> checkServiceAction(const std::string& name, const std::string& op);

// Actions "services.list" (null instead of an empty list), "service.action" and "php.versions"
// (null when no version is installed).
Result<proto::ListOrNull<proto::ServiceInfo>> servicesList();
Result<proto::NoData> serviceAction(const proto::ServiceActionParams& p);
Result<proto::ListOrNull<std::string>> phpVersionsAction();

} // namespace zorna::agent

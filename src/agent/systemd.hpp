#pragma once
// Every call of the service manager, in one place. Calls through `run` honour test mode (only a
// "[test]" line); the direct ones always start systemctl, so callers check for root themselves.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "agent/runner.hpp"
#include "core/error.hpp"

namespace zorna::agent::systemd {

// --- direct calls (admin passwd) ---
// "systemctl is-active --quiet <unit>": true only for exit status 0; output discarded.
bool isActive(const std::string& unit);
// "systemctl stop <unit>" / "systemctl start <unit>"; results ignored.
void stop(const std::string& unit);
void start(const std::string& unit);

// --- through run (domains, services) ---
// "php" + version + "-fpm", the PHP-FPM unit of a version.
std::string phpFpmUnit(const std::string& version);
// "systemctl reload <unit>" with the given transcript writer (may be null).
RunResult reload(ProgressWriter* progress, const std::string& unit);
// "systemctl <op> <service>.service" without transcript or extra environment.
RunResult serviceAction(const std::string& op, const std::string& service);

// --- direct call (services.list) ---
// "systemctl show <service>.service -p LoadState -p ActiveState -p UnitFileState": standard
// output only, exit status ignored. Nothing when systemctl could not start or ran past `limit`.
std::optional<std::string> showService(const std::string& service,
                                       std::chrono::seconds limit = std::chrono::seconds(30));

// --- panel update ---
// "systemctl restart zorna-agent zorna", directly, output of both streams collected. Failure:
// "<error>: <collected output>", e.g. "exit status 1: Failed to restart …".
Result<> restartPanelUnits();
// "systemd-run --unit=<unit> --collect --property=StandardOutput=append:<log>
//  --property=StandardError=append:<log> <program> update <package>" through run.
RunResult startUpdateUnit(const std::string& unit, const std::string& logPath,
                          const std::string& program, const std::string& packagePath);

// --- scheduled tasks ---
// "systemctl <args>" through run.
RunResult call(const std::vector<std::string>& args);
// "systemctl show --timestamp=unix -p <properties> <unit>", directly, standard output only, with
// TZ=UTC: systemd 252 writes a timer's NextElapseUSecRealtime in its own local style whatever
// --timestamp says. Nothing when systemctl failed or ran past 30 seconds.
std::optional<std::string> showUnit(const std::string& unit, const std::string& properties);

} // namespace zorna::agent::systemd

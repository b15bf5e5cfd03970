#pragma once
// The installer: puts a verified package into service with a backup, the package's post-update
// script, a restart of both services and a health check, and rolls back when a step after the
// backup fails. Runs as a one-shot root process (`update`), apart from the agent and the panel.
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <sys/types.h>

#include <fmt/format.h>

#include "core/error.hpp"
#include "paths/paths.hpp"

namespace zorna::update {

inline constexpr std::string_view errNotRoot = "Updates müssen als root eingespielt werden";
inline constexpr std::string_view errBadPath = "ungültiger Pfad im Paket";
inline constexpr std::string_view errBusy = "ein anderes Update läuft bereits";
inline constexpr std::string_view errNoAnswer = "Panel antwortet nach dem Neustart nicht";

// How long `healthy` waits for the restarted panel: each attempt is preceded by the pause and
// limited to the timeout.
struct HealthOptions {
    int attempts = 20;
    std::chrono::milliseconds pause{1500};
    std::chrono::milliseconds timeout{3000};
};

struct InstallOptions {
    std::string updateKey{build::updateKey};
    HealthOptions health;
    // Called once the package has passed `inspect` and `checkManifest`, before anything is
    // extracted (tests use it to change the file at the given path at the worst moment).
    std::function<void()> checked;
};

// Installs the package at `path`. The package is first copied into the root-only staging
// directory; checking, extracting and installing all read that copy, so a file swapped at
// `path` afterwards changes nothing. Only one installation runs at a time.
Result<> install(const std::string& path);
Result<> install(const std::string& path, const InstallOptions& options);

// Copies `source` over `destination` in one step, through `destination` + ".new" (created with
// `mode`, flushed, renamed). Symbolic links are followed neither at the source nor at the
// ".new" file, since the data directory belongs to the panel's user.
Result<> copyFile(const std::string& source, const std::string& destination, mode_t mode);

// "systemctl restart <slug>-agent <slug>"; failure: "<error>: <collected output>".
Result<> restart();

// Waits for https://<PANEL_LISTEN>/api/health to answer 200 (certificate not verified).
bool healthy(const HealthOptions& options = {});
// The health URL's authority: PANEL_LISTEN (or ":8443"), with "127.0.0.1" before a bare port.
std::string healthAddress();

// Where a payload path lands below `staging` ("." and ".." resolved); "ungültiger Pfad im Paket"
// unless it stays strictly inside.
Result<std::string> stagedPath(const std::string& staging, std::string_view path);

// The backup directory's name for an installed level at the current local time:
// "stand-<level>-YYYYMMDD-HHMMSS".
std::string backupName(int64_t installedLevel);

// One progress line on standard output: "YYYY-MM-DD HH:MM:SS  message".
void progressLine(std::string_view message);
template <class... Args> void logProgress(fmt::format_string<Args...> format, Args&&... args) {
    progressLine(fmt::format(format, std::forward<Args>(args)...));
}

} // namespace zorna::update

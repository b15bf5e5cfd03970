#pragma once
// Where everything lives. Each function reads its PANEL_ variable afresh on every call;
// an unset or empty variable gives the default.
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/file.hpp"
#include "paths/build_settings.hpp"

namespace zorna::paths {

std::string env(const char* name, std::string_view fallback);

std::string etcDir();        // PANEL_ETC, "/etc/zorna"
std::string dataDir();       // PANEL_DATA, "/var/lib/zorna"
std::string runDir();        // PANEL_RUN, "/run/zorna"
std::string logDir();        // PANEL_LOG, "/var/log/zorna"
std::string optDir();        // PANEL_OPT, "/opt/zorna"
std::string wwwDir();        // PANEL_WWW, "/var/www"
std::string listenAddress(); // PANEL_LISTEN, ":8443"
bool dryRun();               // PANEL_DRYRUN is exactly "1"
std::string agentSocket();   // runDir()/agent.sock

// Loads etcDir()/panel.env into the environment: only names beginning with PANEL_ are taken (any
// other is skipped with a log line), and values already set and non-empty win. A missing file is
// silently ignored.
// For a process running as root the file is code-bearing configuration: it, its directory and
// every directory above must belong to root and be writable by neither group nor others, and no
// link is followed at its last two elements. Otherwise, and when it cannot be opened or read, the
// error "<path> wird nicht gelesen: <reason>". Other processes ignore a file they cannot open.
Result<> loadEnvFile();
// The same for a given file, with the root rule when `asRoot` (for tests).
Result<> loadEnvFile(const std::string& path, bool asRoot);

// Opens `path` under that root rule, with its error. A `secret` (a password, a key) and its
// directory must moreover be open to neither group nor others. An empty descriptor when the
// directory or the file does not exist.
Result<UniqueFd> openAsRoot(const std::string& path, bool secret);

} // namespace zorna::paths

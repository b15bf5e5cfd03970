#pragma once
// Where everything lives. Each function reads its PANEL_ variable afresh on every call;
// an unset or empty variable gives the default.
#include <string>
#include <string_view>

#include "paths/build_settings.hpp"

namespace zorna::paths {

std::string env(const char* name, std::string_view fallback);

std::string Etc();    // PANEL_ETC, "/etc/zorna"
std::string Data();   // PANEL_DATA, "/var/lib/zorna"
std::string Run();    // PANEL_RUN, "/run/zorna"
std::string Log();    // PANEL_LOG, "/var/log/zorna"
std::string Opt();    // PANEL_OPT, "/opt/zorna"
std::string WWW();    // PANEL_WWW, "/var/www"
std::string Listen(); // PANEL_LISTEN, ":8443"
bool DryRun();        // PANEL_DRYRUN is exactly "1"
std::string Socket(); // Run()/agent.sock

// Loads Etc()/panel.env into the environment; values already set and non-empty win.
// A missing or unreadable file is silently ignored.
void loadEnvFile();
// The same for a given file (for tests).
void loadEnvFile(const std::string& path);

} // namespace zorna::paths

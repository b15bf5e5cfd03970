#pragma once
// The PHP-FPM versions installed on this machine.
#include <string>
#include <string_view>
#include <vector>

namespace zorna::agent {

// Installed PHP-FPM versions ("8.2", …) in byte order: directories <phpEtc>/<v> holding "fpm"
// whose program php-fpm<v> is an executable file in PATH or in sbin. Test mode: "8.2" and "8.3".
std::vector<std::string> phpVersions();

// `version` has the form of a version ("8.2") and is one of phpVersions().
bool phpInstalled(std::string_view version);

} // namespace zorna::agent

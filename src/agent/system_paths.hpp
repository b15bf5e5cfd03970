#pragma once
// The system's own configuration roots. Fixed in production; tests point them at a temporary
// root through setSystemPathsForTest. Nothing a user configures changes them.
#include <string>

namespace zorna::agent {

struct SystemPaths {
    std::string phpEtc = "/etc/php";               // <version>/fpm/pool.d
    std::string nginxEtc = "/etc/nginx";           // sites-available, sites-enabled
    std::string letsencrypt = "/etc/letsencrypt";  // live/<domain>/, renewal-hooks/deploy/
    std::string logrotateEtc = "/etc/logrotate.d"; // <slug>-<domain>
    std::string nginxLog = "/var/log/nginx";       // <domain>.access.log, <domain>.error.log
    std::string phpRun = "/run/php";               // FPM sockets
    std::string sbin = "/usr/sbin";                // searched for php-fpmX.Y after PATH
    std::string rebootRequired = "/var/run/reboot-required";
};

const SystemPaths& systemPaths();
void setSystemPathsForTest(SystemPaths paths); // only before any handler runs

} // namespace zorna::agent

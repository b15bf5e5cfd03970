#pragma once
// Domain provisioning: system user, directory tree, PHP-FPM pool and nginx virtual host.
//
// Lock order: one mutex per domain name, held over applyDomain and "domain.delete"; nothing
// else is taken while holding it except the runner's own state (none).
#include <string>
#include <string_view>
#include <vector>

#include "agent/runner.hpp"
#include "core/error.hpp"
#include "proto/domain.hpp"

namespace zorna::agent {

using proto::SysUser;

// Installed PHP-FPM versions ("8.2", …) in byte order: directories <phpEtc>/<v> holding "fpm".
// Test mode: "8.2" and "8.3".
std::vector<std::string> phpVersions();
bool contains(const std::vector<std::string>& list, std::string_view text);

// Trims and lower-cases spec.domain in place, then checks it and the PHP version:
// "ungültiger Domainname", "PHP-Version <php> ist nicht installiert".
Result<> validate(proto::DomainSpec& spec);

// The values written into a domain's files.
struct TplData {
    std::string domain;
    std::string php;
    bool www = false;
    bool ssl = false;
    std::string slug;
    std::string root; // WWW()/<domain>
    std::string publicDir;
    std::string logs;
    std::string tmp;
    std::string user;
    std::string socket; // <phpRun>/<slug>-<domain>.sock, the same for every PHP version
};
TplData newTplData(const std::string& domain, const std::string& php, bool www, bool ssl);

std::string poolPath(const std::string& domain, const std::string& php);
std::string vhostPath(const std::string& domain);
std::string vhostLink(const std::string& domain);

std::string renderPool(const TplData& data);
std::string renderVhost(const TplData& data);
std::string defaultStartPage(const std::string& domain);

// Creates the user when `id -u` does not know it, the directory tree and the start page, and
// resets owners and modes.
Result<> ensureUserAndDirs(ProgressWriter* progress, const TplData& data);

// Writes, tests and activates pool and vhost; restores the previous files when a test fails.
// Holds the domain's lock. `domain` must already be validated.
Result<> applyDomain(ProgressWriter* progress, const std::string& domain, const std::string& php,
                     bool www, bool ssl);

// "domain.apply" and "domain.delete".
void registerDomainActions();

} // namespace zorna::agent

#pragma once
// Where a domain's site lives on this machine: its tree below paths::wwwDir(), its system user,
// and the files the agent generates for it. Paths only; nothing here reads or writes them.
#include <string>

#include "proto/domain.hpp"

namespace zorna::agent {

// The panel predicts the same name from the domain, so both sides share one function.
using proto::sysUserOf;

struct SiteLayout {
    std::string domain;
    std::string root; // paths::wwwDir()/<domain>
    std::string publicDir;
    std::string privateDir; // the user's own files outside the document root
    std::string logs;       // owned by the site's user: PHP's logs only
    std::string tmp;
    std::string user;
    std::string socket;    // <phpRun>/<slug>-<domain>.sock, the same for every PHP version
    std::string accessLog; // <nginxLog>/<domain>.access.log, opened by nginx's master as root
    std::string errorLog;  // <nginxLog>/<domain>.error.log
    std::string acme;      // acmeWebroot(): certbot's webroot, served for every domain on port 80
    std::string certDir;   // <letsencrypt>/live/<domain>: fullchain.pem and privkey.pem
};
SiteLayout siteLayout(const std::string& domain);

// paths::wwwDir()/.acme. Only root writes there, unlike the sites' own trees.
std::string acmeWebroot();

std::string poolPath(const std::string& domain, const std::string& php);
std::string vhostPath(const std::string& domain);
std::string vhostLink(const std::string& domain);
std::string logrotatePath(const std::string& domain); // <logrotateEtc>/<slug>-<domain>

} // namespace zorna::agent

/*
 * Builds a site's paths and names by joining base directories from paths::wwwDir() and
 * systemPaths() with the domain, which goes in unchecked and so must be validated beforehand.
 */
#include "agent/site_layout.hpp"

#include <fmt/format.h>

#include "agent/system_paths.hpp"
#include "core/file.hpp"
#include "paths/paths.hpp"

namespace zorna::agent {

SiteLayout siteLayout(const std::string& domain) {
    SiteLayout s;
    s.domain = domain;
    s.root = joinPath(paths::wwwDir(), domain);
    s.publicDir = joinPath(s.root, "public");
    s.privateDir = joinPath(s.root, "private");
    s.logs = joinPath(s.root, "logs");
    s.tmp = joinPath(s.root, "tmp");
    // Two domains can share this name, while the paths built here carry the full domain and stay
    // apart.
    s.user = sysUserOf(domain);
    s.socket = fmt::format("{}/{}-{}.sock", systemPaths().phpRun, build::slug, domain);
    s.accessLog = fmt::format("{}/{}.access.log", systemPaths().nginxLog, domain);
    s.errorLog = fmt::format("{}/{}.error.log", systemPaths().nginxLog, domain);
    s.acme = acmeWebroot();
    s.certDir = systemPaths().letsencrypt + "/live/" + domain;
    return s;
}

std::string acmeWebroot() {
    return joinPath(paths::wwwDir(), ".acme");
}

// The version is a directory of its own: php "8.3" and example.com give a path through
// 8.3/fpm/pool.d ending in -example.com.conf, so another version means another file.
std::string poolPath(const std::string& domain, const std::string& php) {
    return fmt::format("{}/{}/fpm/pool.d/{}-{}.conf", systemPaths().phpEtc, php, build::slug,
                       domain);
}

std::string vhostPath(const std::string& domain) {
    return fmt::format("{}/sites-available/{}-{}.conf", systemPaths().nginxEtc, build::slug,
                       domain);
}

// Same file name as vhostPath(), only under sites-enabled.
std::string vhostLink(const std::string& domain) {
    return fmt::format("{}/sites-enabled/{}-{}.conf", systemPaths().nginxEtc, build::slug, domain);
}

std::string logrotatePath(const std::string& domain) {
    return fmt::format("{}/{}-{}", systemPaths().logrotateEtc, build::slug, domain);
}

} // namespace zorna::agent

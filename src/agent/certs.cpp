#include "agent/certs.hpp"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <regex>
#include <sys/stat.h>
#include <unistd.h>

#include "agent/domains.hpp"
#include "agent/jobs.hpp"
#include "agent/renewal_conf.hpp"
#include "agent/runner.hpp"
#include "agent/site_layout.hpp"
#include "agent/system_paths.hpp"
#include "core/file.hpp"
#include "core/log.hpp"
#include "paths/paths.hpp"
#include "proto/domain.hpp"
#include "proto/records.hpp"

namespace zorna::agent {
namespace {

// The longest text the address pattern can match; longer input is refused before the regex
// engine, whose recursion grows with the input, sees it.
constexpr size_t maxEmailBytes = 64 + 1 + 190 + 1 + 63;

// certbot writes the challenges as root; the directory is root's own and never reached through
// a link, so nothing a site's user plants is followed.
Result<> makeAcmeWebroot(const std::string& dir) {
    if (paths::dryRun()) {
        logf("[test] lege {} an", dir);
        return {};
    }
    TRY(makeDirs(paths::wwwDir(), 0755));
    if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)
        return std::unexpected(errnoError(errno, "mkdir " + dir));
    UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd)
        return std::unexpected(errnoError(errno, "open " + dir));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        return std::unexpected(errnoError(errno, "stat " + dir));
    if ((st.st_uid != 0 || st.st_gid != 0) && ::fchown(fd.get(), 0, 0) != 0)
        return std::unexpected(errnoError(errno, "chown " + dir));
    if ((st.st_mode & 07777) != 0755 && ::fchmod(fd.get(), 0755) != 0)
        return std::unexpected(errnoError(errno, "chmod " + dir));
    return {};
}

// certbot renews without the agent; nginx keeps serving the old certificate until it reloads.
constexpr std::string_view deployHook = R"(#!/bin/sh
# certbot runs this after it renewed a certificate: nginx keeps serving the old one until it
# reloads its configuration.
set -e
if nginx -t -q; then
    systemctl reload nginx
fi
)";

// Test mode always logs the write, whatever the machine holds.
Result<> ensureDeployHook() {
    const std::string path = deployHookPath();
    struct stat st {};
    if (!paths::dryRun() && ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        (st.st_mode & 07777) == 0755 && st.st_uid == 0 && readFile(path).value_or("") == deployHook)
        return {};
    return writeFile(path, deployHook, 0755);
}

Result<ojson> issueCertificate(ProgressWriter& w, const proto::DomainSpec& spec,
                               const std::string& email) {
    const std::string webroot = acmeWebroot();
    // From before certbot until the apply: a delete in between would otherwise be undone.
    CertificateHold hold(spec.domain);
    TRY(makeAcmeWebroot(webroot));
    TRY(ensureDeployHook());
    RunOptions options;
    options.progress = &w;
    RunResult certbot = run(options, "certbot", certbotArgs(webroot, email, spec.domain, spec.www));
    if (certbot.error)
        return std::unexpected(wrap("Zertifikat konnte nicht ausgestellt werden – zeigt die Domain "
                                    "(A/AAAA-Eintrag) auf diesen Server? {}",
                                    *certbot.error));
    // Test mode writes no vhost, so there the domain is taken as present.
    if (!paths::dryRun() && !domainExists(spec.domain))
        return failf("Die Domain {} wurde inzwischen gelöscht und wird nicht neu eingerichtet",
                     spec.domain);
    TRY(hold.applyWithTls(&w, spec.php, spec.www));
    ojson out = ojson::object();
    out["domain"] = spec.domain;
    out["ssl"] = true;
    return out;
}

} // namespace

std::string deployHookPath() {
    return systemPaths().letsencrypt + "/renewal-hooks/deploy/" + std::string(build::slug) +
           "-reload-nginx";
}

bool validEmail(std::string_view email) {
    // certbot would read a leading "-" as an option.
    if (email.size() > maxEmailBytes || email.starts_with('-'))
        return false;
    static const std::regex pattern(
        R"(^[A-Za-z0-9._%+-]{1,64}@[A-Za-z0-9.-]{1,190}\.[A-Za-z]{2,63}$)");
    return std::regex_match(email.begin(), email.end(), pattern);
}

std::vector<std::string> certbotArgs(const std::string& webroot, const std::string& email,
                                     const std::string& domain, bool www) {
    std::vector<std::string> args = {
        "certonly", "--webroot", "-w",          webroot, "--non-interactive",     "--agree-tos",
        "-m",       email,       "--cert-name", domain,  "--keep-until-expiring", "-d",
        domain};
    if (www) {
        args.push_back("-d");
        args.push_back("www." + domain);
    }
    return args;
}

void pointRenewalsAtAcme() {
    if (paths::dryRun() || ::geteuid() != 0)
        return;
    const std::string dir = systemPaths().letsencrypt + "/renewal";
    std::vector<std::string> domains;
    if (DIR* d = ::opendir(dir.c_str())) {
        // readdir on a stream of its own, never shared between threads.
        while (const dirent* entry = ::readdir(d)) { // NOLINT(concurrency-mt-unsafe)
            std::string_view name = entry->d_name;
            if (!name.ends_with(".conf"))
                continue;
            name.remove_suffix(5);
            // Certificates the administrator made for other names are not the agent's.
            if (proto::validDomain(name) && domainExists(std::string(name)))
                domains.emplace_back(name);
        }
        ::closedir(d);
    }
    if (domains.empty())
        return;
    std::sort(domains.begin(), domains.end());
    const std::string webroot = acmeWebroot();
    // certbot refuses a webroot that does not exist; installs that have issued nothing since the
    // challenges moved have none yet.
    if (auto made = makeAcmeWebroot(webroot); !made)
        logf("Verzeichnis für ACME-Challenges {} nicht angelegt: {}", webroot,
             made.error().message());
    for (const std::string& domain : domains) {
        const std::string path = renewalPath(domain);
        auto r = pointRenewalAt(path, webroot);
        if (!r)
            logf("Erneuerungsdatei {} nicht umgestellt: {}", path, r.error().message());
        else if (*r == RenewalRewrite::rewritten)
            logf("Zertifikat von {} wird künftig über {} erneuert", domain, webroot);
    }
}

Result<proto::JobStarted> sslIssue(proto::SslIssueParams p) {
    TRY(validateDomainSpec(p.spec));
    if (!validEmail(p.email))
        return fail(std::string(errInvalidEmail));
    const std::string id = startJob("ssl.issue", "SSL-Zertifikat für " + p.spec.domain,
                                    [spec = p.spec, email = p.email](ProgressWriter& w) {
                                        return issueCertificate(w, spec, email);
                                    });
    return proto::JobStarted{id};
}

} // namespace zorna::agent

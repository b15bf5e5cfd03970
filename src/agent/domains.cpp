#include "agent/domains.hpp"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

#include "agent/databases.hpp"
#include "agent/nginx_logs.hpp"
#include "agent/php_versions.hpp"
#include "agent/sftp.hpp"
#include "agent/site_layout.hpp"
#include "agent/site_state.hpp"
#include "agent/site_tree.hpp"
#include "agent/ssh_access.hpp"
#include "agent/system_paths.hpp"
#include "agent/systemd.hpp"
#include "agent/tasks.hpp"
#include "agent/templates.hpp"
#include "core/file.hpp"
#include "core/local_time.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "paths/paths.hpp"

namespace zorna::agent {
namespace {

constexpr std::string_view errInvalidDomain = "ungültiger Domainname";

// The domains whose lock is taken, each with whether a certificate job holds it.
struct DomainLocks {
    std::mutex m;
    std::condition_variable released;
    std::map<std::string, bool, std::less<>> held;
};

DomainLocks& domainLocks() {
    static DomainLocks locks;
    return locks;
}

// Waits while another apply or delete of the domain runs. A certificate job holds the lock for
// as long as certbot takes, longer than the panel waits for an answer, so an apply or a delete
// fails at once instead.
Result<> lockDomain(const std::string& domain, bool certificateJob) {
    DomainLocks& locks = domainLocks();
    std::unique_lock guard(locks.m);
    for (auto it = locks.held.find(domain); it != locks.held.end(); it = locks.held.find(domain)) {
        if (it->second && !certificateJob)
            return fail(std::string(errCertificateJobRunning));
        locks.released.wait(guard);
    }
    locks.held.emplace(domain, certificateJob);
    return {};
}

void unlockDomain(const std::string& domain) {
    DomainLocks& locks = domainLocks();
    {
        std::lock_guard guard(locks.m);
        locks.held.erase(domain);
    }
    locks.released.notify_all();
}

class DomainUnlock {
public:
    explicit DomainUnlock(std::string domain) : domain_(std::move(domain)) {}
    ~DomainUnlock() { unlockDomain(domain_); }
    DomainUnlock(const DomainUnlock&) = delete;
    DomainUnlock& operator=(const DomainUnlock&) = delete;

private:
    std::string domain_;
};

RunOptions progressTo(ProgressWriter* w) {
    RunOptions options;
    options.progress = w;
    return options;
}

class DiscardWriter final : public ProgressWriter {
public:
    void write(std::string_view) override {}
};

std::optional<std::string> readIfPresent(const std::string& path) {
    auto content = readFile(path);
    if (!content)
        return std::nullopt;
    return std::move(*content);
}

// Pool, vhost and log rotation written, tested and activated; the caller holds the domain's lock.
Result<> applyFiles(ProgressWriter* w, const SiteLayout& site, const std::string& php,
                    VhostSettings vhostSettings) {
    const std::string& domain = site.domain;
    const std::string pool = poolPath(domain, php);
    const std::string vhost = vhostPath(domain);
    const std::string link = vhostLink(domain);
    const std::string rotation = logrotatePath(domain);
    const std::optional<std::string> oldPool = readIfPresent(pool);
    const std::optional<std::string> oldVhost = readIfPresent(vhost);
    const std::optional<std::string> oldRotation = readIfPresent(rotation);
    struct StalePool {
        std::string version;
        std::string file;
        std::optional<std::string> content;
    };
    std::vector<StalePool> stale;
    for (const std::string& v : phpVersions())
        if (v != php && pathExists(poolPath(domain, v)))
            stale.push_back({v, poolPath(domain, v), readIfPresent(poolPath(domain, v))});

    auto restore = [](const std::string& path, const std::optional<std::string>& old) {
        if (old)
            (void)writeFile(path, *old, 0644);
        else
            removeFile(path);
    };
    // Up to the nginx test no service has been reloaded, so restoring the files is enough.
    auto rollback = [&] {
        restore(pool, oldPool);
        restore(vhost, oldVhost);
        if (!oldVhost)
            removeFile(link);
    };
    // A failed reload may have left a service with the new files loaded, or none running: the
    // previous files go back and every service touched is reloaded again.
    auto reloadFailed = [&](Error error) -> Result<> {
        rollback();
        restore(rotation, oldRotation);
        for (const StalePool& s : stale)
            if (s.content)
                (void)writeFile(s.file, *s.content, 0644);
        for (const StalePool& s : stale)
            (void)systemd::reload(w, systemd::phpFpmUnit(s.version));
        (void)systemd::reload(w, systemd::phpFpmUnit(php));
        (void)systemd::reload(w, "nginx");
        return std::unexpected(std::move(error));
    };

    TRY(writeFile(pool, renderPool(site, vhostSettings.php), 0644));
    if (RunResult r = run(progressTo(w), "php-fpm" + php, {"-t"}); r.error) {
        rollback();
        return std::unexpected(wrap("PHP-FPM-Konfiguration ungültig: {}", *r.error));
    }
    // nginx -t already opens the vhost's log files, as root, creating any that are missing.
    if (auto logs = ensureNginxLogs(site); !logs) {
        rollback();
        return std::unexpected(wrap("nginx-Protokolle nicht angelegt: {}", logs.error()));
    }
    if (auto written = writeFile(vhost, renderVhost(site, vhostSettings), 0644); !written) {
        rollback();
        return written;
    }
    if (!paths::dryRun() && !pathExists(link) && ::symlink(vhost.c_str(), link.c_str()) != 0 &&
        errno != EEXIST) {
        const int err = errno;
        rollback();
        return std::unexpected(errnoError(err, "symlink " + link));
    }
    if (RunResult r = run(progressTo(w), "nginx", {"-t"}); r.error) {
        rollback();
        return std::unexpected(wrap("nginx-Konfiguration ungültig: {}", *r.error));
    }
    if (auto written = writeFile(rotation, renderLogrotate(site), 0644); !written) {
        rollback();
        restore(rotation, oldRotation);
        return written;
    }

    for (const StalePool& s : stale) {
        removeFile(s.file);
        (void)systemd::reload(w, systemd::phpFpmUnit(s.version));
    }
    if (RunResult r = systemd::reload(w, systemd::phpFpmUnit(php)); r.error)
        return reloadFailed(*r.error);
    if (RunResult r = systemd::reload(w, "nginx"); r.error)
        return reloadFailed(*r.error);
    return {};
}

// applyDomain without taking the lock, which the caller holds. A user and tree this call
// created go again when a later step fails: the panel keeps no record of a failed domain and
// could not delete them. The site's stored PHP values are rendered unless `phpSettings` replaces
// them; a render that fails puts the stored ones back.
Result<> applyDomainLocked(ProgressWriter* w, const std::string& domain, const std::string& php,
                           bool www, bool ssl,
                           const std::optional<proto::PhpSettings>& phpSettings) {
    const SiteLayout site = siteLayout(domain);
    const SiteState before = TRY(readSiteState(domain));
    SiteState after = before;
    if (phpSettings)
        after.phpSettings = *phpSettings;
    const bool stateChanged = after != before;
    CreatedSite created;
    Result<> applied = ensureUserAndDirs(w, site, created);
    if (applied && stateChanged)
        applied = writeSiteState(domain, after);
    if (applied)
        applied = applyFiles(w, site, php,
                             VhostSettings{.www = www, .ssl = ssl, .php = after.phpSettings});
    if (applied)
        return applied;
    if (stateChanged)
        if (auto restored = writeSiteState(domain, before); !restored)
            logf("Zustand von {} nicht zurückgesetzt: {}", domain, restored.error().message());
    if (created.tree)
        if (auto removed = removeTree(site.root); !removed)
            logf("Verzeichnis {} nicht entfernt: {}", site.root, removed.error().message());
    if (created.user)
        (void)run(progressTo(w), "userdel", {site.user});
    return applied;
}

} // namespace

Result<proto::DomainApplied> domainApply(proto::DomainSpec spec) {
    TRY(validateDomainSpec(spec));
    if (spec.phpSettings)
        TRY(proto::checkPhpSettingsSent(*spec.phpSettings));
    if (spec.ssl && !paths::dryRun()) {
        const std::string cert = siteLayout(spec.domain).certDir + "/fullchain.pem";
        struct stat st {};
        if (::stat(cert.c_str(), &st) != 0)
            return failf("kein Zertifikat für {} vorhanden", spec.domain);
    }
    DiscardWriter scratch;
    TRY(applyDomain(&scratch, spec.domain, spec.php, spec.www, spec.ssl, spec.phpSettings));
    syncSshAccess();
    return proto::DomainApplied{sysUserOf(spec.domain)};
}

namespace {

// Past the vhost's removal a deletion goes on whatever fails here: the logs stay in root's
// directory, readable only by nginx's group.
void archiveLogsOf(const std::string& domain, const std::string& archive) {
    if (auto moved = archiveNginxLogs(domain, archive); !moved)
        logf("nginx-Protokolle von {} nicht archiviert: {}", domain, moved.error().message());
}

Result<> archiveToRoot(const std::string& archive) {
    UniqueFd fd(::open(archive.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd)
        return std::unexpected(errnoError(errno, "open " + archive));
    return chownTree(fd.get(), archive, 0, 0);
}

} // namespace

Result<proto::DomainDeleted> domainDelete(const proto::DeleteParams& p) {
    const std::string domain = asciiLower(p.domain);
    if (!proto::validDomain(domain))
        return fail(std::string(errInvalidDomain));

    TRY(lockDomain(domain, false));
    DomainUnlock unlock(domain);

    // Steps that may refuse run before the vhost goes, so that a refusal leaves the site whole:
    // the databases' dumps, then the databases and their users, then the scheduled tasks, then
    // the SFTP access.
    std::vector<std::string> dumps = TRY(removeSiteDatabases(sysUserOf(domain)));
    TRY(removeSiteTasks(domain));
    TRY(removeSiteSftp(sysUserOf(domain)));

    removeFile(vhostLink(domain));
    removeFile(vhostPath(domain));
    for (const std::string& v : phpVersions()) {
        const std::string pool = poolPath(domain, v);
        if (pathExists(pool) || paths::dryRun()) {
            removeFile(pool);
            (void)systemd::reload(nullptr, systemd::phpFpmUnit(v));
        }
    }
    (void)systemd::reload(nullptr, "nginx");
    removeFile(logrotatePath(domain));
    if (auto removed = removeSiteState(domain); !removed)
        logf("Zustand von {} nicht entfernt: {}", domain, removed.error().message());

    const std::string www = paths::wwwDir();
    const std::string dir = joinPath(www, domain);
    const std::string archiveDir = joinPath(www, ".deleted");
    const std::string archive =
        joinPath(archiveDir, domain + "-" + formatLocalNow("%Y%m%d-%H%M%S"));
    if (paths::dryRun()) {
        logf("[test] verschiebe {} nach {}", dir, archive);
        logf("[test] übergebe {} an root", archive);
    } else if (pathExists(dir)) {
        (void)makeDirs(archiveDir, 0700);
        if (::rename(dir.c_str(), archive.c_str()) != 0)
            return std::unexpected(errnoError(errno, "rename " + dir + " " + archive));
        // After userdel the tree would belong to a bare uid, which the next new user receives.
        if (auto owned = archiveToRoot(archive); !owned)
            logf("Archiv {} nicht an root übergeben: {}", archive, owned.error().message());
    }
    archiveLogsOf(domain, archive);
    (void)run("userdel", {sysUserOf(domain)});
    (void)run("certbot", {"delete", "--non-interactive", "--cert-name", domain});
    syncSshAccess();
    return proto::DomainDeleted{archive, std::move(dumps)};
}

namespace {

// The tree alone, its files left as they are.
void updateTree(const SiteLayout& site) {
    DiscardWriter scratch;
    CreatedSite created;
    if (auto r = ensureUserAndDirs(&scratch, site, created); !r)
        logf("Verzeichnisbaum von {} nicht angepasst: {}", site.domain, r.error().message());
    else
        logf("Verzeichnisbaum von {} angepasst", site.domain);
}

// What this release writes differs from what an earlier one wrote: nginx's logs inside the site's
// logs/ (links planted there followed by nginx's master as root), links to other owners' files
// followed, putenv left to PHP (LD_PRELOAD for the sendmail that mail() starts). Such a site is
// rendered again with the settings its vhost holds and the PHP values the agent keeps for it, its
// tree checked again along with it.
// Earlier releases also gave Root itself to the site's user, who could plant entries there (a
// .ssh/ for the chrooted logins): a site whose files are current but whose Root is not yet root's
// gets its tree checked alone. Test mode checks no tree.
void renderIfOutdated(const std::string& domain, const std::string& vhostText) {
    const SiteLayout site = siteLayout(domain);
    const bool ssl = vhostText.find("\n    listen 443 ssl") != std::string::npos;
    const bool www =
        vhostText.find(fmt::format("server_name {} www.{};", domain, domain)) != std::string::npos;
    std::string php;
    for (const std::string& v : phpVersions())
        if (php.empty() && pathExists(poolPath(domain, v)))
            php = v;
    auto state = readSiteState(domain);
    if (!state) {
        logf("virtueller Host von {} nicht geprüft: {}", domain, state.error().message());
        return;
    }
    const proto::PhpSettings& values = state->phpSettings;
    const bool vhostCurrent =
        vhostText == renderVhost(site, {.www = www, .ssl = ssl, .php = values});
    const bool treeCurrent = paths::dryRun() || !siteTreeOutdated(site);
    if (php.empty()) {
        if (!vhostCurrent)
            logf("virtueller Host von {} nicht neu geschrieben: kein PHP-FPM-Pool vorhanden",
                 domain);
        if (!treeCurrent)
            updateTree(site);
        return;
    }
    if (vhostCurrent && readFile(poolPath(domain, php)).value_or("") == renderPool(site, values)) {
        if (!treeCurrent)
            updateTree(site);
        return;
    }
    DiscardWriter scratch;
    if (auto r = applyDomainLocked(&scratch, domain, php, www, ssl, std::nullopt); !r)
        logf("virtueller Host von {} nicht neu geschrieben: {}", domain, r.error().message());
    else
        logf("virtueller Host und PHP-FPM-Pool von {} neu geschrieben", domain);
}

// nginx's master created the log files of earlier releases readable by everyone.
void bringUpToDate(const std::string& domain) {
    if (!lockDomain(domain, false))
        return; // a certificate job renders it anew anyway
    DomainUnlock unlock(domain);
    auto text = readFile(vhostPath(domain));
    if (!text || !text->starts_with(fmt::format("# verwaltet von {} ", build::slug)))
        return;
    if (auto logs = ensureNginxLogs(siteLayout(domain)); !logs)
        logf("nginx-Protokolle von {} nicht angepasst: {}", domain, logs.error().message());
    renderIfOutdated(domain, *text);
}

} // namespace

Result<> validateDomainSpec(proto::DomainSpec& spec) {
    spec.domain = asciiLower(trimSpace(spec.domain));
    if (!proto::validDomain(spec.domain))
        return fail(std::string(errInvalidDomain));
    if (!phpInstalled(spec.php))
        return failf("PHP-Version {} ist nicht installiert", spec.php);
    return {};
}

Result<> applyDomain(ProgressWriter* w, const std::string& domain, const std::string& php, bool www,
                     bool ssl, const std::optional<proto::PhpSettings>& phpSettings) {
    TRY(lockDomain(domain, false));
    DomainUnlock unlock(domain);
    return applyDomainLocked(w, domain, php, www, ssl, phpSettings);
}

CertificateHold::CertificateHold(std::string domain) : domain_(std::move(domain)) {
    (void)lockDomain(domain_, true); // a certificate job only waits, it is never refused
}

CertificateHold::~CertificateHold() {
    unlockDomain(domain_);
}

Result<> CertificateHold::applyWithTls(ProgressWriter* w, const std::string& php, bool www) {
    return applyDomainLocked(w, domain_, php, www, true, std::nullopt);
}

bool domainExists(const std::string& domain) {
    return pathExists(vhostPath(domain));
}

Result<> withDomainLock(const std::string& domain, const std::function<Result<>()>& body) {
    TRY(lockDomain(domain, false));
    DomainUnlock unlock(domain);
    return body();
}

std::vector<std::string> siteDomains() {
    const std::string dir = systemPaths().nginxEtc + "/sites-available";
    const std::string prefix = std::string(build::slug) + "-";
    std::vector<std::string> domains;
    if (DIR* d = ::opendir(dir.c_str())) {
        // readdir on a stream of its own, never shared between threads.
        while (const dirent* entry = ::readdir(d)) { // NOLINT(concurrency-mt-unsafe)
            std::string_view name = entry->d_name;
            if (!name.starts_with(prefix) || !name.ends_with(".conf"))
                continue;
            name.remove_prefix(prefix.size());
            name.remove_suffix(5);
            if (proto::validDomain(name))
                domains.emplace_back(name);
        }
        ::closedir(d);
    }
    std::sort(domains.begin(), domains.end());
    return domains;
}

void bringSitesUpToDate() {
    for (const std::string& domain : siteDomains())
        bringUpToDate(domain);
}

} // namespace zorna::agent

#include "agent/domains.hpp"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

#include "agent/server.hpp"
#include "agent/system_paths.hpp"
#include "agent/systemd.hpp"
#include "core/crypto.hpp"
#include "core/file.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "paths/paths.hpp"

namespace zorna::agent {
namespace {

constexpr std::string_view errInvalidDomain = "ungültiger Domainname";

bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

bool realDirectory(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Creates the start page only where no file of that name exists. The directory belongs to the
// site's user, so no temporary file is used (a planted link under its name would make root
// write through it) and a link in the page's place is never followed.
Result<> createStartPage(const std::string& path, std::string_view content) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0640));
    if (!fd)
        return std::unexpected(errnoError(errno, "open " + path));
    for (std::string_view rest = content; !rest.empty();) {
        ssize_t n = ::write(fd.get(), rest.data(), rest.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            int err = n < 0 ? errno : EIO;
            ::unlink(path.c_str()); // a cut-off page would otherwise never be written again
            return std::unexpected(errnoError(err, "write " + path));
        }
        rest.remove_prefix(static_cast<size_t>(n));
    }
    if (::fsync(fd.get()) != 0) {
        int err = errno;
        ::unlink(path.c_str());
        return std::unexpected(errnoError(err, "sync " + path));
    }
    return {};
}

// "^[5-9]\.[0-9]$"
bool wellFormedPhpVersion(std::string_view v) {
    return v.size() == 3 && v[0] >= '5' && v[0] <= '9' && v[1] == '.' && v[2] >= '0' && v[2] <= '9';
}

// One mutex per domain name, alive while someone holds or waits for it.
std::shared_ptr<std::mutex> domainMutex(const std::string& domain) {
    static std::mutex tableLock;
    static std::map<std::string, std::weak_ptr<std::mutex>> table;
    std::lock_guard guard(tableLock);
    std::shared_ptr<std::mutex> m = table[domain].lock();
    if (!m) {
        std::erase_if(table, [](const auto& entry) { return entry.second.expired(); });
        m = std::make_shared<std::mutex>();
        table[domain] = m;
    }
    return m;
}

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

// Steps 2 to 13 of applyDomain; the caller holds the domain's lock.
Result<> applyDomainLocked(ProgressWriter* w, const std::string& domain, const std::string& php,
                           bool www, bool ssl) {
    const TplData data = newTplData(domain, php, www, ssl);
    TRY(ensureUserAndDirs(w, data));

    const std::string pool = poolPath(domain, php);
    const std::string vhost = vhostPath(domain);
    const std::string link = vhostLink(domain);
    const std::optional<std::string> oldPool = readIfPresent(pool);
    const std::optional<std::string> oldVhost = readIfPresent(vhost);
    std::vector<std::pair<std::string, std::string>> stale; // version, pool file
    for (const std::string& v : phpVersions())
        if (v != php && exists(poolPath(domain, v)))
            stale.emplace_back(v, poolPath(domain, v));

    // Up to the nginx test no service has been reloaded, so restoring the files is enough.
    auto rollback = [&] {
        if (oldPool)
            (void)writeFile(pool, *oldPool, 0644);
        else
            removeFile(pool);
        if (oldVhost)
            (void)writeFile(vhost, *oldVhost, 0644);
        else
            removeFile(vhost);
        if (!oldVhost)
            removeFile(link);
    };

    TRY(writeFile(pool, renderPool(data), 0644));
    if (RunResult r = run(progressTo(w), "php-fpm" + php, {"-t"}); r.error) {
        rollback();
        return std::unexpected(wrap("PHP-FPM-Konfiguration ungültig: {}", *r.error));
    }
    if (auto written = writeFile(vhost, renderVhost(data), 0644); !written) {
        rollback();
        return written;
    }
    if (!paths::DryRun() && !exists(link) && ::symlink(vhost.c_str(), link.c_str()) != 0 &&
        errno != EEXIST) {
        const int err = errno;
        rollback();
        return std::unexpected(errnoError(err, "symlink " + link));
    }
    if (RunResult r = run(progressTo(w), "nginx", {"-t"}); r.error) {
        rollback();
        return std::unexpected(wrap("nginx-Konfiguration ungültig: {}", *r.error));
    }

    for (const auto& [version, file] : stale) {
        removeFile(file);
        (void)systemd::reload(w, systemd::phpFpmUnit(version));
    }
    if (RunResult r = systemd::reload(w, systemd::phpFpmUnit(php)); r.error)
        return std::unexpected(*r.error);
    if (RunResult r = systemd::reload(w, "nginx"); r.error)
        return std::unexpected(*r.error);
    return {};
}

Result<ojson> domainApply(const json& params) {
    proto::DomainSpec spec;
    TRY(decode(params, spec));
    TRY(validate(spec));
    if (spec.ssl && !paths::DryRun()) {
        const std::string cert =
            systemPaths().letsencrypt + "/live/" + spec.domain + "/fullchain.pem";
        struct stat st {};
        if (::stat(cert.c_str(), &st) != 0)
            return failf("kein Zertifikat für {} vorhanden", spec.domain);
    }
    DiscardWriter scratch;
    TRY(applyDomain(&scratch, spec.domain, spec.php, spec.www, spec.ssl));
    ojson out = ojson::object();
    out["user"] = SysUser(spec.domain);
    return out;
}

struct DeleteParams {
    std::string domain;
    std::string php; // accepted, not used: every version's pool goes
};

Result<> readJson(const json& object, DeleteParams& out) {
    TRY(readField(object, "domain", out.domain));
    TRY(readField(object, "php", out.php));
    return {};
}

// YYYYMMDD-HHMMSS in local time.
std::string archiveStamp() {
    time_t now = ::time(nullptr);
    tm local{};
    ::localtime_r(&now, &local);
    return fmt::format("{:04}{:02}{:02}-{:02}{:02}{:02}", local.tm_year + 1900, local.tm_mon + 1,
                       local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
}

Result<ojson> domainDelete(const json& params) {
    DeleteParams p;
    TRY(decode(params, p));
    const std::string domain = asciiLower(p.domain);
    if (!proto::ValidDomain(domain))
        return fail(std::string(errInvalidDomain));

    std::shared_ptr<std::mutex> m = domainMutex(domain);
    std::lock_guard lock(*m);

    removeFile(vhostLink(domain));
    removeFile(vhostPath(domain));
    for (const std::string& v : phpVersions()) {
        const std::string pool = poolPath(domain, v);
        if (exists(pool) || paths::DryRun()) {
            removeFile(pool);
            (void)systemd::reload(nullptr, systemd::phpFpmUnit(v));
        }
    }
    (void)systemd::reload(nullptr, "nginx");

    const std::string www = paths::WWW();
    const std::string dir = joinPath(www, domain);
    const std::string archiveDir = joinPath(www, ".deleted");
    const std::string archive = joinPath(archiveDir, domain + "-" + archiveStamp());
    if (paths::DryRun()) {
        logf("[test] verschiebe {} nach {}", dir, archive);
    } else if (exists(dir)) {
        (void)makeDirs(archiveDir, 0700);
        if (::rename(dir.c_str(), archive.c_str()) != 0)
            return std::unexpected(errnoError(errno, "rename " + dir + " " + archive));
    }
    (void)run("userdel", {SysUser(domain)});
    (void)run("certbot", {"delete", "--non-interactive", "--cert-name", domain});

    ojson out = ojson::object();
    out["archive"] = archive;
    return out;
}

} // namespace

std::string SysUser(std::string_view domain) {
    std::string candidate = "w_";
    for (char c : domain)
        candidate += (c == '.' || c == '-') ? '_' : c;
    if (candidate.size() <= 32)
        return candidate;
    return candidate.substr(0, 25) + "_" + hexLower(sha1(domain)).substr(0, 6);
}

std::vector<std::string> phpVersions() {
    if (paths::DryRun())
        return {"8.2", "8.3"};
    std::vector<std::string> versions;
    const std::string etc = systemPaths().phpEtc;
    DIR* dir = ::opendir(etc.c_str());
    if (!dir)
        return versions;
    while (const dirent* entry = ::readdir(dir)) {
        std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        if (exists(etc + "/" + name + "/fpm"))
            versions.push_back(std::move(name));
    }
    ::closedir(dir);
    std::sort(versions.begin(), versions.end());
    return versions;
}

bool contains(const std::vector<std::string>& list, std::string_view text) {
    return std::find(list.begin(), list.end(), text) != list.end();
}

Result<> validate(proto::DomainSpec& spec) {
    spec.domain = asciiLower(trimSpace(spec.domain));
    if (!proto::ValidDomain(spec.domain))
        return fail(std::string(errInvalidDomain));
    if (!wellFormedPhpVersion(spec.php) || !contains(phpVersions(), spec.php))
        return failf("PHP-Version {} ist nicht installiert", spec.php);
    return {};
}

Result<> ensureUserAndDirs(ProgressWriter* w, const TplData& d) {
    if (!run(progressTo(w), "id", {"-u", d.user}).ok()) {
        RunResult added = run(progressTo(w), "useradd",
                              {"--system", "--user-group", "--no-create-home", "--home-dir", d.root,
                               "--shell", "/usr/sbin/nologin", d.user});
        if (added.error)
            return std::unexpected(*added.error);
    }
    if (paths::DryRun()) {
        logf("[test] lege {} mit public/, logs/, tmp/ an", d.root);
        return {};
    }
    for (const std::string* dir : {&d.root, &d.publicDir, &d.logs, &d.tmp})
        TRY(makeDirs(*dir, 0750));
    // Root belongs to the site's user, so public/, logs/ and tmp/ may since have been replaced
    // by symbolic links. As root we must not write, chown or chmod through them: the user could
    // aim them at /etc. chown gets -h; chmod has no such switch, so it only touches real
    // directories. (The recursive chown does not follow links.)
    const bool publicReal = realDirectory(d.publicDir);
    if (publicReal)
        (void)createStartPage(joinPath(d.publicDir, "index.html"), defaultStartPage(d.domain));

    const std::string owner = d.user + ":www-data";
    if (RunResult r = run("chown", {"-R", owner, d.root}); r.error)
        return std::unexpected(*r.error);
    // The recursive chown has already given the tree to the user; these only refine it.
    std::vector<std::string> groupShared = {"2750", d.root};
    if (publicReal)
        groupShared.push_back(d.publicDir);
    (void)run("chmod", groupShared);
    (void)run("chown", {"-h", d.user + ":" + d.user, d.tmp});
    if (realDirectory(d.tmp))
        (void)run("chmod", {"0700", d.tmp});
    (void)run("chown", {"-h", owner, d.logs});
    if (realDirectory(d.logs))
        (void)run("chmod", {"2770", d.logs});
    return {};
}

Result<> applyDomain(ProgressWriter* w, const std::string& domain, const std::string& php, bool www,
                     bool ssl) {
    std::shared_ptr<std::mutex> m = domainMutex(domain);
    std::lock_guard lock(*m);
    return applyDomainLocked(w, domain, php, www, ssl);
}

void registerDomainActions() {
    registerAction("domain.apply", domainApply);
    registerAction("domain.delete", domainDelete);
}

} // namespace zorna::agent

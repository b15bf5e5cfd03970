#include "paths/paths.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/file.hpp"
#include "core/log.hpp"
#include "core/text.hpp"

namespace zorna::paths {
namespace {

std::string withSlug(std::string_view prefix) {
    std::string out(prefix);
    out += build::slug;
    return out;
}

constexpr size_t maxLineLength = 64 * 1024;

void applyLine(std::string_view raw) {
    std::string_view line = trimSpace(raw);
    if (line.empty() || line.front() == '#')
        return;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos)
        return;
    std::string name(trimSpace(line.substr(0, eq)));
    // Only the program's own variables: a name such as LD_PRELOAD or PATH would reach every
    // program started later, root's included.
    if (!name.starts_with("PANEL_")) {
        logf("panel.env: {} wird übergangen, nur PANEL_-Variablen werden übernommen", name);
        return;
    }
    std::string_view value = trimSpace(line.substr(eq + 1));
    while (!value.empty() && value.front() == '"')
        value.remove_prefix(1);
    while (!value.empty() && value.back() == '"')
        value.remove_suffix(1);
    const char* current = std::getenv(name.c_str());
    if (current && *current)
        return;
    // A failure (bad name) is ignored. At startup, before any thread:
    // NOLINTNEXTLINE(concurrency-mt-unsafe)
    ::setenv(name.c_str(), std::string(value).c_str(), 1);
}

// Why root must not take configuration from what `st` describes, or empty when it may. A
// `secret` must not even be readable by anyone else.
std::string untrusted(const struct stat& st, const std::string& name, bool secret = false) {
    if (st.st_uid != 0)
        return name + " gehört nicht root";
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return name + " ist für Gruppe oder andere beschreibbar";
    if (secret && (st.st_mode & (S_IRWXG | S_IRWXO)) != 0)
        return name + " ist für Gruppe oder andere zugänglich";
    return {};
}

std::string openFailure(int err, const std::string& name) {
    struct stat st {};
    // A link opened with O_DIRECTORY|O_NOFOLLOW fails with ENOTDIR.
    if (err == ELOOP || (err == ENOTDIR && ::lstat(name.c_str(), &st) == 0 && S_ISLNK(st.st_mode)))
        return name + " ist ein symbolischer Link";
    return errnoError(err, name).message();
}

// The name the kernel has for an open directory, for messages; `fallback` without /proc.
std::string nameOf(int fd, const std::string& fallback) {
    char buf[4096];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
    if (n <= 0 || n >= static_cast<ssize_t>(sizeof buf) || buf[0] != '/')
        return fallback;
    return std::string(buf, static_cast<size_t>(n));
}

} // namespace

Result<UniqueFd> openAsRoot(const std::string& path, bool secret) {
    auto refuse = [&](const std::string& reason) {
        return failf("{} wird nicht gelesen: {}", path, reason);
    };
    const std::string dir = dirName(path);
    UniqueFd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dirFd)
        return errno == ENOENT ? Result<UniqueFd>(UniqueFd()) : refuse(openFailure(errno, dir));
    // O_NONBLOCK: a FIFO in the file's place must not hold the start up.
    UniqueFd fd(::openat(dirFd.get(), baseName(path).c_str(),
                         O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd)
        return errno == ENOENT ? Result<UniqueFd>(UniqueFd()) : refuse(openFailure(errno, path));

    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        return refuse(openFailure(errno, path));
    if (!S_ISREG(st.st_mode))
        return refuse(path + " ist keine reguläre Datei");
    if (std::string why = untrusted(st, path, secret); !why.empty())
        return refuse(why);

    // Whoever may write the directory or one above it could put another file in this one's place.
    std::string name = nameOf(dirFd.get(), dir);
    UniqueFd current = std::move(dirFd);
    if (::fstat(current.get(), &st) != 0)
        return refuse(openFailure(errno, name));
    for (bool first = true;; first = false) {
        if (std::string why = untrusted(st, name, secret && first); !why.empty())
            return refuse(why);
        UniqueFd parent(::openat(current.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        struct stat up {};
        if (!parent || ::fstat(parent.get(), &up) != 0)
            return refuse(openFailure(errno, joinPath(name, "..")));
        if (up.st_dev == st.st_dev && up.st_ino == st.st_ino)
            break; // the root directory is its own parent
        name = name.starts_with('/') ? dirName(name) : joinPath(name, "..");
        current = std::move(parent);
        st = up;
    }
    ::fcntl(fd.get(), F_SETFL, 0); // blocking reads from here on; a regular file never waits
    return fd;
}

namespace {

// Applies the lines read from `fd`. A line longer than the limit ends the reading.
Result<> applyFile(int fd, const std::string& path) {
    std::string line;
    char buf[8192];
    for (;;) {
        ssize_t n = readSome(fd, buf, sizeof buf);
        if (n < 0)
            return std::unexpected(errnoError(errno, path + " wird nicht gelesen"));
        if (n == 0)
            break;
        for (char c : std::string_view(buf, static_cast<size_t>(n))) {
            if (c == '\n') {
                applyLine(line);
                line.clear();
                continue;
            }
            if (line.size() >= maxLineLength)
                return {};
            line += c;
        }
    }
    if (!line.empty())
        applyLine(line);
    return {};
}

} // namespace

std::string env(const char* name, std::string_view fallback) {
    const char* v = std::getenv(name);
    if (v && *v)
        return v;
    return std::string(fallback);
}

std::string etcDir() {
    return env("PANEL_ETC", withSlug("/etc/"));
}
std::string dataDir() {
    return env("PANEL_DATA", withSlug("/var/lib/"));
}
std::string runDir() {
    return env("PANEL_RUN", withSlug("/run/"));
}
std::string logDir() {
    return env("PANEL_LOG", withSlug("/var/log/"));
}
std::string optDir() {
    return env("PANEL_OPT", withSlug("/opt/"));
}
std::string wwwDir() {
    return env("PANEL_WWW", "/var/www");
}
std::string listenAddress() {
    return env("PANEL_LISTEN", ":8443");
}

bool dryRun() {
    const char* v = std::getenv("PANEL_DRYRUN");
    return v && std::string_view(v) == "1";
}

std::string agentSocket() {
    return joinPath(runDir(), "agent.sock");
}

Result<> loadEnvFile() {
    return loadEnvFile(joinPath(etcDir(), "panel.env"), ::geteuid() == 0);
}

Result<> loadEnvFile(const std::string& path, bool asRoot) {
    UniqueFd fd;
    if (asRoot) {
        fd = TRY(openAsRoot(path, false));
    } else {
        fd = UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    }
    if (!fd)
        return {};
    auto applied = applyFile(fd.get(), path);
    if (!applied && asRoot)
        return applied;
    return {};
}

} // namespace zorna::paths

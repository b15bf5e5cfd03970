/*
 * Gives a domain's nginx logs their owner and mode, and moves them with their rotated copies into
 * an archive. ensureNginxLogs looks up the owner and hands the access and the error log to
 * ensureLog. archiveNginxLogs collects the names with logsOf, has openArchiveLogDir prepare the
 * target and renames file by file, with copyAcross standing in where a rename would cross file
 * systems. The logs are reached by name from open directory descriptors; the full paths passed
 * beside them serve the messages. In test mode both entry points just log what they would do.
 */
#include "agent/nginx_logs.hpp"

#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <optional>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "agent/site_tree.hpp"
#include "agent/system_paths.hpp"
#include "core/file.hpp"
#include "core/log.hpp"
#include "paths/paths.hpp"

namespace zorna::agent {
namespace {

constexpr mode_t logMode = 0640;
constexpr int dirFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

struct LogOwner {
    uid_t uid = 0;
    gid_t gid = 0;
};

// A missing account or group is an error, and ensureNginxLogs asks before it touches a log, so
// none is left half set up.
Result<LogOwner> logOwner() {
    const AccountLookup lookup = accountLookup();
    const std::optional<SiteAccount> web = TRY(lookup.user("www-data"));
    if (!web)
        return fail("Benutzer www-data nicht gefunden");
    const std::optional<gid_t> adm = TRY(lookup.group("adm"));
    if (!adm)
        return fail("Gruppe adm nicht gefunden");
    return LogOwner{web->uid, *adm};
}

// Only root writes the log directory, yet nothing found there is followed: what is not a regular
// file was put there by an administrator and stays as it is.
Result<> ensureLog(int dirFd, const std::string& name, const std::string& path, LogOwner owner) {
    // O_EXCL tells a new file from one that is already there: EEXIST leads to a second open, which
    // creates and truncates nothing.
    UniqueFd fd(::openat(dirFd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                         logMode));
    if (!fd) {
        if (errno != EEXIST)
            return std::unexpected(errnoError(errno, "create " + path));
        fd =
            UniqueFd(::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    }
    if (!fd) {
        // O_NOFOLLOW makes the open of a symbolic link fail with ELOOP. That is logged and counts
        // as success, so the other log still gets its turn.
        if (errno != ELOOP)
            return std::unexpected(errnoError(errno, "open " + path));
        logf("{} ist eine symbolische Verknüpfung und bleibt unverändert", path);
        return {};
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        return std::unexpected(errnoError(errno, "stat " + path));
    if (!S_ISREG(st.st_mode)) {
        logf("{} ist keine Datei und bleibt unverändert", path);
        return {};
    }
    // A newly created file passes here too, since it starts out with the agent's own user and
    // group.
    if ((st.st_uid != owner.uid || st.st_gid != owner.gid) &&
        ::fchown(fd.get(), owner.uid, owner.gid) != 0)
        return std::unexpected(errnoError(errno, "chown " + path));
    // The umask may have taken bits from the mode given at creation. The mask 07777 also covers
    // setuid, setgid and sticky, so a file with 02640 is set back to 0640.
    if ((st.st_mode & 07777) != logMode && ::fchmod(fd.get(), logMode) != 0)
        return std::unexpected(errnoError(errno, "chmod " + path));
    return {};
}

// "<base>" itself, or "<base>.<digits>" with an optional extension of letters and digits as
// logrotate names the rotated copies (".1", ".2.gz"). Anything longer could be another domain's:
// "a.de.access.log.x.de.access.log" belongs to a.de.access.log.x.de.
bool isLogOrRotation(std::string_view name, std::string_view base) {
    if (!name.starts_with(base))
        return false;
    name.remove_prefix(base.size());
    if (name.empty())
        return true;
    if (name.front() != '.')
        return false;
    name.remove_prefix(1);
    // For the base "a.de.access.log", the name "a.de.access.log.2.gz" leaves "2.gz" here: one
    // digit, then ".gz", which passes. "x.de.access.log" has no leading digit and fails.
    size_t digits = 0;
    while (digits < name.size() && name[digits] >= '0' && name[digits] <= '9')
        ++digits;
    if (digits == 0)
        return false;
    name.remove_prefix(digits);
    if (name.empty())
        return true;
    if (name.size() < 2 || name.front() != '.')
        return false;
    // A further dot fails here, so "a.de.access.log.1.de.access.log" is not taken for a rotation
    // of a.de's log.
    for (char c : name.substr(1))
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')))
            return false;
    return true;
}

Result<std::vector<std::string>> logsOf(int dirFd, const std::string& dir,
                                        const std::string& domain) {
    // closedir also closes the descriptor under the stream, so the stream gets a copy and dirFd
    // stays open for the renames. Both share one read position: a second listing through the same
    // dirFd would start where this one ended.
    UniqueFd copy(::fcntl(dirFd, F_DUPFD_CLOEXEC, 0));
    DIR* stream = copy ? ::fdopendir(copy.get()) : nullptr;
    if (!stream)
        return std::unexpected(errnoError(errno, "open " + dir));
    (void)copy.release();
    std::vector<std::string> names;
    const std::string access = domain + ".access.log";
    const std::string error = domain + ".error.log";
    errno = 0;
    // readdir on a stream of its own, never shared between threads.
    while (const dirent* entry = ::readdir(stream)) { // NOLINT(concurrency-mt-unsafe)
        const std::string_view name = entry->d_name;
        if (isLogOrRotation(name, access) || isLogOrRotation(name, error))
            names.emplace_back(name);
        // readdir returns null at the end as well as on failure; errno, cleared before each call,
        // tells the two apart.
        errno = 0;
    }
    // Saved before closedir, which may change errno.
    const int err = errno;
    ::closedir(stream);
    if (err != 0)
        return std::unexpected(errnoError(err, "read " + dir));
    return names;
}

// The archive lies below the web root, which may be another file system than the logs: there the
// file is copied, flushed, and only then removed.
Result<> copyAcross(int fromDir, int toDir, const std::string& name, const std::string& from,
                    const std::string& to) {
    UniqueFd in(::openat(fromDir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!in)
        return std::unexpected(errnoError(errno, "open " + from));
    struct stat st {};
    if (::fstat(in.get(), &st) != 0)
        return std::unexpected(errnoError(errno, "stat " + from));
    if (!S_ISREG(st.st_mode))
        return failf("{} ist keine Datei", from);
    // O_EXCL makes an existing file of that name in the archive an error, whereas the rename this
    // stands in for would replace it.
    UniqueFd out(::openat(toDir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          st.st_mode & 0777));
    if (!out)
        return std::unexpected(errnoError(errno, "create " + to));
    TRY(copyData(in.get(), from, out.get(), to));
    if (::fsync(out.get()) != 0)
        return std::unexpected(errnoError(errno, "fsync " + to));
    // Comes last, so that a failure in any step before it leaves the log in its old place.
    if (::unlinkat(fromDir, name.c_str(), 0) != 0)
        return std::unexpected(errnoError(errno, "unlink " + from));
    return {};
}

// The archive is the site's former Root, so "nginx" may be anything its user left there: a
// directory takes the logs, anything else is renamed to "nginx.site" first.
Result<UniqueFd> openArchiveLogDir(const std::string& archive, const std::string& dest) {
    TRY(makeDirs(archive, 0700));
    UniqueFd archiveFd(::open(archive.c_str(), dirFlags | O_NOFOLLOW));
    if (!archiveFd)
        return std::unexpected(errnoError(errno, "open " + archive));
    // At most two rounds: the first may find something that is no directory and rename it, the
    // second then creates the directory afresh.
    for (int attempt = 0;; ++attempt) {
        if (::mkdirat(archiveFd.get(), "nginx", 0700) != 0 && errno != EEXIST)
            return std::unexpected(errnoError(errno, "mkdir " + dest));
        UniqueFd fd(::openat(archiveFd.get(), "nginx", dirFlags | O_NOFOLLOW));
        if (fd) {
            (void)::fchmod(fd.get(), 0700); // the former Root's setgid bit is not wanted here
            return fd;
        }
        // These two errors mean that the name is a link or no directory. Renaming would not cure
        // any other error, so that is returned at once.
        if ((errno != ELOOP && errno != ENOTDIR) || attempt > 0)
            return std::unexpected(errnoError(errno, "open " + dest));
        // RENAME_NOREPLACE makes an existing "nginx.site" an error instead of overwriting it.
        if (::renameat2(archiveFd.get(), "nginx", archiveFd.get(), "nginx.site",
                        RENAME_NOREPLACE) != 0)
            return std::unexpected(errnoError(errno, "rename " + dest));
    }
}

} // namespace

Result<> ensureNginxLogs(const SiteLayout& site) {
    if (paths::dryRun()) {
        logf("[test] lege {} und {} als www-data:adm 0640 an", site.accessLog, site.errorLog);
        return {};
    }
    const LogOwner owner = TRY(logOwner());
    const std::string dir = systemPaths().nginxLog;
    UniqueFd dirFd(::open(dir.c_str(), dirFlags));
    if (!dirFd)
        return std::unexpected(errnoError(errno, "open " + dir));
    for (const std::string& path : {site.accessLog, site.errorLog})
        TRY(ensureLog(dirFd.get(), baseName(path), path, owner));
    return {};
}

Result<> archiveNginxLogs(const std::string& domain, const std::string& archive) {
    const std::string dir = systemPaths().nginxLog;
    const std::string dest = joinPath(archive, "nginx");
    if (paths::dryRun()) {
        logf("[test] verschiebe die nginx-Protokolle von {} nach {}", domain, dest);
        return {};
    }
    UniqueFd dirFd(::open(dir.c_str(), dirFlags));
    // Without a log directory there is nothing to move, which counts as success.
    if (!dirFd)
        return errno == ENOENT ? Result<>{} : std::unexpected(errnoError(errno, "open " + dir));
    const std::vector<std::string> names = TRY(logsOf(dirFd.get(), dir, domain));
    // Returns before openArchiveLogDir, so a domain without logs does not get an archive directory
    // made for it.
    if (names.empty())
        return {};
    UniqueFd destFd = TRY(openArchiveLogDir(archive, dest));
    for (const std::string& name : names) {
        const std::string from = joinPath(dir, name);
        // EXDEV, a rename across file systems, leads to the copy. Any other failure ends the loop,
        // and the files moved before it stay in the archive.
        if (::renameat(dirFd.get(), name.c_str(), destFd.get(), name.c_str()) != 0) {
            if (errno != EXDEV)
                return std::unexpected(
                    errnoError(errno, "rename " + from + " " + joinPath(dest, name)));
            TRY(copyAcross(dirFd.get(), destFd.get(), name, from, joinPath(dest, name)));
        }
        // Like the rest of the archive, which only root reads.
        (void)::fchownat(destFd.get(), name.c_str(), 0, 0, AT_SYMLINK_NOFOLLOW);
    }
    return {};
}

} // namespace zorna::agent

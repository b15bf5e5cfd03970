#include "agent/site_tree.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <memory>
#include <mutex>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <fmt/format.h>

#include "agent/account_entry.hpp"
#include "agent/templates.hpp"
#include "core/file.hpp"
#include "core/local_time.hpp"
#include "core/log.hpp"
#include "paths/paths.hpp"

namespace zorna::agent {
namespace {

// O_NOFOLLOW covers only the last component of a path, so below Root these flags are used with
// single names relative to an open parent. A link then fails with ELOOP or ENOTDIR, the two codes
// the callers take as "not a directory".
constexpr int dirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// What Root holds; anything else found there is moved out of the tree.
constexpr std::array<std::string_view, 4> rootEntries = {"public", "private", "logs", "tmp"};

// Root's owner: root, as which the agent runs outside test mode (unit tests that run as another
// user keep Root their own).
uid_t rootOwner() {
    return ::geteuid();
}

Result<std::optional<SiteAccount>> systemUser(const std::string& name) {
    return lookupAccountEntry<passwd>(
        name, ::getpwnam_r,
        [](const passwd& pw) {
            return SiteAccount{pw.pw_uid, pw.pw_gid, pw.pw_dir ? pw.pw_dir : ""};
        },
        "getpwnam");
}

Result<std::optional<gid_t>> systemGroup(const std::string& name) {
    return lookupAccountEntry<group>(
        name, ::getgrnam_r, [](const group& gr) { return gr.gr_gid; }, "getgrnam");
}

std::mutex lookupLock;
// An empty member stands for the real account database; accountLookup fills it in.
AccountLookup lookupOverride;

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

// A directory stream over its own copy of `fd`, so the caller's descriptor stays open.
Result<DirPtr> openStream(int fd, const std::string& path) {
    UniqueFd copy(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (!copy)
        return std::unexpected(errnoError(errno, "open " + path));
    // On success the stream owns the descriptor, so `copy` must release it or it would be closed
    // twice; on failure `copy` still closes it. A duplicate shares its read position with `fd`,
    // hence the rewind.
    DIR* dir = ::fdopendir(copy.get());
    if (!dir)
        return std::unexpected(errnoError(errno, "open " + path));
    (void)copy.release();
    ::rewinddir(dir);
    return DirPtr(dir);
}

Result<> chownFd(int fd, const std::string& path, uid_t uid, gid_t gid) {
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return std::unexpected(errnoError(errno, "stat " + path));
    // An entry that already has the right owner is not written to, so a repeated run changes
    // nothing here.
    if ((st.st_uid != uid || st.st_gid != gid) && ::fchown(fd, uid, gid) != 0)
        return std::unexpected(errnoError(errno, "chown " + path));
    return {};
}

// Opens (creating it 0750 where missing) the directory `name` inside parentFd. A link or a
// vanished entry in its place gives an empty descriptor.
Result<UniqueFd> openSubdir(int parentFd, const std::string& name, const std::string& path) {
    // EEXIST says nothing about the kind of entry; the open below decides that.
    if (::mkdirat(parentFd, name.c_str(), 0750) != 0 && errno != EEXIST)
        return std::unexpected(errnoError(errno, "mkdir " + path));
    UniqueFd fd(::openat(parentFd, name.c_str(), dirFlags));
    if (fd)
        return fd;
    // Saved because fstatat may overwrite errno before the message is built.
    const int err = errno;
    struct stat st {};
    if (err == ENOENT ||
        (::fstatat(parentFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)))
        return UniqueFd();
    return std::unexpected(errnoError(err, "open " + path));
}

// Root as opened for building, with what a refused link needs: the archive directory beside
// Root (made 0700 where missing; its parent belongs to root) and the names it gets there.
struct OpenRoot {
    int wwwFd;  // Root's parent
    int rootFd; // Root
    std::string root;
    std::string domain; // Root's own name
    std::string stamp;
};

std::string archivePathOf(const OpenRoot& r) {
    return joinPath(dirName(r.root), ".deleted");
}

// The archive directory beside Root, made 0700 where missing.
Result<UniqueFd> openArchive(const OpenRoot& r) {
    const std::string archivePath = archivePathOf(r);
    if (::mkdirat(r.wwwFd, ".deleted", 0700) != 0 && errno != EEXIST)
        return std::unexpected(errnoError(errno, "mkdir " + archivePath));
    UniqueFd archive(::openat(r.wwwFd, ".deleted", dirFlags));
    if (!archive)
        return std::unexpected(errnoError(errno, "open " + archivePath));
    return archive;
}

// Moves the link `name` inside Root, itself and never what it points at, to
// .deleted/<domain>-<name>-link-<stamp> and gives it to root, like an archived tree. Renamed
// without replacing: two refusals in one second get a counter.
Result<> setAsideLink(const OpenRoot& r, const std::string& name) {
    const std::string path = joinPath(r.root, name);
    const std::string archivePath = archivePathOf(r);
    UniqueFd archive = TRY(openArchive(r));
    const std::string base = fmt::format("{}-{}-link-{}", r.domain, name, r.stamp);
    for (int n = 1; n <= 100; ++n) {
        const std::string target = n == 1 ? base : fmt::format("{}-{}", base, n);
        if (::renameat2(r.rootFd, name.c_str(), archive.get(), target.c_str(), RENAME_NOREPLACE) !=
            0) {
            if (errno == EEXIST)
                continue;
            return std::unexpected(
                errnoError(errno, "rename " + path + " " + joinPath(archivePath, target)));
        }
        (void)::fchownat(archive.get(), target.c_str(), 0, 0, AT_SYMLINK_NOFOLLOW);
        logf("{} war eine symbolische Verknüpfung und liegt jetzt unter {}", path,
             joinPath(archivePath, target));
        return {};
    }
    return failf("{} nicht beiseitegelegt: kein freier Name unter {}", path, archivePath);
}

// Opens Root's directory `name` as openSubdir does; a link in its place is set aside first and
// the directory made again.
Result<UniqueFd> openOwnSubdir(const OpenRoot& r, const std::string& name) {
    const std::string path = joinPath(r.root, name);
    UniqueFd fd = TRY(openSubdir(r.rootFd, name, path));
    if (fd)
        return fd;
    struct stat st {};
    if (::fstatat(r.rootFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        TRY(setAsideLink(r, name));
    fd = TRY(openSubdir(r.rootFd, name, path));
    if (!fd)
        return failf("{} wurde während der Einrichtung ersetzt", path);
    return fd;
}

// Gives Root itself to root and the user's group, 0751. Root's descriptor was opened without
// following a link, and its parent is root's, so nothing else can be changed through it.
Result<> ownRoot(int rootFd, const std::string& root, gid_t userGid) {
    struct stat st {};
    if (::fstat(rootFd, &st) != 0)
        return std::unexpected(errnoError(errno, "stat " + root));
    if ((st.st_uid != rootOwner() || st.st_gid != userGid) &&
        ::fchown(rootFd, rootOwner(), userGid) != 0)
        return std::unexpected(errnoError(errno, "chown " + root));
    if ((st.st_mode & 07777) != 0751 && ::fchmod(rootFd, 0751) != 0)
        return std::unexpected(errnoError(errno, "chmod " + root));
    return {};
}

// The names in Root other than its four directories. Under one of their names, a link is set
// aside as such later; anything else but a directory (a file the user called private) is a stray
// too, or the directory could never be made.
Result<std::vector<std::string>> strayEntries(const OpenRoot& r) {
    std::vector<std::string> out;
    DirPtr dir = TRY(openStream(r.rootFd, r.root));
    for (;;) {
        errno = 0;
        // readdir on a stream of its own, never shared between threads.
        const dirent* entry = ::readdir(dir.get()); // NOLINT(concurrency-mt-unsafe)
        if (!entry) {
            if (errno != 0)
                return std::unexpected(errnoError(errno, "read " + r.root));
            return out;
        }
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        struct stat st {};
        if (std::find(rootEntries.begin(), rootEntries.end(), name) != rootEntries.end() &&
            (::fstatat(r.rootFd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
             S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)))
            continue;
        out.emplace_back(name);
    }
}

// Makes the one directory .deleted/<domain>-entfernt-<stamp> of this call (a counter appended
// where the name is taken) and answers it open, with its path.
Result<std::pair<UniqueFd, std::string>> makeStrayArchive(const OpenRoot& r) {
    UniqueFd archive = TRY(openArchive(r));
    const std::string base = fmt::format("{}-entfernt-{}", r.domain, r.stamp);
    for (int n = 1; n <= 100; ++n) {
        const std::string name = n == 1 ? base : fmt::format("{}-{}", base, n);
        const std::string path = joinPath(archivePathOf(r), name);
        if (::mkdirat(archive.get(), name.c_str(), 0700) != 0) {
            if (errno == EEXIST)
                continue;
            return std::unexpected(errnoError(errno, "mkdir " + path));
        }
        UniqueFd fd(::openat(archive.get(), name.c_str(), dirFlags));
        if (!fd)
            return std::unexpected(errnoError(errno, "open " + path));
        return std::pair{std::move(fd), path};
    }
    return failf("kein freier Name für {} unter {}", base, archivePathOf(r));
}

// Moves every entry of Root but its four directories (a planted .ssh/, a file, a link), by name
// and never followed, into this call's directory in the archive, and gives it to root like an
// archived tree. Called once Root is root's, so no entry can appear in Root meanwhile.
Result<> moveStrayEntries(const OpenRoot& r) {
    const std::vector<std::string> strays = TRY(strayEntries(r));
    if (strays.empty())
        return {};
    auto [into, intoPath] = TRY(makeStrayArchive(r));
    for (const std::string& name : strays) {
        const std::string path = joinPath(r.root, name);
        const std::string target = joinPath(intoPath, name);
        if (::renameat(r.rootFd, name.c_str(), into.get(), name.c_str()) != 0) {
            if (errno == ENOENT)
                continue;
            return std::unexpected(errnoError(errno, fmt::format("rename {} {}", path, target)));
        }
        logf("{} gehört nicht in den Baum der Website und liegt jetzt unter {}", path, target);
        UniqueFd dir(::openat(into.get(), name.c_str(), dirFlags));
        Result<> owned = dir ? chownTree(dir.get(), target, 0, 0) : Result<>{};
        if (!dir && ::fchownat(into.get(), name.c_str(), 0, 0, AT_SYMLINK_NOFOLLOW) != 0)
            owned = std::unexpected(errnoError(errno, "chown " + target));
        if (!owned)
            logf("{} nicht an root übergeben: {}", target, owned.error().message());
    }
    return {};
}

// Created only as a new file: a link under the page's name, dangling or not, counts as an
// existing page and is never written through.
void createStartPage(int publicFd, const std::string& path, std::string_view content) {
    // The page is optional: no failure in this function reaches the caller.
    UniqueFd fd(::openat(publicFd, "index.html",
                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0640));
    if (!fd)
        return;
    // The mode given to openat is reduced by the umask; fchmod sets exactly 0640.
    const bool written = ::fchmod(fd.get(), 0640) == 0 && writeAll(fd.get(), content, path);
    if (!written || ::fsync(fd.get()) != 0) {
        // A cut-off page would otherwise never be written again.
        ::unlinkat(publicFd, "index.html", 0);
        logf("Startseite {} nicht geschrieben", path);
    }
}

// Empties the directory open at dirFd. Each entry is unlinked by name first; only what refuses
// as a directory is entered, through a descriptor that does not follow a link.
Result<> removeEntries(int dirFd, const std::string& path, int depth) {
    // Root's own entries are depth 0, so level 256 is still emptied and level 257 refused. Each
    // level keeps two descriptors open, `sub` and the stream's copy, so the limit bounds those as
    // well as the recursion.
    if (depth > maxTreeDepth)
        return failf("Löschen unter {} abgebrochen: mehr als {} Verzeichnisebenen", path,
                     maxTreeDepth);
    DirPtr dir = TRY(openStream(dirFd, path));
    for (;;) {
        // readdir returns null both at the end and on failure; only an errno cleared beforehand
        // tells them apart.
        errno = 0;
        // readdir on a stream of its own, never shared between threads.
        const dirent* entry = ::readdir(dir.get()); // NOLINT(concurrency-mt-unsafe)
        if (!entry) {
            if (errno != 0)
                return std::unexpected(errnoError(errno, "read " + path));
            return {};
        }
        const std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        const std::string full = joinPath(path, name);
        // ENOENT means somebody else removed the entry, which is the wanted result.
        if (::unlinkat(dirFd, name.c_str(), 0) == 0 || errno == ENOENT)
            continue;
        // Linux answers unlink on a directory with EISDIR; any other code is a real failure.
        if (errno != EISDIR)
            return std::unexpected(errnoError(errno, "unlink " + full));
        UniqueFd sub(::openat(dirFd, name.c_str(), dirFlags));
        if (!sub) {
            if (errno == ENOENT)
                continue;
            if (errno != ELOOP && errno != ENOTDIR)
                return std::unexpected(errnoError(errno, "open " + full));
            // Replaced since the unlink: whatever is there now is removed itself.
            if (::unlinkat(dirFd, name.c_str(), 0) != 0 && errno != ENOENT)
                return std::unexpected(errnoError(errno, "unlink " + full));
            continue;
        }
        TRY(removeEntries(sub.get(), full, depth + 1));
        // An entry added to the directory after its last read makes this fail with ENOTEMPTY,
        // which is returned, not retried.
        if (::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
            return std::unexpected(errnoError(errno, "rmdir " + full));
    }
}

} // namespace

Result<> removeTree(const std::string& rootPath) {
    const std::string root = cleanPath(rootPath);
    const std::string parentPath = dirName(root);
    const std::string name = baseName(root);
    // Opened without O_NOFOLLOW, unlike everything below: the parent belongs to root, so the
    // site's user cannot swap it.
    UniqueFd parent(::open(parentPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parent)
        return errno == ENOENT ? Result<>{}
                               : std::unexpected(errnoError(errno, "open " + parentPath));
    UniqueFd rootFd(::openat(parent.get(), name.c_str(), dirFlags));
    if (!rootFd) {
        if (errno == ENOENT)
            return {};
        // A link or plain file in Root's place is unlinked itself; what a link points to stays
        // untouched.
        if (errno != ELOOP && errno != ENOTDIR)
            return std::unexpected(errnoError(errno, "open " + root));
        if (::unlinkat(parent.get(), name.c_str(), 0) != 0 && errno != ENOENT)
            return std::unexpected(errnoError(errno, "unlink " + root));
        return {};
    }
    // A failure leaves Root partly emptied; a further call carries on with what is left.
    TRY(removeEntries(rootFd.get(), root, 0));
    if (::unlinkat(parent.get(), name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
        return std::unexpected(errnoError(errno, "rmdir " + root));
    return {};
}

// Copies the override under the lock and returns it, so the lookups themselves run without holding
// the lock. The two members are filled in separately, which lets a test replace just one.
AccountLookup accountLookup() {
    AccountLookup out;
    {
        std::lock_guard guard(lookupLock);
        out = lookupOverride;
    }
    if (!out.user)
        out.user = systemUser;
    if (!out.group)
        out.group = systemGroup;
    return out;
}

void setAccountLookupForTest(AccountLookup lookup) {
    std::lock_guard guard(lookupLock);
    lookupOverride = std::move(lookup);
}

namespace {

// chownTree without the directory open at dirFd itself.
Result<> chownBelow(int dirFd, const std::string& path, uid_t uid, gid_t gid,
                    const WalkHook& hook) {
    struct Frame {
        DirPtr dir;
        std::string relative; // "" for dirFd itself
    };
    std::vector<Frame> stack;
    stack.push_back({TRY(openStream(dirFd, path)), ""});
    while (!stack.empty()) {
        Frame& top = stack.back();
        errno = 0;
        // readdir on a stream of its own, never shared between threads.
        const dirent* entry = ::readdir(top.dir.get()); // NOLINT(concurrency-mt-unsafe)
        if (!entry) {
            if (errno != 0)
                return std::unexpected(errnoError(errno, "read " + joinPath(path, top.relative)));
            stack.pop_back();
            continue;
        }
        const std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        const int parent = ::dirfd(top.dir.get());
        const std::string relative = top.relative.empty() ? name : top.relative + "/" + name;
        const std::string full = joinPath(path, relative);
        struct stat st {};
        if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT)
                continue;
            return std::unexpected(errnoError(errno, "stat " + full));
        }
        if (S_ISDIR(st.st_mode)) {
            if (hook)
                hook(relative);
            UniqueFd sub(::openat(parent, name.c_str(), dirFlags));
            if (sub) {
                if (stack.size() > static_cast<size_t>(maxTreeDepth))
                    return failf("Besitzerwechsel unter {} abgebrochen: mehr als {} "
                                 "Verzeichnisebenen",
                                 path, maxTreeDepth);
                TRY(chownFd(sub.get(), full, uid, gid));
                stack.push_back({TRY(openStream(sub.get(), full)), relative});
                continue;
            }
            if (errno == ENOENT)
                continue;
            if (errno != ELOOP && errno != ENOTDIR)
                return std::unexpected(errnoError(errno, "open " + full));
            // Replaced since the look: whatever is there now is changed itself, not followed.
        } else if (st.st_uid == uid && st.st_gid == gid) {
            continue;
        }
        if (::fchownat(parent, name.c_str(), uid, gid, AT_SYMLINK_NOFOLLOW) != 0 && errno != ENOENT)
            return std::unexpected(errnoError(errno, "chown " + full));
    }
    return {};
}

} // namespace

Result<> chownTree(int dirFd, const std::string& path, uid_t uid, gid_t gid, const WalkHook& hook) {
    TRY(chownFd(dirFd, path, uid, gid));
    return chownBelow(dirFd, path, uid, gid, hook);
}

Result<> buildSiteTree(const SiteTree& t) {
    const std::string root = cleanPath(t.root);
    const std::string parentPath = dirName(root);
    // nginx, PHP-FPM and sshd's chroot traverse the parents; only root writes them.
    TRY(makeDirs(parentPath, 0755));
    UniqueFd parent(::open(parentPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parent)
        return std::unexpected(errnoError(errno, "open " + parentPath));
    const std::string rootName = baseName(root);
    if (::mkdirat(parent.get(), rootName.c_str(), 0750) != 0 && errno != EEXIST)
        return std::unexpected(errnoError(errno, "mkdir " + root));
    UniqueFd rootFd(::openat(parent.get(), rootName.c_str(), dirFlags));
    if (!rootFd)
        return std::unexpected(errnoError(errno, "open " + root));
    // First of all: from here on only root adds entries to Root or takes them away.
    TRY(ownRoot(rootFd.get(), root, t.userGid));

    const OpenRoot opened{parent.get(), rootFd.get(), root, rootName,
                          t.linkStamp.empty() ? formatLocalNow("%Y%m%d-%H%M%S") : t.linkStamp};
    TRY(moveStrayEntries(opened));
    const std::string publicPath = joinPath(root, "public");
    UniqueFd publicFd = TRY(openOwnSubdir(opened, "public"));
    UniqueFd privateFd = TRY(openOwnSubdir(opened, "private"));
    UniqueFd logsFd = TRY(openOwnSubdir(opened, "logs"));
    UniqueFd tmpFd = TRY(openOwnSubdir(opened, "tmp"));

    if (!t.startPage.empty())
        createStartPage(publicFd.get(), joinPath(publicPath, "index.html"), t.startPage);

    TRY(chownBelow(rootFd.get(), root, t.uid, t.webGid, t.hook));

    // The descriptors were opened before the walk, so a swap since then cannot redirect these;
    // they only refine what the walk set, and a failure leaves the walk's result.
    (void)::fchmod(publicFd.get(), 02750);
    (void)::fchown(privateFd.get(), t.uid, t.userGid);
    (void)::fchmod(privateFd.get(), 0750);
    (void)::fchown(tmpFd.get(), t.uid, t.userGid);
    (void)::fchmod(tmpFd.get(), 0700);
    (void)::fchown(logsFd.get(), t.uid, t.webGid);
    (void)::fchmod(logsFd.get(), 02770);
    return {};
}

bool siteTreeOutdated(const SiteLayout& site) {
    struct stat st {};
    if (::lstat(site.root.c_str(), &st) != 0)
        return false;
    if (!S_ISDIR(st.st_mode) || st.st_uid != rootOwner() || (st.st_mode & 07777) != 0751)
        return true;
    return ::lstat(site.privateDir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode);
}

Result<> ensureUserAndDirs(ProgressWriter* w, const SiteLayout& d, CreatedSite& created) {
    RunOptions withProgress;
    withProgress.progress = w;
    // Reset before anything can fail, so the caller never cleans up on the strength of old values.
    created = {};
    if (paths::dryRun()) {
        (void)run(withProgress, "id", {"-u", d.user}); // counts as successful: no useradd
        logf("[test] lege {} mit public/, logs/, tmp/ an", d.root);
        return {};
    }
    const AccountLookup lookup = accountLookup();
    std::optional<SiteAccount> account = TRY(lookup.user(d.user));
    // A user of another tree (sysUserOf is not one-to-one) must not be given this one.
    if (account && cleanPath(account->home) != cleanPath(d.root))
        return failf("Systembenutzer {} gehört bereits zu {}", d.user, account->home);
    // Looked up before useradd, so a missing group fails while nothing has been created yet.
    const std::optional<gid_t> webGid = TRY(lookup.group("www-data"));
    if (!webGid)
        return fail("Gruppe www-data nicht gefunden");
    if (!account) {
        // --user-group provides the group later used for tmp/, and --no-create-home leaves Root to
        // buildSiteTree. The home directory recorded here is what the ownership check above
        // compares on the next call.
        RunResult added = run(withProgress, "useradd",
                              {"--system", "--user-group", "--no-create-home", "--home-dir", d.root,
                               "--shell", "/usr/sbin/nologin", d.user});
        if (added.error)
            return std::unexpected(*added.error);
        // Set before the second lookup, so a failure there still reports the new user for removal.
        created.user = true;
        account = TRY(lookup.user(d.user));
        if (!account)
            return failf("Systembenutzer {} nicht gefunden", d.user);
    }
    struct stat st {};
    // Must be read before buildSiteTree creates Root. lstat counts even a dangling link as
    // existing, and an error other than ENOENT gives false, so a tree that may have been there
    // before is not reported as new.
    created.tree = ::lstat(d.root.c_str(), &st) != 0 && errno == ENOENT;
    SiteTree tree;
    tree.root = d.root;
    tree.uid = account->uid;
    tree.userGid = account->gid;
    tree.webGid = *webGid;
    tree.startPage = defaultStartPage(d.domain);
    return buildSiteTree(tree);
}

} // namespace zorna::agent

// The restore of one site from one of its snapshots. restic 0.14 follows links in its target, and
// the live tree belongs to the site's user: restic restores into a fresh directory of root's on
// the same file system, and only renames bring the result into the site.
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "agent/backup.hpp"
#include "agent/backup_restic.hpp"
#include "agent/databases.hpp"
#include "agent/domains.hpp"
#include "agent/jobs.hpp"
#include "agent/site_check.hpp"
#include "agent/site_layout.hpp"
#include "agent/site_tree.hpp"
#include "core/file.hpp"
#include "core/local_time.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "paths/paths.hpp"
#include "proto/database.hpp"

namespace zorna::agent {
namespace {

bool hexId(std::string_view id) {
    return id.size() == 8 && std::ranges::all_of(id, [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// A directory itself, not a link to one.
bool isRealDir(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Result<> renameEntry(const std::string& from, const std::string& to) {
    if (::rename(from.c_str(), to.c_str()) != 0)
        return std::unexpected(errnoError(errno, "rename " + from + " " + to));
    return {};
}

// The names of the dumps in a restored staging directory: "<database>.sql" files of the site.
std::vector<std::string> dumpedDatabases(const std::string& dir, const std::string& sysUser) {
    std::vector<std::string> names;
    DIR* d = ::opendir(dir.c_str());
    if (!d)
        return names;
    // readdir on a stream of its own, never shared between threads.
    while (const dirent* entry = ::readdir(d)) { // NOLINT(concurrency-mt-unsafe)
        std::string_view name = entry->d_name;
        if (!name.ends_with(".sql"))
            continue;
        name.remove_suffix(4);
        struct stat st {};
        const std::string path = joinPath(dir, entry->d_name);
        if (proto::dbOfSysUser(name, sysUser) && ::lstat(path.c_str(), &st) == 0 &&
            S_ISREG(st.st_mode))
            names.emplace_back(name);
    }
    ::closedir(d);
    std::ranges::sort(names);
    return names;
}

Result<> giveToRoot(const std::string& dir) {
    UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd)
        return std::unexpected(errnoError(errno, "open " + dir));
    return chownTree(fd.get(), dir, 0, 0);
}

// The walk that gives the restored tree its owners and modes; no start page where the site had
// none.
Result<SiteTree> restoredTree(const SiteLayout& site) {
    const AccountLookup lookup = accountLookup();
    const std::optional<SiteAccount> account = TRY(lookup.user(site.user));
    if (!account)
        return failf("Systembenutzer {} nicht gefunden", site.user);
    const std::optional<gid_t> webGid = TRY(lookup.group("www-data"));
    if (!webGid)
        return fail("Gruppe www-data nicht gefunden");
    SiteTree tree;
    tree.root = site.root;
    tree.uid = account->uid;
    tree.userGid = account->gid;
    tree.webGid = *webGid;
    return tree;
}

struct RestorePlan {
    std::string domain;
    std::string user;
    std::string snapshot;
    std::string stamp;
    std::string target; // PANEL_WWW/.restore-<domain>-<stamp>
    std::string kept;   // PANEL_WWW/.deleted/<domain>-vor-wiederherstellung-<stamp>
};

// The site's files and databases as they are now go into the kept copy, the restored ones take
// their place. Under the domain's lock.
Result<proto::BackupRestored> swapIn(ProgressWriter& log, const RestorePlan& plan) {
    const SiteLayout site = siteLayout(plan.domain);
    const std::string restoredPublic = joinPath(plan.target, site.publicDir);
    const std::string restoredPrivate = joinPath(plan.target, site.privateDir);
    const std::string restoredDb = joinPath(plan.target, stagingDbDir(plan.domain));
    if (!isRealDir(restoredPublic) || !isRealDir(restoredPrivate))
        return fail("Die Sicherung enthält public/ und private/ der Website nicht");

    TRY(makeDirs(joinPath(paths::wwwDir(), ".deleted"), 0700));
    if (::mkdir(plan.kept.c_str(), 0700) != 0)
        return std::unexpected(errnoError(errno, "mkdir " + plan.kept));
    log.write(fmt::format("Bisheriger Stand wird nach {} verschoben\n", plan.kept));
    const std::vector<std::string> current = TRY(siteDatabases(plan.user));
    for (const std::string& name : current) {
        log.write(fmt::format("Datenbank {} wird in den bisherigen Stand gesichert\n", name));
        if (auto dumped = dumpDatabaseTo(name, joinPath(plan.kept, name + ".sql")); !dumped)
            return std::unexpected(wrap("Datenbank {}: {}", dumped.error(), name));
    }
    // Root belongs to root, so the site's user cannot swap these entries for links: each rename
    // moves the directory itself, whatever lies inside.
    const std::pair<std::string, std::string> swaps[] = {
        {site.publicDir, restoredPublic},
        {site.privateDir, restoredPrivate},
    };
    std::vector<std::pair<std::string, std::string>> undo; // renames done, to reverse
    auto reverse = [&] {
        for (auto it = undo.rbegin(); it != undo.rend(); ++it)
            if (auto back = renameEntry(it->second, it->first); !back)
                logf("{} nicht zurückgeschoben: {}", it->first, back.error().message());
    };
    for (const auto& [live, restored] : swaps) {
        if (!pathExists(live))
            continue;
        const std::string keptDir = joinPath(plan.kept, baseName(live));
        if (auto moved = renameEntry(live, keptDir); !moved) {
            reverse();
            return std::unexpected(moved.error());
        }
        undo.emplace_back(live, keptDir);
    }
    log.write("Wiederhergestellte Dateien werden eingesetzt\n");
    for (const auto& [live, restored] : swaps) {
        if (auto placed = renameEntry(restored, live); !placed) {
            reverse();
            return std::unexpected(placed.error());
        }
        undo.emplace_back(restored, live);
    }
    // The kept files stay in root's directory even where their owner could not be changed.
    if (auto owned = giveToRoot(plan.kept); !owned)
        logf("{} nicht an root übergeben: {}", plan.kept, owned.error().message());
    log.write("Besitzer und Rechte werden gesetzt\n");
    TRY(buildSiteTree(TRY(restoredTree(site))));

    proto::BackupRestored out{plan.kept, {}};
    for (const std::string& name : dumpedDatabases(restoredDb, plan.user)) {
        log.write(fmt::format("Datenbank {} wird eingespielt\n", name));
        auto restored = restoreDatabase(plan.user, name, joinPath(restoredDb, name + ".sql"));
        if (!restored)
            return std::unexpected(wrap("Datenbank {}: {}", restored.error(), name));
        if (std::optional<proto::DbCredentials> made = std::move(*restored)) {
            log.write(fmt::format("Datenbank {} und ihr Benutzer neu angelegt\n", name));
            out.databases.push_back(std::move(*made));
        }
    }
    return out;
}

Result<ojson> runRestoreJob(ProgressWriter& log, const BackupSetup& setup,
                            const RestorePlan& plan) {
    if (paths::dryRun()) {
        TRY(runRestic(setup, {"restore", plan.snapshot, "--target", plan.target}, &log));
        return toJson(proto::BackupRestored{plan.kept, {}});
    }
    struct Cleanup {
        std::string dir;
        ~Cleanup() { (void)removeTree(dir); }
    } cleanup{plan.target};
    if (::mkdir(plan.target.c_str(), 0700) != 0)
        return std::unexpected(errnoError(errno, "mkdir " + plan.target));
    log.write(fmt::format("Sicherung {} wird nach {} zurückgeholt\n", plan.snapshot, plan.target));
    TRY(runRestic(setup, {"restore", plan.snapshot, "--target", plan.target}, &log));
    proto::BackupRestored restored;
    TRY(withDomainLock(plan.domain, [&]() -> Result<> {
        // The domain may have gone while restic ran.
        TRY(checkedSiteUser(plan.domain));
        restored = TRY(swapIn(log, plan));
        return {};
    }));
    log.write(fmt::format("Website {} wiederhergestellt; bisheriger Stand in {}\n", plan.domain,
                          plan.kept));
    return toJson(restored);
}

} // namespace

Result<proto::JobStarted> backupRestore(const proto::BackupRestoreParams& p) {
    RestorePlan plan;
    plan.domain = asciiLower(trimSpace(p.domain));
    plan.user = TRY(checkedSiteUser(plan.domain));
    BackupSetup setup = TRY(requireBackupSetUp());
    plan.snapshot = asciiLower(trimSpace(p.snapshot));
    if (!hexId(plan.snapshot))
        return fail(ErrorKind::notFound, std::string(proto::errBackupSnapshotNotFound));
    if (!paths::dryRun()) {
        const std::vector<ResticSnapshot> found = TRY(listSnapshots(setup, siteTag(plan.domain)));
        const bool known = std::ranges::any_of(
            found, [&](const ResticSnapshot& s) { return s.shortId == plan.snapshot; });
        if (!known)
            return fail(ErrorKind::notFound, std::string(proto::errBackupSnapshotNotFound));
    }
    std::shared_ptr<BackupSlot> slot = TRY(BackupSlot::take());
    plan.stamp = formatLocalNow("%Y%m%d-%H%M%S");
    const std::string www = paths::wwwDir();
    plan.target = joinPath(www, ".restore-" + plan.domain + "-" + plan.stamp);
    plan.kept =
        joinPath(joinPath(www, ".deleted"), plan.domain + "-vor-wiederherstellung-" + plan.stamp);
    const std::string id =
        startJob("backup.restore", "Wiederherstellung von " + plan.domain,
                 [setup = std::move(setup), plan, slot](ProgressWriter& log) mutable {
                     Result<ojson> outcome = runRestoreJob(log, setup, plan);
                     slot.reset(); // free before the job counts as ended
                     return outcome;
                 });
    return proto::JobStarted{id};
}

} // namespace zorna::agent

#pragma once
// A domain's system user and its directory tree below Root.
//
// Root itself belongs to root (OpenSSH chroots the site's logins there, which needs Root and
// every directory above it owned by root and writable by nobody else); the site's user owns
// everything below Root and can replace any entry inside Root's directories by a link, or move
// it away, at any moment (in a tree of an earlier release, where Root was the user's, also the
// directories themselves and anything beside them). The agent therefore reaches every directory
// below Root only through a descriptor opened from its parent's descriptor with O_NOFOLLOW, changes
// owners and modes on the opened descriptors, and never resolves a path below Root a second time.
#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>

#include "agent/runner.hpp"
#include "agent/site_layout.hpp"
#include "core/error.hpp"

namespace zorna::agent {

// A system user as the account database has it.
struct SiteAccount {
    uid_t uid = 0;
    gid_t gid = 0; // the user's own group
    std::string home;
};

// Account database lookups: the user's entry, and a group's id. Absent: no such name.
struct AccountLookup {
    std::function<Result<std::optional<SiteAccount>>(const std::string& user)> user;
    std::function<Result<std::optional<gid_t>>(const std::string& group)> group;
};
// The lookups of the running process: getpwnam_r and getgrnam_r unless a test replaced them.
AccountLookup accountLookup();
// Tests create no real users; an empty AccountLookup restores the account database.
void setAccountLookupForTest(AccountLookup lookup);

// Called while owners are changed, before each directory below Root is opened, with its path
// relative to Root ("public", "public/img"). Lets tests change the tree in mid-walk.
using WalkHook = std::function<void(const std::string& relative)>;

struct SiteTree {
    std::string root;      // Root; its parent directory belongs to root
    uid_t uid = 0;         // the site's user
    gid_t userGid = 0;     // the user's own group: Root, private/ and tmp/
    gid_t webGid = 0;      // www-data: public/, logs/ and every other entry below Root
    std::string startPage; // public/index.html, created only where that name is free; none if empty
    std::string linkStamp; // names what is set aside: local time as "%Y%m%d-%H%M%S", now if empty
    WalkHook hook;
};

// Creates Root's parents (0755, root's) and Root where missing, and gives Root itself, through
// its descriptor, to root:userGid 0751: the user lists its own Root, nginx and PHP-FPM traverse
// it, other sites' users cannot list it, and only root adds entries to it. Every entry directly
// in Root but public, private, logs and tmp (a planted .ssh/, a file, a link) is moved by name,
// never followed, into <parent of Root>/.deleted/<domain>-entfernt-<linkStamp>/ (root's, 0700,
// a counter appended where the name is taken; made only when something is moved, one per call),
// given to root and logged. Then creates public/, private/, logs/ and tmp/ (0750 where missing)
// and the start page (0640), gives every entry below Root, never Root itself, to uid:webGid
// without following links, and sets public/ to 2750, logs/ to 2770, private/ to uid:userGid
// 0750 and tmp/ to uid:userGid 0700. Like tmp/'s, private/'s contents are the walk's
// uid:webGid: www-data cannot enter the directory, so the group gives it nothing. A link in the
// place of public/, private/, logs/ or tmp/ is refused: the link itself is moved to
// <parent of Root>/.deleted/<domain>-<name>-link-<linkStamp> (given to root, a counter appended
// where the name is taken), logged, and the directory made again. A directory replaced once more
// while it is made again fails the call, as does a failure to give Root to root.
Result<> buildSiteTree(const SiteTree& tree);

// Gives the directory open at `dirFd` and every entry below it to uid:gid. Links are changed
// themselves, never followed; directories are entered only through descriptors opened from
// their parent's. `path` names dirFd in messages only. At most maxTreeDepth levels are entered.
constexpr int maxTreeDepth = 256;
Result<> chownTree(int dirFd, const std::string& path, uid_t uid, gid_t gid,
                   const WalkHook& hook = {});

// Removes Root and everything below it. Links are removed themselves, never followed;
// directories are entered only through descriptors opened from their parent's. At most
// maxTreeDepth levels are entered. A missing Root counts as removed.
Result<> removeTree(const std::string& root);

// Whether Root exists but is not what buildSiteTree leaves (root's, mode 0751, with private/ a
// directory), as an earlier release left it. Looks without following links, changes nothing.
bool siteTreeOutdated(const SiteLayout& site);

// What ensureUserAndDirs created, also when it failed afterwards: a failure later in the same
// request removes it again.
struct CreatedSite {
    bool user = false;
    bool tree = false; // Root did not exist before
};

// Creates the user when the account database does not know it; refuses a user whose home is
// not site.root ("Systembenutzer %s gehört bereits zu %s"); then builds the tree. Test mode:
// runs "id" (which counts as successful), logs the tree line and changes nothing.
Result<> ensureUserAndDirs(ProgressWriter* progress, const SiteLayout& site, CreatedSite& created);

} // namespace zorna::agent

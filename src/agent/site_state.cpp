/*
 * Keeps a JSON record per site. Reading, writing and removing each check the domain before it
 * becomes part of a path, then ask stateKept() whether the disk may be touched. An update is a
 * read, the caller's change and a write; a write of an empty state turns into a removal, so no
 * empty record is left behind.
 */
#include "agent/site_state.hpp"

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

#include "core/file.hpp"
#include "core/log.hpp"
#include "paths/paths.hpp"
#include "proto/domain.hpp"

namespace zorna::agent {
namespace {

constexpr const char* stateDirVariable = "PANEL_AGENT_STATE";

// Test mode writes only below a directory the test gave.
bool stateKept() {
    // In test mode an unset variable and an empty one both count as no directory given.
    return !paths::dryRun() || !paths::env(stateDirVariable, "").empty();
}

Result<> checkDomain(const std::string& domain) {
    if (!proto::validDomain(domain))
        return fail(ErrorKind::refused, "ungültiger Domainname");
    return {};
}

// Whoever could write these could change what the agent renders into a site's pool.
Result<> ensureRootDir(const std::string& dir) {
    TRY(makeDirs(dir, 0700));
    // lstat, so a link in the directory's place fails the S_ISDIR test even when it points to a
    // directory.
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0)
        return std::unexpected(errnoError(errno, "stat " + dir));
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
        return failf("{} ist kein Verzeichnis des Agenten", dir);
    // The mask includes the setuid, setgid and sticky bits: 02700 is reset just like 0755.
    if ((st.st_mode & 07777) != 0700 && ::chmod(dir.c_str(), 0700) != 0)
        return std::unexpected(errnoError(errno, "chmod " + dir));
    return {};
}

Result<SiteState> parseState(const std::string& text) {
    const json document = TRY(parseJson(text));
    if (!document.is_object())
        return fail("Objekt erwartet");
    // Refused rather than ignored, because the next write renders SiteState alone and would
    // silently drop the unknown member.
    for (const auto& [name, value] : document.items())
        if (name != "php_settings" && name != "tasks")
            return failf("unbekanntes Feld {}", name);
    SiteState state;
    TRY(readJson(document, state));
    return state;
}

} // namespace

std::string siteStateDir() {
    return paths::env(stateDirVariable, "/var/lib/" + std::string(build::slug) + "-agent");
}

std::string siteStatePath(const std::string& domain) {
    return joinPath(joinPath(siteStateDir(), "sites"), domain + ".json");
}

Result<SiteState> readSiteState(const std::string& domain) {
    TRY(checkDomain(domain));
    if (!stateKept())
        return SiteState{};
    const std::string path = siteStatePath(domain);
    bool missing = false;
    auto text = readFile(path, &missing);
    // Only a missing file means empty. Any other read failure stays an error, or updateSiteState()
    // would replace values it never saw.
    if (!text && missing)
        return SiteState{};
    if (!text)
        return std::unexpected(text.error());
    auto state = parseState(*text);
    if (!state)
        return std::unexpected(wrap("Zustandsdatei {} ungültig: {}", state.error(), path));
    return state;
}

Result<> writeSiteState(const std::string& domain, const SiteState& state) {
    TRY(checkDomain(domain));
    if (state.empty())
        return removeSiteState(domain);
    const std::string path = siteStatePath(domain);
    std::string text = jsonIndented(toJson(state)) + "\n";
    if (!stateKept()) {
        logf("[test] schreibe {}: {}", path, jsonCompact(toJson(state)));
        return {};
    }
    // Outer directory first, so that "sites" is checked inside a directory already confirmed as
    // the agent's own.
    TRY(ensureRootDir(siteStateDir()));
    TRY(ensureRootDir(dirName(path)));
    AtomicWriteOptions options;
    options.mode = 0600;
    return writeFileAtomic(path, text, options);
}

// An error in reading or in the change returns before the write, so an unreadable record is not
// overwritten here. A change that clears everything removes the file.
Result<> updateSiteState(const std::string& domain,
                         const std::function<Result<>(SiteState&)>& change) {
    SiteState state = TRY(readSiteState(domain));
    TRY(change(state));
    return writeSiteState(domain, state);
}

Result<> removeSiteState(const std::string& domain) {
    TRY(checkDomain(domain));
    const std::string path = siteStatePath(domain);
    if (!stateKept()) {
        logf("[test] lösche {}", path);
        return {};
    }
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        return std::unexpected(errnoError(errno, "unlink " + path));
    return {};
}

} // namespace zorna::agent

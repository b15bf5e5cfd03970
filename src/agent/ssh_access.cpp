#include "agent/ssh_access.hpp"

#include <mutex>
#include <optional>
#include <sys/stat.h>

#include <fmt/format.h>

#include "agent/runner.hpp"
#include "agent/site_tree.hpp"
#include "core/file.hpp"
#include "core/log.hpp"
#include "paths/paths.hpp"

namespace zorna::agent {
namespace {

// What every name sysUserOf makes begins with.
constexpr std::string_view siteUserPattern = "w_*";

std::mutex writeLock;

constexpr const char* privsepDir = "/run/sshd";

bool isDirectory(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Result<> ensureSftpGroup() {
    const std::string group = sftpGroup();
    auto found = accountLookup().group(group);
    if (!found)
        return std::unexpected(wrap("Gruppe {} nicht geprüft: {}", found.error(), group));
    if (*found)
        return {};
    if (RunResult r = run("groupadd", {"--system", group}); r.error)
        return std::unexpected(wrap("Gruppe {} nicht angelegt: {}", *r.error, group));
    return {};
}

// The previous drop-in back in place, or none when there was none.
void restore(const std::string& path, const std::optional<std::string>& old) {
    if (!old) {
        removeFile(path);
        return;
    }
    if (auto written = writeFile(path, *old, 0644); !written)
        logf("{} nicht wiederhergestellt: {}", path, written.error().message());
}

} // namespace

// Without it a stopped sshd would have the drop-in taken back as refused, and then start without
// it. Debian's own start script makes it the same way.
Result<> ensurePrivsepDir() {
    if (RunResult r = run("mkdir", {"-p", "-m", "0755", privsepDir}); r.error)
        return std::unexpected(*r.error);
    return {};
}

std::string sshdDropInDir() {
    return paths::env("PANEL_SSHD_DIR", "/etc/ssh/sshd_config.d");
}

std::string sshAccessPath() {
    return joinPath(sshdDropInDir(), std::string(build::slug) + ".conf");
}

std::string sftpGroup() {
    return std::string(build::slug) + "-sftp";
}

std::string sftpKeysDir() {
    return paths::env("PANEL_SSH_KEYS_DIR", "/etc/ssh/" + std::string(build::slug) + "-keys");
}

// -u 0027: uploads are readable for the site's group (www-data) and nobody else. -P: a client's
// mode changes would take the set-group-id bit off public/'s directories (sftp's put -r copies
// the local modes), and later files would no longer belong to www-data's group.
std::string renderSshAccess() {
    return fmt::format("# verwaltet von {slug} – Änderungen werden überschrieben\n"
                       "Match User {users}\n"
                       "    AllowGroups {group}\n"
                       "    ChrootDirectory %h\n"
                       "    ForceCommand internal-sftp -u 0027 -P setstat,fsetstat,lsetstat\n"
                       "    AuthorizedKeysFile {keys}/%u\n"
                       "    DisableForwarding yes\n"
                       "    PermitTTY no\n",
                       fmt::arg("slug", build::slug), fmt::arg("users", siteUserPattern),
                       fmt::arg("group", sftpGroup()), fmt::arg("keys", sftpKeysDir()));
}

Result<> writeSshAccess() {
    std::lock_guard guard(writeLock);
    if (!isDirectory(sshdDropInDir()))
        return {};
    TRY(ensureSftpGroup());
    const std::string path = sshAccessPath();
    const std::string text = renderSshAccess();
    bool missing = false;
    auto current = readFile(path, &missing);
    if (!current && !missing)
        return std::unexpected(current.error());
    std::optional<std::string> old;
    if (current) {
        if (*current == text)
            return {};
        old = std::move(*current);
    }
    TRY(ensurePrivsepDir());
    TRY(writeFile(path, text, 0644));
    if (RunResult r = run("sshd", {"-t"}); r.error) {
        restore(path, old);
        return std::unexpected(
            wrap("SSH-Konfiguration ungültig, {} zurückgenommen: {}", *r.error, path));
    }
    if (RunResult r = run("systemctl", {"try-reload-or-restart", "ssh"}); r.error)
        return std::unexpected(wrap("SSH-Dienst nicht neu geladen: {}", *r.error));
    return {};
}

void syncSshAccess() {
    if (auto written = writeSshAccess(); !written)
        logf("SSH-Zugang der Websites: {}", written.error().message());
}

} // namespace zorna::agent

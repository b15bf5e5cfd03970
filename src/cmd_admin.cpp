// `admin passwd <name> [pass]`: creates a login or sets its password from the shell.
// `admin totp-off <name>`: switches a login's two-factor login off, for a lost phone.
#include <cerrno>
#include <cstdio>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include <pwd.h>
#include <unistd.h>

#include <fmt/format.h>

#include "commands.hpp"
#include "core/crypto.hpp"
#include "core/process.hpp"
#include "paths/paths.hpp"
#include "store/store.hpp"

namespace zorna::cmd {
namespace {

constexpr std::string_view errBadName = "ungültiger Benutzername";
constexpr std::string_view errUnknownName = "unbekannter Benutzername";
constexpr size_t maxNameBytes = 32;

bool validName(std::string_view name) {
    return !name.empty() && name.size() <= maxNameBytes &&
           name.find_first_of(" \t:/") == std::string_view::npos;
}

// 12 random bytes in unpadded base64 with "+" and "/" replaced: 16 letters and digits.
Result<std::string> randomPassword() {
    std::string text = base64Encode(TRY(randomBytes(12)), false);
    for (char& c : text) {
        if (c == '+')
            c = 'x';
        else if (c == '/')
            c = 'y';
    }
    return text;
}

// Runs `systemctl <verb> [--quiet] <slug>` found through PATH, without a shell, with all three
// standard streams on /dev/null; true when it ran and exited with status 0.
bool systemctl(std::initializer_list<const char*> arguments) {
    std::vector<std::string> args(arguments.begin(), arguments.end());
    args.emplace_back(build::slug);
    ProcessOptions quiet;
    quiet.capture = Capture::none;
    return runProcess("systemctl", args, quiet).ok();
}

// Hands the file to the panel's system user so the service can rewrite it. Without that user
// (a test run, a machine without the service) the file stays as it is. The save has just put a
// regular file there. Should the panel's user have swapped in a symbolic link since, only the
// link changes owner, never what it points at.
void giveToPanelUser(const std::string& path) {
    const std::string slug(build::slug);
    const passwd* pw = ::getpwnam(slug.c_str()); // NOLINT(concurrency-mt-unsafe): one thread
    if (pw && ::lchown(path.c_str(), pw->pw_uid, pw->pw_gid) != 0)
        (void)std::fprintf(stderr, "%s\n", errnoError(errno, "lchown " + path).message().c_str());
}

// Runs `change` in one store update with the running panel stopped around it, since the panel
// keeps the document in memory and would overwrite the change. A change that refuses (its
// callback fails) starts the panel again; a store that cannot be opened or written leaves it
// stopped.
Result<> changeStore(const std::function<Result<>(store::Data&)>& change) {
    const bool root = ::geteuid() == 0;
    const bool wasActive = root && systemctl({"is-active", "--quiet"});
    if (wasActive)
        systemctl({"stop"});

    auto store = TRY(store::Store::open(paths::dataDir()));
    bool refused = false;
    auto saved = store->update([&](store::Data& d) -> Result<> {
        auto changed = change(d);
        refused = !changed;
        return changed;
    });
    if (!saved && !refused)
        return saved;

    if (root) {
        giveToPanelUser(store->path());
        if (wasActive)
            systemctl({"start"});
    }
    return saved;
}

Result<> setPassword(const std::string& name, const std::string& password) {
    return changeStore([&](store::Data& d) -> Result<> {
        TRY(store::setPassword(d, name, store::adminRole, password));
        store::logActivity(d, "system", "Passwort für " + name + " über die Kommandozeile gesetzt");
        store::revokeApiTokens(d, name, "system");
        return {};
    });
}

Result<Outcome> totpOff(const std::string& name) {
    if (!validName(name))
        return fail(std::string(errBadName));
    TRY(changeStore([&](store::Data& d) -> Result<> {
        store::User* user = store::findUser(d, name);
        if (!user)
            return fail(std::string(errUnknownName));
        if (user->totpSecret.empty())
            return failf("Zwei-Faktor-Anmeldung ist für {} nicht eingeschaltet", name);
        store::disableTwoFactor(*user);
        store::logActivity(d, "system",
                           "Zwei-Faktor-Anmeldung für " + name +
                               " über die Kommandozeile ausgeschaltet");
        store::revokeApiTokens(d, name, "system");
        return {};
    }));
    std::string out = fmt::format("Zwei-Faktor-Anmeldung für {} ausgeschaltet\n", name);
    (void)std::fwrite(out.data(), 1, out.size(), stdout);
    return Outcome::done;
}

} // namespace

Result<Outcome> admin(const Args& args) {
    if (args.size() >= 2 && args[0] == "totp-off")
        return totpOff(args[1]);
    if (args.size() < 2 || args[0] != "passwd")
        return Outcome::usage;
    const std::string& name = args[1];
    if (!validName(name))
        return fail(std::string(errBadName));
    std::string password = args.size() >= 3 ? args[2] : TRY(randomPassword());
    if (password.size() < store::minPasswordBytes)
        return failf("Passwort muss mindestens {} Zeichen haben", store::minPasswordBytes);

    TRY(setPassword(name, password));

    std::string out = fmt::format("Benutzer: {}\nPasswort: {}\n", name, password);
    (void)std::fwrite(out.data(), 1, out.size(), stdout);
    return Outcome::done;
}

} // namespace zorna::cmd

/*
 * Checks for and installs Debian package updates through apt, as background jobs. The two actions
 * return as soon as startJob has given them an identifier; the work functions then run in the
 * job's thread, refresh the package lists and end by parsing what apt still reports as upgradable.
 * Both hold aptLock from start to end, so a second package job waits for the first while already
 * shown as running.
 */
#include "agent/packages.hpp"

#include <mutex>
#include <sys/stat.h>

#include "agent/jobs.hpp"
#include "agent/system_paths.hpp"
#include "paths/paths.hpp"

namespace zorna::agent {
namespace {

std::mutex aptLock;

// Splits at runs of blanks, so no field is empty. The views point into the caller's text and are
// valid only as long as it is.
std::vector<std::string_view> fields(std::string_view line) {
    constexpr std::string_view space = " \t\r\v\f";
    std::vector<std::string_view> out;
    for (;;) {
        size_t begin = line.find_first_not_of(space);
        if (begin == std::string_view::npos)
            return out;
        line.remove_prefix(begin);
        size_t end = line.find_first_of(space);
        out.push_back(line.substr(0, end));
        if (end == std::string_view::npos)
            return out;
        line.remove_prefix(end);
    }
}

bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

RunOptions aptOptions(ProgressWriter* progress) {
    RunOptions options;
    options.progress = progress;
    options.env = aptEnv();
    return options;
}

// In test mode run starts nothing and returns empty output, which would parse as no updates; these
// entries stand in for a real list.
std::vector<proto::Package> samplePackages() {
    return {{"openssl", "3.0.15-1", "3.0.16-1", true},
            {"nginx", "1.22.1-9", "1.22.1-9+deb12u1", false}};
}

Result<> aptGet(ProgressWriter& w, const std::vector<std::string>& args) {
    RunResult r = run(aptOptions(&w), "apt-get", args);
    if (r.error)
        return std::unexpected(*r.error);
    return {};
}

Result<ojson> checkWork(ProgressWriter& w) {
    std::lock_guard lock(aptLock);
    // Without it apt-get update exits 0 when index files could not be fetched, and a check
    // against unreachable mirrors would report the stale lists as current.
    TRY(aptGet(w, {"--error-on=any", "update"}));
    return proto::toJson(TRY(listUpgradable(w)));
}

// The listing is taken again after the upgrade, so the result holds the packages that remain
// upgradable, not those just installed.
Result<ojson> upgradeWork(ProgressWriter& w) {
    std::lock_guard lock(aptLock);
    // Without --error-on=any, index files that could not be fetched do not stop the upgrade.
    TRY(aptGet(w, {"update"}));
    // The two dpkg options settle changed configuration files without a question: dpkg takes its
    // default action where it has one and otherwise keeps the installed file. A prompt would have
    // nobody to answer it.
    TRY(aptGet(w, {"-y", "-o", "Dpkg::Options::=--force-confdef", "-o",
                   "Dpkg::Options::=--force-confold", "upgrade"}));
    return proto::toJson(TRY(listUpgradable(w)));
}

} // namespace

const std::vector<std::string>& aptEnv() {
    static const std::vector<std::string> env = {"DEBIAN_FRONTEND=noninteractive", "LC_ALL=C"};
    return env;
}

// A line such as "nginx/stable-security 1.22.1-10 amd64 [upgradable from: 1.22.1-9]" gives six
// fields: field 0 holds name and suite, field 1 the new version, and field 5 is "1.22.1-9]", which
// loses its bracket. The suite contains "security", so the package is marked as a security update.
std::vector<proto::Package> parseUpgradable(std::string_view output) {
    std::vector<proto::Package> packages;
    while (!output.empty()) {
        size_t lf = output.find('\n');
        std::string_view line = output.substr(0, lf);
        output = lf == std::string_view::npos ? std::string_view() : output.substr(lf + 1);
        // Passes over headings and warnings, which share the output with the package lines.
        if (line.find("upgradable from") == std::string_view::npos)
            continue;
        std::vector<std::string_view> f = fields(line);
        if (f.size() < 6)
            continue;
        proto::Package p;
        size_t slash = f[0].find('/');
        p.name = std::string(f[0].substr(0, slash));
        std::string_view suite =
            slash == std::string_view::npos ? std::string_view() : f[0].substr(slash + 1);
        p.to = std::string(f[1]);
        std::string_view from = f[5];
        if (from.ends_with(']'))
            from.remove_suffix(1);
        p.from = std::string(from);
        p.security = suite.find("security") != std::string_view::npos;
        packages.push_back(std::move(p));
    }
    return packages;
}

Result<proto::AptResult> listUpgradable(ProgressWriter& w) {
    proto::AptResult result;
    result.checked = Time::now();
    if (paths::dryRun()) {
        result.packages = samplePackages();
        return result;
    }
    // No progress writer is given, so the raw listing stays out of the job log and only the count
    // line below appears there.
    RunResult listed = run(aptOptions(nullptr), "apt", {"list", "--upgradable"});
    if (listed.error)
        return std::unexpected(*listed.error);
    result.packages = parseUpgradable(listed.output);
    result.rebootRequired = exists(systemPaths().rebootRequired);
    w.write(fmt::format("{} Pakete können aktualisiert werden.\n", result.packages.size()));
    return result;
}

Result<proto::JobStarted> aptCheck() {
    return proto::JobStarted{startJob("apt.check", "Paketquellen prüfen", checkWork)};
}

Result<proto::JobStarted> aptUpgrade() {
    return proto::JobStarted{startJob("apt.upgrade", "Systempakete aktualisieren", upgradeWork)};
}

} // namespace zorna::agent

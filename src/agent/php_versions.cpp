#include "agent/php_versions.hpp"

#include <algorithm>
#include <dirent.h>
#include <sys/stat.h>

#include "agent/system_paths.hpp"
#include "core/file.hpp"
#include "core/process.hpp"
#include "paths/paths.hpp"

namespace zorna::agent {
namespace {

// "^[5-9]\.[0-9]$"
bool wellFormedPhpVersion(std::string_view v) {
    return v.size() == 3 && v[0] >= '5' && v[0] <= '9' && v[1] == '.' && v[2] >= '0' && v[2] <= '9';
}

// php-fpmX.Y where the runner finds it, or in sbin, which a service's PATH may lack.
bool fpmInstalled(const std::string& version) {
    const std::string name = "php-fpm" + version;
    return findProgram(name).has_value() || isExecutableFile(joinPath(systemPaths().sbin, name));
}

} // namespace

std::vector<std::string> phpVersions() {
    if (paths::dryRun())
        return {"8.2", "8.3"};
    std::vector<std::string> versions;
    const std::string etc = systemPaths().phpEtc;
    DIR* dir = ::opendir(etc.c_str());
    if (!dir)
        return versions;
    // readdir on a stream of its own, never shared between threads.
    while (const dirent* entry = ::readdir(dir)) { // NOLINT(concurrency-mt-unsafe)
        std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        // The configuration stays behind when the package is removed.
        struct stat st {};
        if (::lstat((joinPath(etc, name) + "/fpm").c_str(), &st) == 0 && fpmInstalled(name))
            versions.push_back(std::move(name));
    }
    ::closedir(dir);
    std::sort(versions.begin(), versions.end());
    return versions;
}

bool phpInstalled(std::string_view version) {
    if (!wellFormedPhpVersion(version))
        return false;
    const std::vector<std::string> installed = phpVersions();
    return std::find(installed.begin(), installed.end(), version) != installed.end();
}

} // namespace zorna::agent

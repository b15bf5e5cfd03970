/*
 * Starts a panel update in a service unit of its own and reads back the log it leaves. panelUpdate
 * takes a bare file name, looks for it in the updates directory and passes program, package and
 * log path to systemd. panelUpdateLog shares nothing with it but updateLogPath, so it can be asked
 * at any time, also before a first update, when it returns an empty text.
 */
#include "agent/panel_update.hpp"

#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "agent/systemd.hpp"
#include "core/file.hpp"
#include "paths/paths.hpp"

namespace zorna::agent {
namespace {

std::string updateLogPath() {
    return joinPath(paths::logDir(), "update.log");
}

} // namespace

Result<proto::UpdateStarted> panelUpdate(const proto::UpdateParams& p) {
    if (!validUpdateFileName(p.file))
        return fail(std::string(errBadFileName));
    const std::string package = joinPath(joinPath(paths::dataDir(), "updates"), p.file);
    struct stat st {};
    if (::stat(package.c_str(), &st) != 0)
        return fail(std::string(errUpdateFileMissing));
    const std::string unit =
        std::string(build::slug) + "-update-" + std::to_string(::time(nullptr));
    const std::string program = joinPath(paths::optDir(), "bin/" + std::string(build::slug));
    RunResult r = systemd::startUpdateUnit(unit, updateLogPath(), program, package);
    if (r.error)
        return std::unexpected(*r.error);
    return proto::UpdateStarted{unit};
}

Result<proto::UpdateLog> panelUpdateLog() {
    return proto::UpdateLog{fileTail(updateLogPath(), updateLogTail)};
}

bool validUpdateFileName(std::string_view name) {
    constexpr std::string_view suffix = ".zip";
    if (!name.ends_with(suffix))
        return false;
    const std::string_view stem = name.substr(0, name.size() - suffix.size());
    if (stem.empty() || stem.size() > 120)
        return false;
    // No slash passes, so the name cannot lead out of the updates directory. The loop variable is
    // unsigned because isalnum is undefined for negative values.
    for (unsigned char c : stem)
        if (!(std::isalnum(c) || c == '.' || c == '_' || c == '-'))
            return false;
    return true;
}

std::string fileTail(const std::string& path, size_t limit) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0)
        return {};
    const off_t size = st.st_size;
    // With a limit of 20000, a file of 50000 bytes is read from offset 30000, one of 300 bytes
    // from 0.
    const off_t start = size > static_cast<off_t>(limit) ? size - static_cast<off_t>(limit) : 0;
    std::string out(static_cast<size_t>(size - start), '\0');
    if (::lseek(fd.get(), start, SEEK_SET) < 0)
        return {};
    size_t got = 0;
    while (got < out.size()) {
        ssize_t n = readSome(fd.get(), out.data() + got, out.size() - got);
        if (n < 0)
            return {};
        // The file became shorter after fstat; the resize below drops the zero bytes that were not
        // filled.
        if (n == 0)
            break;
        got += static_cast<size_t>(n);
    }
    out.resize(got);
    return out;
}

} // namespace zorna::agent

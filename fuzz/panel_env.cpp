// The panel.env reader: every line it sets lands in the environment only for names that are
// not set yet. The environment is put back after each input.
#include <set>

#include "common.hpp"
#include "paths/paths.hpp"

extern char** environ;

namespace {

std::set<std::string> names() {
    std::set<std::string> out;
    for (char** e = environ; *e; ++e) {
        std::string_view entry(*e);
        out.emplace(entry.substr(0, entry.find('=')));
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace zorna;
    static const std::set<std::string> before = names();
    static const std::string home = std::getenv("HOME") ? std::getenv("HOME") : "";

    int fd = fuzz::memoryFile(fuzz::bytes(data, size));
    if (fd < 0)
        return 0;
    // The panel's own rule; the root rule refuses a file outside a root-owned tree before reading.
    (void)paths::loadEnvFile("/proc/self/fd/" + std::to_string(fd), false);
    ::close(fd);

    // A value already set wins.
    if (!home.empty())
        FUZZ_CHECK(home == std::getenv("HOME"));
    (void)paths::dataDir();
    (void)paths::agentSocket();
    (void)paths::dryRun();

    // Only PANEL_ names come from the file.
    for (const std::string& name : names()) {
        if (before.contains(name))
            continue;
        FUZZ_CHECK(name.starts_with("PANEL_"));
        ::unsetenv(name.c_str());
    }
    return 0;
}

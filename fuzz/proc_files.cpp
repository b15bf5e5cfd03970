// The vital figures read from /proc and /etc/os-release. The input holds the files
// proc/stat, proc/meminfo, proc/uptime, proc/loadavg and etc/os-release in this order, each
// ended by a line "--".
#include <filesystem>
#include <fstream>

#include "common.hpp"
#include "web/sysinfo.hpp"

namespace {

namespace fs = std::filesystem;

// The directory is made once per process, on the first call, and every later input reuses it.
// mkdtemp replaces the X characters in the pattern itself, so the path is built from the pattern
// again afterwards.
const fs::path& root() {
    static const fs::path dir = [] {
        std::string pattern = (fs::temp_directory_path() / "zorna-fuzz-proc-XXXXXX").string();
        if (!::mkdtemp(pattern.data()))
            std::abort();
        fs::create_directories(fs::path(pattern) / "proc");
        fs::create_directories(fs::path(pattern) / "etc");
        return fs::path(pattern);
    }();
    return dir;
}

// Truncating matters because the files outlive an input: a shorter text would otherwise keep the
// tail of the one before.
void write(const fs::path& path, std::string_view text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace zorna;
    std::string_view in = fuzz::bytes(data, size);
    // All five files are written for every input, so none is left over from an earlier one.
    for (const char* file :
         {"proc/stat", "proc/meminfo", "proc/uptime", "proc/loadavg", "etc/os-release"})
        write(root() / file, fuzz::takeUntil(in, "\n--\n"));

    const web::SysInfo info =
        web::readSysInfo({.root = root().string(), .cpuSample = std::chrono::milliseconds(0)});
    // These must hold for contradictory input too, such as a free figure larger than the total.
    FUZZ_CHECK(info.memUsed <= info.memTotal);
    FUZZ_CHECK(info.swapUsed <= info.swapTotal);
    FUZZ_CHECK(info.cpuPct >= 0 && info.cpuPct <= 100);
    (void)jsonCompact(zorna::toJson(info));
    (void)web::cpuTimes(root().string());
    return 0;
}

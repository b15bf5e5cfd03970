/*
 * Collects a snapshot of the host from files under a given root and from system calls. Each file
 * is read whole and handed to a small parser, which turns missing or malformed text into 0 or an
 * empty string, so one bad source does not stop the others. CPU load is the exception to a single
 * reading: it compares two samples of cumulative counters with a sleep in between. Apart from the
 * processor count fixed at start, no state is kept between calls.
 */
#include "web/sysinfo.hpp"

#include <charconv>
#include <cmath>
#include <map>
#include <sched.h>
#include <sys/statfs.h>
#include <sys/utsname.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "core/cpus.hpp"
#include "core/file.hpp"

namespace zorna::web {
namespace {

// Counted once, as the process starts.
const int processCpus = static_cast<int>(usableCpus());

// A read error becomes empty text, which the parsers below accept as input without figures.
std::string readSource(std::string_view root, std::string_view path) {
    auto text = readFile(std::string(root) + std::string(path));
    return text ? std::move(*text) : std::string();
}

// Splits at runs of blanks. The results are views into the text, so they must not be used after it
// is gone.
std::vector<std::string_view> fields(std::string_view text) {
    std::vector<std::string_view> out;
    size_t i = 0;
    auto blank = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
    };
    while (i < text.size()) {
        while (i < text.size() && blank(text[i]))
            ++i;
        size_t start = i;
        while (i < text.size() && !blank(text[i]))
            ++i;
        // After trailing blanks, start is already at the end of the text; without this check an
        // empty field would be added.
        if (i > start)
            out.push_back(text.substr(start, i - start));
    }
    return out;
}

// The whole field as an unsigned decimal number; 0 when it is not one (or overflows).
uint64_t unsignedOrZero(std::string_view field) {
    uint64_t value = 0;
    auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), value);
    // The number must fill the field: "12" gives 12, but "12kB" stops early and gives 0.
    if (ec != std::errc() || end != field.data() + field.size())
        return 0;
    return value;
}

std::string hostname() {
    // Zeroed and offered one byte short, so the buffer stays terminated even if the name is cut
    // off.
    char buf[256] = {};
    if (gethostname(buf, sizeof buf - 1) != 0)
        return {};
    return buf;
}

std::string kernelRelease() {
    struct utsname u {};
    if (uname(&u) != 0)
        return {};
    return std::string(u.release, strnlen(u.release, sizeof u.release));
}

std::string prettyName(std::string_view text) {
    constexpr std::string_view key = "PRETTY_NAME=";
    std::string result;
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string_view::npos)
            end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        if (line.starts_with(key)) {
            std::string_view value = line.substr(key.size());
            while (!value.empty() && value.front() == '"')
                value.remove_prefix(1);
            while (!value.empty() && value.back() == '"')
                value.remove_suffix(1);
            // The search goes on after a match, so the last such line wins. Surrounding quotes are
            // removed, but escapes inside the value stay as written.
            result = value;
        }
        // Without a further newline, end is the text's size, so this step moves pos past it and
        // ends the loop.
        pos = end + 1;
    }
    return result;
}

int64_t uptimeSeconds(std::string_view text) {
    auto f = fields(text);
    if (f.empty())
        return 0;
    double value = 0;
    auto [end, ec] = std::from_chars(f[0].data(), f[0].data() + f[0].size(), value);
    // from_chars also accepts "inf" and "nan", hence the check for a finite value.
    if (ec != std::errc() || end != f[0].data() + f[0].size() || !std::isfinite(value))
        return 0;
    // Converting a double outside the range of int64_t is undefined; the limit lies just below
    // 2^63, about 9.22e18.
    if (value >= 9.2e18 || value <= -9.2e18)
        return 0;
    return static_cast<int64_t>(value); // truncates towards zero
}

std::string loadAverages(std::string_view text) {
    auto f = fields(text);
    // From "0.10 0.20 0.30 1/234 567" the first three fields are kept, giving "0.10 0.20 0.30".
    if (f.size() < 3)
        return {};
    return std::string(f[0]) + " " + std::string(f[1]) + " " + std::string(f[2]);
}

// Kernel figures are in KiB; a later line with the same key wins.
std::map<std::string, uint64_t, std::less<>> meminfo(std::string_view text) {
    std::map<std::string, uint64_t, std::less<>> values;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string_view::npos)
            end = text.size();
        auto f = fields(text.substr(pos, end - pos));
        // Advanced before the check below, so that skipping a short line cannot repeat it forever.
        pos = end + 1;
        if (f.size() < 2)
            continue;
        std::string_view key = f[0];
        if (key.ends_with(':'))
            key.remove_suffix(1);
        // "MemTotal: 2048 kB" is stored as MemTotal with 2097152 bytes.
        values.insert_or_assign(std::string(key), unsignedOrZero(f[1]) * 1024);
    }
    return values;
}

// A figure larger than its total (a garbled source) would wrap around; it counts as nothing used.
uint64_t usedOf(uint64_t total, uint64_t free) {
    return free >= total ? 0 : total - free;
}

} // namespace

CpuTimes cpuTimes(std::string_view root) {
    std::string text = readSource(root, "/proc/stat");
    std::string_view line(text);
    if (size_t nl = line.find('\n'); nl != std::string_view::npos)
        line = line.substr(0, nl);
    auto f = fields(line);
    CpuTimes t;
    // Field 0 is the label. "cpu 10 0 5 80 5" gives a total of 100 and an idle time of 85.
    for (size_t i = 1; i < f.size(); ++i) {
        uint64_t v = unsignedOrZero(f[i]);
        t.total += v;
        if (i == 4 || i == 5) // idle and iowait
            t.idle += v;
    }
    return t;
}

double cpuPercent(std::string_view root, std::chrono::milliseconds sample) {
    CpuTimes a = cpuTimes(root);
    std::this_thread::sleep_for(sample);
    CpuTimes b = cpuTimes(root);
    // Keeps the unsigned subtraction below from wrapping and the division from meeting a zero
    // total.
    if (b.total <= a.total)
        return 0;
    // The idle sum can fall between samples, as iowait may decrease; that counts as no idle time.
    double idle = b.idle >= a.idle ? static_cast<double>(b.idle - a.idle) : 0.0;
    double total = static_cast<double>(b.total - a.total);
    // If total grows from 1000 to 1100 and idle from 800 to 875, the result is 100 * (1 - 75 /
    // 100) = 25.
    double pct = 100.0 * (1.0 - idle / total);
    return pct < 0 ? 0 : (pct > 100 ? 100 : pct);
}

SysInfo readSysInfo(const SysSources& sources) {
    const std::string_view root = sources.root;
    SysInfo info;
    info.cpus = processCpus;
    info.hostname = hostname();
    info.os = prettyName(readSource(root, "/etc/os-release"));
    info.kernel = kernelRelease();
    info.uptimeSec = uptimeSeconds(readSource(root, "/proc/uptime"));
    info.load = loadAverages(readSource(root, "/proc/loadavg"));

    auto mem = meminfo(readSource(root, "/proc/meminfo"));
    auto value = [&](std::string_view key) -> uint64_t {
        auto it = mem.find(key);
        // A missing key reads as 0, so without MemAvailable all memory counts as used.
        return it == mem.end() ? 0 : it->second;
    };
    info.memTotal = value("MemTotal");
    info.memUsed = usedOf(info.memTotal, value("MemAvailable"));
    info.swapTotal = value("SwapTotal");
    info.swapUsed = usedOf(info.swapTotal, value("SwapFree"));

    struct statfs fs {};
    // On failure both disk figures keep their initial 0.
    if (statfs("/", &fs) == 0) {
        // f_bfree counts the blocks reserved for root as free too, unlike f_bavail.
        uint64_t unit = fs.f_frsize > 0 ? static_cast<uint64_t>(fs.f_frsize)
                                        : static_cast<uint64_t>(fs.f_bsize);
        info.diskTotal = static_cast<uint64_t>(fs.f_blocks) * unit;
        // The difference is taken in blocks and then scaled by the same unit as the total, so both
        // figures are in bytes.
        info.diskUsed = usedOf(fs.f_blocks, fs.f_bfree) * unit;
    }

    info.cpuPct = cpuPercent(root, sources.cpuSample);
    return info;
}

} // namespace zorna::web

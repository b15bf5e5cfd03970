#pragma once
// The server's vital figures, read by the unprivileged panel itself from /proc, /etc/os-release,
// uname and statfs. A figure whose source cannot be read stays empty or 0.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "core/json.hpp"

namespace zorna::web {

struct SysInfo {
    std::string hostname;
    std::string os;
    std::string kernel;
    int64_t uptimeSec = 0;
    int cpus = 0;
    double cpuPct = 0;
    std::string load;
    uint64_t memTotal = 0;
    uint64_t memUsed = 0;
    uint64_t swapTotal = 0;
    uint64_t swapUsed = 0;
    uint64_t diskTotal = 0;
    uint64_t diskUsed = 0;
};

constexpr auto jsonFields(const SysInfo&) {
    return std::tuple{
        field("hostname", &SysInfo::hostname),  field("os", &SysInfo::os),
        field("kernel", &SysInfo::kernel),      field("uptime_sec", &SysInfo::uptimeSec),
        field("cpus", &SysInfo::cpus),          field("cpu_pct", &SysInfo::cpuPct),
        field("load", &SysInfo::load),          field("mem_total", &SysInfo::memTotal),
        field("mem_used", &SysInfo::memUsed),   field("swap_total", &SysInfo::swapTotal),
        field("swap_used", &SysInfo::swapUsed), field("disk_total", &SysInfo::diskTotal),
        field("disk_used", &SysInfo::diskUsed)};
}

// Where /proc and /etc are read from: production uses the real ones (an empty root); tests
// point `root` at a directory holding proc/… and etc/os-release fixtures. Host name, kernel,
// processor count and the disk figures of "/" come from system calls whatever the root.
struct SysSources {
    std::string root;
    std::chrono::milliseconds cpuSample{250};
};

// Reads everything afresh; the CPU sample is taken last and blocks the caller for
// sources.cpuSample. Takes no lock.
SysInfo readSysInfo(const SysSources& sources = {});

struct CpuTimes {
    uint64_t idle = 0;  // idle + iowait
    uint64_t total = 0; // every column of the "cpu" line
};
// The first line of <root>/proc/stat; 0 and 0 when it cannot be read.
CpuTimes cpuTimes(std::string_view root = "");
// Two cpuTimes `sample` apart: percent busy in between, 0 when the total did not grow.
double cpuPercent(std::string_view root = "",
                  std::chrono::milliseconds sample = std::chrono::milliseconds(250));

} // namespace zorna::web

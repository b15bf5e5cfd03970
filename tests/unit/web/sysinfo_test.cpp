#include "web/sysinfo.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "../temp_dir.hpp"
#include "core/file.hpp"

namespace zorna::web {
namespace {

using namespace std::chrono_literals;

const std::string fixtures = std::string(ZORNA_TEST_DATA) + "/sysinfo/";

struct SourceCase {
    std::string dir;
    std::string os;
    int64_t uptime;
    std::string load;
    uint64_t memTotal, memUsed, swapTotal, swapUsed;
    CpuTimes cpu;
};

class SysInfoSources : public testing::TestWithParam<SourceCase> {};

TEST_P(SysInfoSources, ReadsEachFigureByItsRule) {
    const SourceCase& c = GetParam();
    SysInfo info = readSysInfo({fixtures + c.dir, 0ms});
    EXPECT_EQ(info.os, c.os);
    EXPECT_EQ(info.uptimeSec, c.uptime);
    EXPECT_EQ(info.load, c.load);
    EXPECT_EQ(info.memTotal, c.memTotal);
    EXPECT_EQ(info.memUsed, c.memUsed);
    EXPECT_EQ(info.swapTotal, c.swapTotal);
    EXPECT_EQ(info.swapUsed, c.swapUsed);
    // The file did not change between the two readings.
    EXPECT_EQ(info.cpuPct, 0);

    CpuTimes t = cpuTimes(fixtures + c.dir);
    EXPECT_EQ(t.idle, c.cpu.idle);
    EXPECT_EQ(t.total, c.cpu.total);
}

constexpr uint64_t KiB = 1024;

INSTANTIATE_TEST_SUITE_P(
    Fixtures, SysInfoSources,
    testing::Values(
        // Quoted PRETTY_NAME, the last one wins; a repeated meminfo key takes the later value;
        // only the first /proc/stat line counts, all its columns towards the total.
        SourceCase{"full",
                   "Debian GNU/Linux 12 (bookworm)",
                   12345,
                   "0.15 0.10 0.05",
                   8000000 * KiB,
                   5000000 * KiB,
                   2000000 * KiB,
                   500000 * KiB,
                   {90, 550}},
        // No MemAvailable: everything counts as used. Unquoted name; unreadable numbers are 0.
        SourceCase{"nomemavail",
                   "Plain Name Without Quotes",
                   0,
                   "",
                   4000000 * KiB,
                   4000000 * KiB,
                   0,
                   0,
                   {7, 12}},
        // Free figures above their totals report nothing used instead of wrapping around.
        SourceCase{
            "garbled", "Quoted \"inner\" name", -5, "1 2 3", 1000 * KiB, 0, 10 * KiB, 0, {0, 0}},
        // Nothing readable at all.
        SourceCase{"empty", "", 0, "", 0, 0, 0, 0, {0, 0}}),
    [](const auto& info) { return info.param.dir; });

// A root with an empty proc folder.
class TempDir : public test_support::TempDir {
public:
    TempDir() : test_support::TempDir("zorna-sysinfo") {
        std::filesystem::create_directories(path + "/proc");
    }
};

TEST(CpuPercent, MeasuresTheBusyShareBetweenTwoReadings) {
    TempDir dir;
    const std::string stat = dir.path + "/proc/stat";
    ASSERT_TRUE(writeFileAtomic(stat, "cpu  100 0 100 700 100 0 0 0 0 0\n"));
    std::thread later([&] {
        std::this_thread::sleep_for(50ms);
        // Total grows by 200, idle and iowait by 50 together: 75 % busy.
        (void)writeFileAtomic(stat, "cpu  200 0 150 740 110 0 0 0 0 0\n");
    });
    double pct = cpuPercent(dir.path, 400ms);
    later.join();
    EXPECT_DOUBLE_EQ(pct, 75.0);
}

TEST(CpuPercent, IsZeroWhenTheCountersDoNotAdvance) {
    TempDir dir;
    EXPECT_EQ(cpuPercent(dir.path, 1ms), 0); // no /proc/stat at all
    ASSERT_TRUE(writeFileAtomic(dir.path + "/proc/stat", "cpu  5 5 5 5\n"));
    EXPECT_EQ(cpuPercent(dir.path, 1ms), 0);
}

TEST(CpuPercent, WaitsForTheSample) {
    auto start = std::chrono::steady_clock::now();
    double pct = cpuPercent();
    EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
    EXPECT_GE(pct, 0);
    EXPECT_LE(pct, 100);
}

std::string firstLine(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

std::string commandOutput(const std::string& command) {
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    std::string out;
    char buf[256];
    while (pipe && fgets(buf, sizeof buf, pipe.get()))
        out += buf;
    return out;
}

// Used bytes of / as the stat tool sees them: all blocks but the free ones (the reserved ones
// included), in its fundamental block size.
struct StatFs {
    uint64_t total = 0;
    uint64_t used = 0;
};

StatFs statRoot() {
    std::istringstream fs(commandOutput("stat -f -c '%b %f %S' /"));
    uint64_t blocks = 0, free = 0, size = 0;
    EXPECT_TRUE(fs >> blocks >> free >> size);
    return {blocks * size, (blocks - free) * size};
}

TEST(ReadSysInfo, OnThisMachine) {
    const StatFs before = statRoot();
    SysInfo info = readSysInfo();
    const StatFs after = statRoot();
    EXPECT_EQ(info.hostname, firstLine("/proc/sys/kernel/hostname"));
    EXPECT_EQ(info.kernel, firstLine("/proc/sys/kernel/osrelease"));
    EXPECT_FALSE(info.os.empty());
    EXPECT_EQ(info.os.find('"'), std::string::npos);
    EXPECT_GT(info.uptimeSec, 0);
    EXPECT_GT(info.cpus, 0);
    EXPECT_GE(info.cpuPct, 0);
    EXPECT_LE(info.cpuPct, 100);
    std::istringstream load(info.load);
    double a = -1, b = -1, c = -1;
    EXPECT_TRUE(load >> a >> b >> c) << info.load;
    EXPECT_GT(info.memTotal, 0u);
    EXPECT_GT(info.memUsed, 0u);
    EXPECT_LE(info.memUsed, info.memTotal);
    EXPECT_LE(info.swapUsed, info.swapTotal);
    EXPECT_GT(info.diskTotal, 0u);
    EXPECT_GT(info.diskUsed, 0u);
    EXPECT_LE(info.diskUsed, info.diskTotal);

    // Other processes write meanwhile: the reading lies between the two around it, give or take.
    EXPECT_EQ(info.diskTotal, before.total);
    const uint64_t slack = 64u << 20;
    EXPECT_GE(info.diskUsed + slack, std::min(before.used, after.used));
    EXPECT_LE(info.diskUsed, std::max(before.used, after.used) + slack);
}

TEST(SysInfoJson, KeysInRecordOrder) {
    SysInfo info;
    info.hostname = "h";
    info.memTotal = 1ull << 40;
    ojson j = toJson(info);
    std::vector<std::string> keys;
    for (const auto& [key, value] : j.items())
        keys.push_back(key);
    EXPECT_EQ(keys,
              (std::vector<std::string>{"hostname", "os", "kernel", "uptime_sec", "cpus", "cpu_pct",
                                        "load", "mem_total", "mem_used", "swap_total", "swap_used",
                                        "disk_total", "disk_used"}));
    EXPECT_EQ(j["mem_total"].get<uint64_t>(), 1ull << 40);
    EXPECT_TRUE(j["cpu_pct"].is_number());
}

} // namespace
} // namespace zorna::web

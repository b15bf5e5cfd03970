// Store costs: one Update on a full document (300 activity entries, 100 domains, 500 sessions)
// on tmpfs and on disk, the encoding alone, and one password derivation.
//
// The disk directory defaults to /var/tmp; set BENCH_DISK_DIR to measure elsewhere.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "core/crypto.hpp"
#include "core/file.hpp"
#include "store/store.hpp"

namespace {

using namespace zorna;
using namespace zorna::store;

Data fullDocument() {
    Data d;
    d.schema = currentSchema;
    (void)setPassword(d, "anna", "admin", "benchmark-passwort");
    // The list has to exist before the loop appends through it.
    d.domains.emplace();
    for (int i = 0; i < 100; ++i)
        d.domains->push_back({.name = "site" + std::to_string(i) + ".example",
                              .php = "8.2",
                              .www = true,
                              .ssl = i % 2 == 0,
                              .sslDate = Time::now(),
                              .sysUser = "web_site" + std::to_string(i),
                              .created = Time::now()});
    sortDomains(d);
    // Hashing the counter gives 500 distinct 64-character keys, so no session overwrites another;
    // each lasts 43200 s (12 hours), far longer than a run.
    for (int i = 0; i < 500; ++i)
        d.sessions[hexLower(sha256(std::to_string(i)))] = {
            .user = "anna", .expires = Time::now().addSeconds(43200)};
    for (size_t i = 0; i < activityLimit; ++i)
        logActivity(d, "anna", "Domain site" + std::to_string(i) + ".example angelegt");
    d.settings["apt_result"] = R"({"packages":[],"reboot_required":false,"checked":"x"})";
    return d;
}

// Times updates on a store under the given base directory. The full document is written to the
// file before the store is opened, so that even the first update works on it.
void updateFull(benchmark::State& state, const std::string& base) {
    const std::string dir = base + "/zorna-bench-store";
    // Clears what an aborted run may have left, so that every run starts from the same document.
    std::filesystem::remove_all(dir);
    if (!makeDirs(dir, 0700) || !writeFileAtomic(dir + "/store.json", encode(fullDocument()))) {
        state.SkipWithError(("cannot write in " + dir).c_str());
        return;
    }
    auto store = Store::open(dir);
    if (!store) {
        state.SkipWithError(store.error().message().c_str());
        return;
    }
    int64_t n = 0;
    for (auto _ : state) {
        auto r = (*store)->update([&](Data& d) -> Result<> {
            d.settings["acme_email"] = std::to_string(++n) + "@example.com";
            return {};
        });
        // Leaves the loop instead of returning, so that the directory is still removed below.
        if (!r) {
            state.SkipWithError(r.error().message().c_str());
            break;
        }
    }
    // Read after the timed loop and before the removal, since file_size throws when the file is
    // missing.
    state.counters["file_bytes"] =
        static_cast<double>(std::filesystem::file_size(dir + "/store.json"));
    std::filesystem::remove_all(dir);
}

void BM_UpdateFullTmpfs(benchmark::State& state) {
    updateFull(state, "/dev/shm");
}
void BM_UpdateFullDisk(benchmark::State& state) {
    const char* dir = std::getenv("BENCH_DISK_DIR");
    // An empty BENCH_DISK_DIR counts as unset; the null test must come first.
    updateFull(state, dir && *dir ? dir : "/var/tmp");
}

void BM_EncodeFull(benchmark::State& state) {
    // Built once outside the loop, so only the encoding is timed.
    const Data d = fullDocument();
    for (auto _ : state)
        benchmark::DoNotOptimize(encode(d));
}

// Uses the same password and 16-byte salt text as the plain C program, so that the two timings
// compare.
void BM_HashPassword(benchmark::State& state) {
    const std::string salt = "0123456789abcdef";
    for (auto _ : state)
        benchmark::DoNotOptimize(hashPassword("benchmark-passwort", salt, passwordIterations));
}

// The fastest repetition is the steadier figure on a busy machine; it is reported beside the mean.
double fastest(const std::vector<double>& v) {
    // Needs at least one value, because dereferencing the end of an empty vector is undefined; the
    // repetitions set below supply them.
    return *std::min_element(v.begin(), v.end());
}

// The statistic receives one value per repetition, here ten, each already averaged over that
// repetition's iterations.
BENCHMARK(BM_UpdateFullTmpfs)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(10)
    ->ComputeStatistics("min", fastest);
BENCHMARK(BM_UpdateFullDisk)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(10)
    ->ComputeStatistics("min", fastest);
BENCHMARK(BM_EncodeFull)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(10)
    ->ComputeStatistics("min", fastest);
// One derivation per repetition, like the plain C program's rounds.
BENCHMARK(BM_HashPassword)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(20)
    ->ComputeStatistics("min", fastest);

} // namespace

// Expands to main, which runs the benchmarks that the BENCHMARK lines registered during static
// initialization.
BENCHMARK_MAIN();

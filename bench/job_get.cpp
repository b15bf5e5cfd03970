// "job.get" on a finished job whose log is 10 KB and on one whose log is 100 MB: the answer
// carries only the last 60000 bytes, so both should cost about the same.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "agent/jobs.hpp"
#include "agent/server.hpp"

namespace {

using namespace zorna;

// A finished job whose log holds `bytes` bytes of text lines.
std::string jobWithLog(size_t bytes) {
    std::string id = agent::startJob("apt.upgrade", "bench", [bytes](agent::ProgressWriter& w) {
        const std::string line =
            "Unpacking libexample1:amd64 (1.2.3-4+deb12u1) over (1.2.3-4) ...\n";
        std::string chunk;
        while (chunk.size() < 64 * 1024)
            chunk += line;
        for (size_t written = 0; written < bytes; written += chunk.size())
            w.write(std::string_view(chunk).substr(0, std::min(chunk.size(), bytes - written)));
        return Result<ojson>(ojson::object());
    });
    for (;;) {
        auto job = agent::jobSnapshot(id);
        if (job && job->status != "running")
            return id;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void jobGet(benchmark::State& state) {
    static bool registered = (agent::registerAllActions(), true);
    (void)registered;
    const std::string id = jobWithLog(static_cast<size_t>(state.range(0)));
    const std::string request = R"({"action":"job.get","params":{"id":")" + id + R"("}})";
    size_t answerBytes = 0;
    for (auto _ : state) {
        std::string answer = agent::answerLine(request);
        answerBytes = answer.size();
        benchmark::DoNotOptimize(answer);
    }
    state.counters["answer_bytes"] = static_cast<double>(answerBytes);
}

// The job table's part alone: copying the record and the log tail, without JSON encoding.
void jobSnapshot(benchmark::State& state) {
    const std::string id = jobWithLog(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        auto job = agent::jobSnapshot(id);
        benchmark::DoNotOptimize(job);
    }
}

// 10 KB: a short job; 100 KB: the smallest log whose answer is as long as the 100 MB one's.
BENCHMARK(jobGet)->Arg(10'000)->Arg(100'000)->Arg(100'000'000)->Unit(benchmark::kMicrosecond);
BENCHMARK(jobSnapshot)->Arg(10'000)->Arg(100'000)->Arg(100'000'000)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv) {
    // Keep the logs in memory only: the benchmark measures the answer, not the disk.
    ::setenv("PANEL_LOG", "/nonexistent/zorna-bench", 1);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

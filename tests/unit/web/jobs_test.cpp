#include "web/jobs.hpp"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <dirent.h>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "../scoped_env.hpp"
#include "../temp_dir.hpp"
#include "proto/records.hpp"

namespace zorna::web {
namespace {

using namespace std::chrono_literals;

// A scripted agent: each job id answers with its list of statuses, one per poll; the last one
// repeats. "error:<text>" answers a failed call.
class FakeAgent {
public:
    explicit FakeAgent(std::map<std::string, std::vector<std::string>> script)
        : script_(std::move(script)) {}

    Result<proto::Job> poll(const std::string& id) {
        std::lock_guard lock(mu_);
        int n = polls_[id]++;
        const auto& steps = script_.at(id);
        const std::string& step = steps[std::min<size_t>(n, steps.size() - 1)];
        if (step.starts_with("error:"))
            return fail(step.substr(6));
        proto::Job job;
        job.id = id;
        job.status = step;
        if (step == proto::jobFailed)
            job.error = "kaputt";
        return job;
    }
    int polls(const std::string& id) {
        std::lock_guard lock(mu_);
        return polls_[id];
    }

private:
    std::mutex mu_;
    std::map<std::string, std::vector<std::string>> script_;
    std::map<std::string, int> polls_;
};

struct Outcome {
    std::mutex mu;
    std::vector<proto::Job> calls;
    void record(const proto::Job& job) {
        std::lock_guard lock(mu);
        calls.push_back(job);
    }
};

void waitIdle(const JobWatcher& watcher) {
    auto end = std::chrono::steady_clock::now() + 10s;
    while (watcher.active() > 0 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(2ms);
    ASSERT_EQ(watcher.active(), 0u);
}

struct WatchCase {
    std::string name;
    std::vector<std::string> statuses;
    int maxPolls;
    int expectedPolls;
    std::string finalStatus; // empty: the callback must not run
    std::string logged;      // expected on standard error, empty: nothing
};

class WatchJob : public testing::TestWithParam<WatchCase> {};

TEST_P(WatchJob, PollsUntilTheJobEnds) {
    const WatchCase& c = GetParam();
    FakeAgent agent({{"7-1", c.statuses}});
    Outcome outcome;
    testing::internal::CaptureStderr();
    {
        JobWatcher watcher(
            {5ms, c.maxPolls, [&](const std::string& id) { return agent.poll(id); }});
        watcher.watch("7-1", [&](const proto::Job& job) { outcome.record(job); });
        waitIdle(watcher);
    }
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(agent.polls("7-1"), c.expectedPolls);
    if (c.finalStatus.empty()) {
        EXPECT_TRUE(outcome.calls.empty());
    } else {
        ASSERT_EQ(outcome.calls.size(), 1u);
        EXPECT_EQ(outcome.calls[0].status, c.finalStatus);
        EXPECT_EQ(outcome.calls[0].id, "7-1");
    }
    if (c.logged.empty())
        EXPECT_EQ(err, "");
    else
        EXPECT_NE(err.find(c.logged + "\n"), std::string::npos) << err;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WatchJob,
    testing::Values(WatchCase{"done", {"running", "running", "done"}, 2400, 3, "done", ""},
                    WatchCase{"failed", {"failed"}, 2400, 1, "failed", ""},
                    WatchCase{"agentRestarted",
                              {"running", "error:Job nicht gefunden (Agent neu gestartet?)"},
                              2400,
                              2,
                              "",
                              "Job 7-1: Job nicht gefunden (Agent neu gestartet?)"},
                    // Still running at the last allowed poll: given up silently.
                    WatchCase{"givenUp", {"running"}, 6, 6, "", ""},
                    // Ending exactly at the last allowed poll still counts.
                    WatchCase{"doneAtLastPoll", {"running", "running", "done"}, 3, 3, "done", ""}),
    [](const auto& info) { return info.param.name; });

TEST(JobWatcher, WaitsOneIntervalBeforeEachPoll) {
    std::vector<std::chrono::steady_clock::time_point> at;
    std::mutex mu;
    auto poll = [&](const std::string& id) -> Result<proto::Job> {
        std::lock_guard lock(mu);
        at.push_back(std::chrono::steady_clock::now());
        proto::Job job;
        job.id = id;
        job.status = at.size() < 3 ? "running" : "done";
        return job;
    };
    auto start = std::chrono::steady_clock::now();
    JobWatcher watcher({60ms, 2400, poll});
    watcher.watch("1-1", [](const proto::Job&) {});
    waitIdle(watcher);
    ASSERT_EQ(at.size(), 3u);
    EXPECT_GE(at[0] - start, 60ms);
    EXPECT_GE(at[1] - at[0], 60ms);
    EXPECT_GE(at[2] - at[1], 60ms);
}

size_t threadCount() {
    size_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        (void)entry;
        ++n;
    }
    return n;
}

TEST(JobWatcher, ManyWatchesShareOneThread) {
    std::atomic<int> finished = 0;
    std::atomic<int> polls = 0;
    auto poll = [&](const std::string& id) -> Result<proto::Job> {
        proto::Job job;
        job.id = id;
        job.status = ++polls > 2000 ? "done" : "running";
        return job;
    };
    size_t before = threadCount();
    JobWatcher watcher({20ms, 2400, poll});
    for (int i = 0; i < 500; ++i)
        watcher.watch(std::to_string(i), [&](const proto::Job&) { ++finished; });
    EXPECT_EQ(watcher.active(), 500u);
    EXPECT_LE(threadCount(), before + 1);
    waitIdle(watcher);
    EXPECT_EQ(finished.load(), 500);
}

TEST(JobWatcher, DestructionDropsPendingWatches) {
    std::atomic<int> called = 0;
    {
        JobWatcher watcher({1h, 2400, [](const std::string&) -> Result<proto::Job> {
                                return fail("must not be polled");
                            }});
        watcher.watch("1-1", [&](const proto::Job&) { ++called; });
    }
    EXPECT_EQ(called.load(), 0);
}

TEST(JobWatcher, ByDefaultAsksTheAgent) {
    // No agent listens in an empty runtime directory: the first poll fails and is logged.
    const test_support::TempDir run("zorna-jobs");
    const test_support::ScopedEnv agentDir("PANEL_RUN", run.path.c_str());
    testing::internal::CaptureStderr();
    {
        JobWatcher watcher({10ms, 2400, {}});
        watcher.watch("5-2", [](const proto::Job&) { ADD_FAILURE() << "callback ran"; });
        waitIdle(watcher);
    }
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Job 5-2: Agent nicht erreichbar – läuft der Dienst zorna-agent?\n"),
              std::string::npos)
        << err;
}

} // namespace
} // namespace zorna::web

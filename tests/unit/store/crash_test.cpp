// A writer killed at any moment leaves store.json holding the state of a completed Update.
#include <csignal>
#include <random>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "store/store.hpp"
#include "test_support.hpp"

namespace zorna::store {
namespace {

// A document with the full activity log, some domains and sessions: big enough that a kill
// often lands in the middle of writing it, small enough to keep 200 rounds quick.
Data largeDocument() {
    Data d;
    d.schema = currentSchema;
    d.domains.emplace();
    for (int i = 0; i < 20; ++i)
        d.domains->push_back({.name = "site" + std::to_string(i) + ".example",
                              .php = "8.2",
                              .sysUser = "web_site" + std::to_string(i)});
    for (int i = 0; i < 50; ++i)
        d.sessions[std::string(60, 'a') + std::to_string(1000 + i)] = {
            .user = "anna", .expires = Time::now().addSeconds(3600)};
    for (size_t i = 0; i < activityLimit; ++i)
        logActivity(d, "anna", "Domain site" + std::to_string(i) + ".example angelegt");
    d.settings["n"] = "0";
    return d;
}

int64_t counterIn(const Data& d) {
    auto it = d.settings.find("n");
    return it == d.settings.end() ? -1 : std::stoll(it->second);
}

// Child side: count up in a loop, telling the parent after each Update that returned.
[[noreturn]] void writeForever(const std::string& dir, int reportFd) {
    auto opened = Store::open(dir);
    if (!opened)
        _exit(3);
    Store& store = **opened;
    int64_t n = store.view(counterIn);
    for (;;) {
        ++n;
        auto saved = store.update([&](Data& d) -> Result<> {
            d.settings["n"] = std::to_string(n);
            logActivity(d, "anna", "Zähler " + std::to_string(n));
            return {};
        });
        if (!saved)
            _exit(4);
        if (::write(reportFd, &n, sizeof n) != static_cast<ssize_t>(sizeof n))
            _exit(5);
    }
}

using CrashFixture = test::ScratchDir;

TEST_F(CrashFixture, KilledWriterLeavesTheLastOrTheInFlightUpdate) {
    ASSERT_TRUE(makeDirs(dir, 0700));
    ASSERT_TRUE(writeFileAtomic(file(), encode(largeDocument())));

    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> delayMicros(0, 4000);

    int64_t previous = 0;
    for (int round = 0; round < 200; ++round) {
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(fds[0]);
            writeForever(dir, fds[1]);
        }
        ::close(fds[1]);

        // Wait until the child is in its loop, then kill it at a random moment.
        int64_t reported = -1;
        ASSERT_EQ(::read(fds[0], &reported, sizeof reported), static_cast<ssize_t>(sizeof reported))
            << "round " << round << ": the writer did not start";
        ::usleep(static_cast<useconds_t>(delayMicros(random)));
        ::kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status)) << "round " << round << ": writer ended with " << status;
        int64_t value;
        while (::read(fds[0], &value, sizeof value) == static_cast<ssize_t>(sizeof value))
            reported = value;
        ::close(fds[0]);

        auto text = readFile(file());
        ASSERT_TRUE(text) << "round " << round;
        auto d = decode(*text);
        ASSERT_TRUE(d) << "round " << round << ": " << d.error().message();
        const int64_t n = counterIn(*d);
        // The last reported update, or the one whose rename happened just before the kill.
        EXPECT_GE(n, reported) << "round " << round;
        EXPECT_LE(n, reported + 1) << "round " << round;
        EXPECT_GE(n, previous) << "round " << round;
        ASSERT_EQ(d->activity->front().text, "Zähler " + std::to_string(n)) << "round " << round;
        previous = n;
    }
}

} // namespace
} // namespace zorna::store

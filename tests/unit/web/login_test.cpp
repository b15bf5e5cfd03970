#include "web/login.hpp"

#include <chrono>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "web/http/http.hpp"

namespace zorna::web {
namespace {

using namespace std::chrono_literals;

TEST(FormatDuration, RoundsToSecondsAndLeavesOutLeadingZeroUnits) {
    struct Case {
        std::chrono::nanoseconds in;
        const char* out;
    };
    const Case cases[] = {
        {0ns, "0s"},
        {45s, "45s"},
        {2min, "2m0s"},
        {1min + 59s, "1m59s"},
        {1h + 4min, "1h4m0s"},
        {1h + 3s, "1h0m3s"},
        {26h, "26h0m0s"},
        {119s + 499ms, "1m59s"}, // below the half: down
        {119s + 500ms, "2m0s"},  // the half: away from zero
        {1min + 59s + 999999999ns, "2m0s"},
        {400ms, "0s"},
        {-90s, "-1m30s"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(formatDuration(c.in), c.out) << c.in.count();
}

// A limiter on a clock the test moves by hand.
struct LimiterFixture : ::testing::Test {
    LoginLimiter::Clock::time_point now = LoginLimiter::Clock::time_point{} + 1000h;
    LoginLimiter limiter{[this] { return now; }};
    void writeError(const std::string& ip, int times) {
        for (int i = 0; i < times; ++i)
            limiter.failure(ip);
    }
};

TEST_F(LimiterFixture, FourFailuresAreFreeTheFifthLocksForTwoMinutes) {
    writeError("10.0.0.1", 4);
    EXPECT_EQ(limiter.blocked("10.0.0.1"), 0s);
    writeError("10.0.0.1", 1);
    EXPECT_EQ(limiter.blocked("10.0.0.1"), 2min);
    now += 119s;
    EXPECT_EQ(limiter.blocked("10.0.0.1"), 1s);
    now += 1s; // the lock ends exactly at `until`
    EXPECT_EQ(limiter.blocked("10.0.0.1"), 0s);
}

TEST_F(LimiterFixture, EachFailureAfterALockOutLocksTwoMinutesLonger) {
    writeError("10.0.0.1", 5);
    for (auto expected : {4min, 6min, 8min, 10min}) {
        now += limiter.blocked("10.0.0.1");
        writeError("10.0.0.1", 1);
        EXPECT_EQ(limiter.blocked("10.0.0.1"), expected);
    }
}

TEST_F(LimiterFixture, FailuresDoNotDecayAndResetForgetsOnlyThatAddress) {
    writeError("10.0.0.1", 4);
    writeError("10.0.0.2", 5);
    now += 24h;
    writeError("10.0.0.1", 1); // the fifth, a day later, still locks
    EXPECT_EQ(limiter.blocked("10.0.0.1"), 2min);

    limiter.reset("10.0.0.1");
    EXPECT_EQ(limiter.blocked("10.0.0.1"), 0s);
    writeError("10.0.0.1", 4);
    EXPECT_EQ(limiter.blocked("10.0.0.1"), 0s); // counting starts over

    writeError("10.0.0.2", 1); // its sixth
    EXPECT_EQ(limiter.blocked("10.0.0.2"), 4min);
    EXPECT_EQ(limiter.blocked("10.0.0.3"), 0s);
}

TEST_F(LimiterFixture, TheTokenPolicyLocksAQuarterHourAfterTwentyAndStartsOver) {
    LoginLimiter tokens{LoginLimiter::apiTokens, [this] { return now; }};
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < 19; ++i)
            tokens.failure("10.0.0.1");
        EXPECT_EQ(tokens.blocked("10.0.0.1"), 0s) << round;
        tokens.failure("10.0.0.1");
        EXPECT_EQ(tokens.blocked("10.0.0.1"), 15min) << round;
        now += 15min; // not longer the second time
    }
    EXPECT_EQ(tokens.blocked("10.0.0.1"), 0s);
    // A try dropped unchecked does not end a lock-out that restarted the count.
    std::optional<LoginLimiter::Attempt> held;
    held.emplace(*tokens.reserve("10.0.0.2"));
    for (int i = 0; i < 20; ++i)
        tokens.failure("10.0.0.2");
    held.reset();
    now += 1min;
    EXPECT_EQ(tokens.blocked("10.0.0.2"), 14min);
}

TEST_F(LimiterFixture, AttemptsSideBySideCountAsIfOneAfterAnother) {
    const std::string ip = "10.0.0.1";
    std::vector<LoginLimiter::Attempt> running;
    for (int i = 0; i < 5; ++i) {
        auto attempt = limiter.reserve(ip);
        ASSERT_TRUE(attempt) << i;
        running.push_back(std::move(*attempt));
    }
    // Should the five all fail, the fifth locks for two minutes: the sixth is refused with
    // that time, and refusing it counts nothing.
    for (int i = 0; i < 3; ++i) {
        auto sixth = limiter.reserve(ip);
        ASSERT_FALSE(sixth);
        EXPECT_EQ(sixth.error(), 2min);
    }
    EXPECT_EQ(limiter.blocked(ip), 0s); // nothing has failed yet
    for (auto& attempt : running)
        attempt.failed();
    EXPECT_EQ(limiter.blocked(ip), 2min);
    ASSERT_FALSE(limiter.reserve(ip));

    now += 2min;
    auto next = limiter.reserve(ip);
    ASSERT_TRUE(next);
    auto beside = limiter.reserve(ip);
    ASSERT_FALSE(beside);
    EXPECT_EQ(beside.error(), 4min);
    next->failed();
    EXPECT_EQ(limiter.blocked(ip), 4min);
}

TEST_F(LimiterFixture, AttemptsWithoutOutcomeCountNothing) {
    const std::string ip = "10.0.0.1";
    writeError(ip, 3);
    for (int round = 0; round < 3; ++round) {
        auto a = limiter.reserve(ip), b = limiter.reserve(ip);
        ASSERT_TRUE(a && b) << round;
        // a moved-from attempt settles nothing; the moved-to one drops at the end of scope
        LoginLimiter::Attempt moved(std::move(*a));
    }
    writeError(ip, 1);
    EXPECT_EQ(limiter.blocked(ip), 0s); // the fourth failure
    writeError(ip, 1);
    EXPECT_EQ(limiter.blocked(ip), 2min);
}

TEST_F(LimiterFixture, ASuccessClearsTheCountWhileOthersAreStillChecked) {
    const std::string ip = "10.0.0.1";
    writeError(ip, 3);
    auto good = limiter.reserve(ip), bad = limiter.reserve(ip);
    ASSERT_TRUE(good && bad);
    good->succeeded();
    bad->failed(); // settles after the reset: counted afresh
    writeError(ip, 3);
    EXPECT_EQ(limiter.blocked(ip), 0s);
    writeError(ip, 1);
    EXPECT_EQ(limiter.blocked(ip), 2min);

    // reset while an attempt runs keeps its place; its failure is the first again
    writeError("10.0.0.2", 4);
    auto pending = limiter.reserve("10.0.0.2");
    ASSERT_TRUE(pending);
    limiter.reset("10.0.0.2");
    pending->failed();
    writeError("10.0.0.2", 3);
    EXPECT_EQ(limiter.blocked("10.0.0.2"), 0s);
}

TEST(LimiterKey, IPv6ByItsSlash64) {
    struct Case {
        const char *ip, *key;
    };
    const Case cases[] = {
        {"192.0.2.7", "192.0.2.7"},
        {"::ffff:192.0.2.7", "192.0.2.7"},
        {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
        {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
        {"2001:DB8:1:2::ffff", "2001:db8:1:2::/64"},
        {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
        {"::1", "::/64"},
        {"fe80::1:2", "fe80::/64"},
        {"not an address", "not an address"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(limiterKey(c.ip), c.key) << c.ip;
}

TEST(DerivationGate, AdmitsSlotsQueuesInOrderAndRefusesBeyondTheQueue) {
    DerivationGate gate(1, 2);
    auto first = gate.enter();
    ASSERT_TRUE(first);

    std::mutex mu;
    std::vector<int> order;
    auto waiter = [&](int id) {
        return std::thread([&, id] {
            auto pass = gate.enter();
            ASSERT_TRUE(pass);
            std::lock_guard lock(mu);
            order.push_back(id);
        });
    };
    auto waitFor = [&](size_t n) {
        while (gate.waiting() != n)
            std::this_thread::yield();
    };
    std::thread a = waiter(1);
    waitFor(1);
    std::thread b = waiter(2);
    waitFor(2);
    EXPECT_FALSE(gate.enter()); // the queue is full
    {
        std::lock_guard lock(mu);
        EXPECT_TRUE(order.empty());
    }
    first.reset();
    a.join();
    b.join();
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    EXPECT_EQ(gate.waiting(), 0u);

    // All slots free again: several passes at once up to the slot count.
    DerivationGate two(2, 0);
    auto p = two.enter(), q = two.enter();
    EXPECT_TRUE(p && q);
    EXPECT_FALSE(two.enter());
    q.reset();
    EXPECT_TRUE(two.enter());
}

} // namespace
} // namespace zorna::web

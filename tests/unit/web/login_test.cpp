#include "web/login.hpp"

#include <chrono>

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
    void fail(const std::string& ip, int times) {
        for (int i = 0; i < times; ++i)
            limiter.failure(ip);
    }
};

TEST_F(LimiterFixture, FourFailuresAreFreeTheFifthLocksForTwoMinutes) {
    fail("10.0.0.1", 4);
    EXPECT_EQ(limiter.blocked("10.0.0.1"), 0s);
    fail("10.0.0.1", 1);
    EXPECT_EQ(limiter.blocked("10.0.0.1"), 2min);
    now += 119s;
    EXPECT_EQ(limiter.blocked("10.0.0.1"), 1s);
    now += 1s; // the lock ends exactly at `until`
    EXPECT_EQ(limiter.blocked("10.0.0.1"), 0s);
}

TEST_F(LimiterFixture, EachFailureAfterALockOutLocksTwoMinutesLonger) {
    fail("10.0.0.1", 5);
    for (auto expected : {4min, 6min, 8min, 10min}) {
        now += limiter.blocked("10.0.0.1");
        fail("10.0.0.1", 1);
        EXPECT_EQ(limiter.blocked("10.0.0.1"), expected);
    }
}

TEST_F(LimiterFixture, FailuresDoNotDecayAndResetForgetsOnlyThatAddress) {
    fail("10.0.0.1", 4);
    fail("10.0.0.2", 5);
    now += 24h;
    fail("10.0.0.1", 1); // the fifth, a day later, still locks
    EXPECT_EQ(limiter.blocked("10.0.0.1"), 2min);

    limiter.reset("10.0.0.1");
    EXPECT_EQ(limiter.blocked("10.0.0.1"), 0s);
    fail("10.0.0.1", 4);
    EXPECT_EQ(limiter.blocked("10.0.0.1"), 0s); // counting starts over

    fail("10.0.0.2", 1); // its sixth
    EXPECT_EQ(limiter.blocked("10.0.0.2"), 4min);
    EXPECT_EQ(limiter.blocked("10.0.0.3"), 0s);
}

TEST(ClientIP, HostPartOfThePeer) {
    struct Case {
        const char *peer, *ip;
    };
    const Case cases[] = {
        {"127.0.0.1", "127.0.0.1"}, {"192.0.2.7:51234", "192.0.2.7"},     {"::1", "::1"},
        {"fe80::1:2", "fe80::1:2"}, {"[2001:db8::5]:443", "2001:db8::5"}, {"[::1]", "::1"},
    };
    for (const Case& c : cases) {
        http::Request req;
        req.peerAddress = c.peer;
        EXPECT_EQ(clientIP(req), c.ip) << c.peer;
    }
}

TEST(ClientIP, IgnoresForwardingHeaders) {
    http::Request req;
    req.peerAddress = "192.0.2.9";
    req.headers = {{"X-Forwarded-For", "10.1.1.1"}, {"X-Real-IP", "10.1.1.2"}};
    EXPECT_EQ(clientIP(req), "192.0.2.9");
}

TEST(Tokens, NewTokensAreDistinctHexAndStoredOnlyAsTheirHash) {
    auto a = newToken(), b = newToken();
    ASSERT_TRUE(a && b);
    EXPECT_NE(*a, *b);
    for (const std::string& t : {*a, *b}) {
        EXPECT_EQ(t.size(), 64u);
        EXPECT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos) << t;
    }
    // SHA-256 of "abc".
    EXPECT_EQ(sessionKey("abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_NE(sessionKey(*a), *a);
}

TEST(Cookies, AttributesInTheirOrder) {
    EXPECT_EQ(sessionCookie("t0k"),
              "zorna_session=t0k; Path=/; Max-Age=43200; HttpOnly; Secure; SameSite=Strict");
    EXPECT_EQ(clearingCookie(), "zorna_session=; Path=/; Max-Age=0; HttpOnly; Secure");
}

TEST(RequiredHeader, NameInAnyCaseValueExactly) {
    struct Case {
        std::vector<http::Header> headers;
        bool ok;
    };
    const Case cases[] = {
        {{{"X-Requested-With", "panel"}}, true},
        {{{"x-requested-with", "panel"}}, true},
        {{{"X-REQUESTED-WITH", "panel"}}, true},
        {{{"X-Requested-With", "Panel"}}, false},
        {{{"X-Requested-With", "panel "}}, false},
        {{{"X-Requested-With", ""}}, false},
        {{}, false},
    };
    for (const Case& c : cases) {
        http::Request req;
        req.headers = c.headers;
        EXPECT_EQ(hasRequiredHeader(req), c.ok)
            << (c.headers.empty() ? "none" : c.headers[0].name + ": " + c.headers[0].value);
    }
}

} // namespace
} // namespace zorna::web

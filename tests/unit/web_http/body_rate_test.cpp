// The least pace of a request body on an injected clock, with the real window and rate.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "web/http/body_rate.hpp"

namespace zorna::http::test {
namespace {

using namespace std::chrono_literals;
using detail::BodyPace;
using detail::BodyRate;
using Clock = std::chrono::steady_clock;

TEST(BodyPace, TenSecondsAndOneKibPerSecondUnlessATestSaysOtherwise) {
    EXPECT_EQ(BodyPace{}, (BodyPace{10s, 1024}));
    // The variable changes what bodyPace() returns, so the default can be expected only when it is
    // not set.
    if (!std::getenv("ZORNA_TEST_BODY_PACE")) {
        EXPECT_EQ(detail::bodyPace(), BodyPace{});
    }
    // The text is the window in milliseconds, a colon and the bytes per second. A missing, zero or
    // negative part or trailing text gives the whole default, not a half-parsed mix.
    struct Case {
        const char* text;
        BodyPace want;
    } cases[] = {
        {"2000:512", {2s, 512}},
        {"1500:1", {1500ms, 1}},
        {nullptr, {}},
        {"", {}},
        {"2000", {}},
        {"2000:", {}},
        {":512", {}},
        {"0:512", {}},
        {"2000:0", {}},
        {"-5:512", {}},
        {"2000:512x", {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(detail::parseBodyPace(c.text), c.want) << (c.text ? c.text : "null");
}

// Feeds `piece` bytes every `every` of waiting, from t0 on, and says when the body was found
// too slow (checked every 100 ms, as often as a sweep could), or nullopt within `limit`.
std::optional<Clock::duration> cutAfter(size_t first, size_t piece, Clock::duration every,
                                        Clock::duration limit) {
    BodyRate rate(BodyPace{});
    Clock::time_point t0{};
    rate.waiting(true, t0);
    rate.arrived(first, t0);
    Clock::duration nextPiece = every;
    for (Clock::duration t = 100ms; t <= limit; t += 100ms) {
        // Pieces due by now are handed over with their own arrival time before the check, so one
        // arriving at the very moment of a check still counts.
        while (piece > 0 && nextPiece <= t) {
            rate.arrived(piece, t0 + nextPiece);
            nextPiece += every;
        }
        if (rate.tooSlow(t0 + t))
            return t;
    }
    return std::nullopt;
}

// A window needs 10 × 1024 = 10240 bytes. At 1000 B/s only about 10000 arrive, so the body is cut,
// while 100 bytes every 97656 µs come to just over 1024 B/s and pass. A large burst buys no extra
// time: once it has left the window, just after ten seconds, its bytes no longer help.
TEST(BodyRate, EndsABodySlowerThanOneKibPerSecondOverTenSeconds) {
    struct Case {
        const char* what;
        size_t first, piece;
        Clock::duration every;
        std::optional<Clock::duration> earliest, latest; // nullopt: never cut within a minute
    } cases[] = {
        {"a few bytes, then one every 20 s", 20, 1, 20s, 10s, 10s},
        {"nothing at all", 0, 0, 1s, 10s, 10s},
        {"exactly 1 KiB/s in one piece a second", 0, 1024, 1s, std::nullopt, std::nullopt},
        {"1 KiB/s in 100-byte pieces", 100, 100, 97656us, std::nullopt, std::nullopt},
        {"10 KiB bursts every 10 s", 10 << 10, 10 << 10, 10s, std::nullopt, std::nullopt},
        {"20 KiB bursts every 15 s: a gap longer than the window", 20 << 10, 20 << 10, 15s, 10200ms,
         10300ms},
        {"1000 B/s", 0, 1000, 1s, 10s, 11s},
        {"10 KiB at once, then nothing", 10 << 10, 0, 1s, 10200ms, 10300ms},
        {"100 KiB at once, then 1 byte a second", 100 << 10, 1, 1s, 10200ms, 10300ms},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::optional<Clock::duration> cut = cutAfter(c.first, c.piece, c.every, 60s);
        if (!c.earliest) {
            // The message is evaluated only if the check fails, so an empty cut is not
            // dereferenced.
            EXPECT_FALSE(cut) << "cut after " << cut->count() / 1000000 << " ms";
            continue;
        }
        ASSERT_TRUE(cut);
        EXPECT_GE(*cut, *c.earliest);
        EXPECT_LE(*cut, *c.latest);
    }
}

TEST(BodyRate, OnlyWaitingTimeCounts) {
    BodyRate rate(BodyPace{});
    Clock::time_point t{};
    EXPECT_EQ(rate.nextCheck(t), Clock::time_point::max()) << "not waiting, nothing to check";
    rate.waiting(true, t);
    EXPECT_EQ(rate.nextCheck(t), t + 10s);
    t += 6s;
    rate.waiting(false, t); // the server holds the body back (queued handler, full pipe)
    EXPECT_EQ(rate.nextCheck(t), Clock::time_point::max());
    t += 1h;
    EXPECT_FALSE(rate.tooSlow(t));
    rate.waiting(true, t);
    // Six seconds of waiting were used before the pause and the hour does not count, so four are
    // left. The next two steps bring the waiting to 9.9 s and then 10.1 s.
    EXPECT_EQ(rate.nextCheck(t), t + 4s);
    t += 3900ms;
    EXPECT_FALSE(rate.tooSlow(t));
    t += 200ms;
    EXPECT_TRUE(rate.tooSlow(t)) << "ten seconds of waiting without a byte";

    // Without the reset the body would still be too slow here; with it, nine more seconds without
    // a byte are allowed.
    rate.reset();
    rate.waiting(true, t);
    t += 9s;
    EXPECT_FALSE(rate.tooSlow(t)) << "a new body starts a new window";
    EXPECT_EQ(rate.nextCheck(t), t + 1s);
    t += 1s;
    EXPECT_TRUE(rate.tooSlow(t));
    // A hundredth of the 10 s window is 100 ms.
    EXPECT_EQ(rate.nextCheck(t), t + 100ms) << "after the window, checked every hundredth";
}

} // namespace
} // namespace zorna::http::test

/*
 * Checks RFC 3339 formatting and parsing under several time zones. WithTimeZone sets TZ for one
 * case; the time is formatted, compared with the expected text and parsed back to the same
 * instant. A second test lists texts the parser must refuse.
 */
#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

#include "../scoped_env.hpp"
#include "core/time.hpp"

namespace zorna {
namespace {

// TZ for one scope; the C library reads it again on entry and, once it is restored, on exit.
class WithTimeZone {
public:
    explicit WithTimeZone(const char* tz) : tz_("TZ", tz) { tzset(); }

private:
    // Members are destroyed in reverse order of declaration, so tz_ has already put the old TZ
    // back when this destructor calls tzset. Swapping the two would leave the C library with the
    // case's zone.
    struct Reread {
        ~Reread() { tzset(); }
    } reread_; // destroyed after tz_
    test_support::ScopedEnv tz_;
};

TEST(Rfc3339, FormatsWithLocalOffsetAndTrimmedFraction) {
    // POSIX zone strings count westwards, so CET-1 is one hour ahead of UTC: 12:00Z becomes
    // 13:00+01:00. A fraction of 120000000 ns loses its trailing zeros and reads .12.
    struct Case {
        const char* tz;
        Time t;
        const char* text;
    } cases[] = {
        {"UTC0", Time::fromUnix(0), "1970-01-01T00:00:00Z"},
        {"UTC0", Time::fromUnix(1797768000, 120000000), "2026-12-20T12:00:00.12Z"},
        {"UTC0", Time::fromUnix(1797768000, 1), "2026-12-20T12:00:00.000000001Z"},
        {"CET-1CEST,M3.5.0,M10.5.0/3", Time::fromUnix(1797768000), "2026-12-20T13:00:00+01:00"},
        {"CET-1CEST,M3.5.0,M10.5.0/3", Time::fromUnix(1782907200), "2026-07-01T14:00:00+02:00"},
        {"<-0330>3:30", Time::fromUnix(0), "1969-12-31T20:30:00-03:30"},
        {"CET-1", Time{}, "0001-01-01T00:00:00Z"},
        {"UTC0", Time::fromUnix(951782400), "2000-02-29T00:00:00Z"},
    };
    for (const Case& c : cases) {
        WithTimeZone zone(c.tz);
        EXPECT_EQ(formatRFC3339(c.t), c.text) << c.tz;
        auto back = parseRFC3339(c.text);
        ASSERT_TRUE(back) << c.text;
        EXPECT_EQ(*back, c.t) << c.text;
    }
}

TEST(Rfc3339, RejectsMalformedTexts) {
    // 1900 was no leap year, being divisible by 100 but not by 400, while 2000 was. The long
    // fraction has ten digits, one more than nanoseconds can hold.
    const char* bad[] = {"",
                         "2026-12-20",
                         "2026-12-20T12:00:00",
                         "2026-13-01T00:00:00Z",
                         "2026-12-20T12:00:00.Z",
                         "2026-12-20T12:00:00.1234567891Z",
                         "2026-12-20T12:00:00+0100",
                         "2026-12-20T12:00:00Zjunk",
                         "2026-02-29T00:00:00Z",
                         "1900-02-29T00:00:00Z",
                         "2026-04-31T00:00:00Z"};
    for (const char* text : bad)
        EXPECT_FALSE(parseRFC3339(text)) << text;
}

} // namespace
} // namespace zorna

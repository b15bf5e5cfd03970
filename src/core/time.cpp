/*
 * Converts between Unix seconds and RFC 3339 text with integer arithmetic on the Gregorian
 * calendar. Formatting adds the offset to the seconds and then splits them into date and time
 * fields; parsing checks the fields, turns them into seconds and subtracts the offset. The C
 * library supplies just the current time and the local offset.
 */
#include "core/time.hpp"

#include <charconv>
#include <ctime>

namespace zorna {
namespace {

// Days since 1970-01-01 for a proleptic Gregorian date (H. Hinnant's algorithm).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
    // Years are counted from March here, so that the leap day comes last; January and February
    // belong to the year before. 1970-01-01 becomes year 1969, day 306.
    y -= m <= 2;
    // Division truncates toward zero; the -399 makes it round down for negative years, which keeps
    // yoe in 0 to 399.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

struct Civil {
    int64_t year;
    unsigned month, day, hour, minute, second;
};

Civil civilFromSeconds(int64_t s) {
    // Rounds down as well, so rem stays in 0 to 86399: -1 gives day -1 and rem 86399, which is
    // 1969-12-31 at 23:59:59.
    int64_t days = s >= 0 ? s / 86400 : -((-s + 86399) / 86400);
    int64_t rem = s - days * 86400;
    days += 719468;
    const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(days - era * 146097);
    // Takes the leap days out before dividing by 365. The last term matters on the final day of
    // the 400 years: 146096 gives 145999 / 365 = 399, where 146000 would give 400.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    const int64_t y = static_cast<int64_t>(yoe) + era * 400 + (m <= 2);
    return {y,
            m,
            d,
            static_cast<unsigned>(rem / 3600),
            static_cast<unsigned>(rem % 3600 / 60),
            static_cast<unsigned>(rem % 60)};
}

// Writes n decimal digits of v, zero-padded, at p; returns the end.
char* putDigits(char* p, int64_t v, int n) {
    for (int i = n - 1; i >= 0; --i) {
        p[i] = static_cast<char>('0' + v % 10);
        v /= 10;
    }
    return p + n;
}

// Hot in the store's encoding: digits are written by hand rather than through a formatter.
std::string format(const Time& t, int offsetSeconds) {
    Civil c = civilFromSeconds(t.seconds + offsetSeconds);
    char buf[48];
    char* p = buf;
    p = putDigits(p, c.year, 4);
    *p++ = '-';
    p = putDigits(p, c.month, 2);
    *p++ = '-';
    p = putDigits(p, c.day, 2);
    *p++ = 'T';
    p = putDigits(p, c.hour, 2);
    *p++ = ':';
    p = putDigits(p, c.minute, 2);
    *p++ = ':';
    p = putDigits(p, c.second, 2);
    if (t.nanos != 0) {
        *p++ = '.';
        char* frac = p;
        p = putDigits(p, t.nanos, 9);
        // 120000000 nanoseconds end up as ".12"; since nanos is not zero, at least one digit
        // remains.
        while (p > frac && p[-1] == '0')
            --p;
    }
    if (offsetSeconds == 0) {
        *p++ = 'Z';
    } else {
        int off = offsetSeconds < 0 ? -offsetSeconds : offsetSeconds;
        *p++ = offsetSeconds < 0 ? '-' : '+';
        p = putDigits(p, off / 3600, 2);
        *p++ = ':';
        p = putDigits(p, off % 3600 / 60, 2);
    }
    return std::string(buf, p);
}

// `month` has to be 1 to 12, because it indexes the table.
unsigned daysInMonth(unsigned year, unsigned month) {
    static constexpr unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
    return month == 2 && leap ? 29 : days[month - 1];
}

bool digits(std::string_view s, size_t pos, size_t n, unsigned& out) {
    if (pos + n > s.size())
        return false;
    out = 0;
    for (size_t i = pos; i < pos + n; ++i) {
        if (s[i] < '0' || s[i] > '9')
            return false;
        out = out * 10 + static_cast<unsigned>(s[i] - '0');
    }
    return true;
}

} // namespace

Time Time::now() {
    timespec ts{};
    (void)clock_gettime(CLOCK_REALTIME, &ts);
    return Time{ts.tv_sec, static_cast<int32_t>(ts.tv_nsec)};
}

std::string formatRFC3339(const Time& t) {
    // Answered before the local offset is applied, which west of UTC would move the zero time into
    // year 0.
    if (t.isZero())
        return "0001-01-01T00:00:00Z";
    std::time_t secs = static_cast<std::time_t>(t.seconds);
    std::tm local{};
    if (!localtime_r(&secs, &local))
        return format(t, 0);
    return format(t, static_cast<int>(local.tm_gmtoff));
}

std::string formatRFC3339UTC(const Time& t) {
    return format(t, 0);
}

Result<Time> parseRFC3339(std::string_view s) {
    auto bad = [&] { return failf("ungültige Zeitangabe: {}", s); };
    unsigned year, month, day, hour, minute, second;
    // The order matters: the length test stands ahead of s[4]. Its 20 characters, 19 for date and
    // time and one for the zone, cover all the positions read here.
    if (!digits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, month) ||
        s[7] != '-' || !digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't') ||
        !digits(s, 11, 2, hour) || s[13] != ':' || !digits(s, 14, 2, minute) || s[16] != ':' ||
        !digits(s, 17, 2, second))
        return bad();
    // The month is checked first, so daysInMonth gets a valid one.
    if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month) || hour > 23 ||
        minute > 59 || second > 59)
        return bad();
    size_t pos = 19;
    int32_t nanos = 0;
    if (pos < s.size() && s[pos] == '.') {
        size_t start = ++pos;
        int32_t scale = 100'000'000;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
            // ".5" adds 500000000 and a ninth digit adds single nanoseconds; a tenth is refused,
            // not rounded.
            if (pos - start >= 9)
                return bad();
            nanos += (s[pos] - '0') * scale;
            scale /= 10;
            ++pos;
        }
        if (pos == start)
            return bad();
    }
    int offset = 0;
    if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
        ++pos;
    } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
        unsigned oh, om;
        if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
            !digits(s, pos + 4, 2, om) || oh > 23 || om > 59)
            return bad();
        // The sign applies to hours and minutes together: "-03:30" gives -12600.
        offset = static_cast<int>(oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
        pos += 6;
    } else {
        return bad();
    }
    if (pos != s.size())
        return bad();
    // Local time less its offset is UTC: 1970-01-01T01:00:00+01:00 gives 3600 - 3600 = 0.
    int64_t secs = daysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
    return Time{secs - offset, nanos};
}

} // namespace zorna

#pragma once
// Wall-clock instants as the stored files and the API write them: RFC 3339 with the local offset.
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace zorna {

// An instant with nanosecond precision, from year 1 on. The default value is the zero time,
// 0001-01-01T00:00:00Z, which stands for "never".
struct Time {
    static constexpr int64_t zeroSeconds = -62135596800; // 0001-01-01T00:00:00Z in Unix seconds

    int64_t seconds = zeroSeconds; // since 1970-01-01T00:00:00Z
    int32_t nanos = 0;             // 0 ..< 1e9

    static Time now();
    static Time fromUnix(int64_t seconds, int32_t nanos = 0) { return Time{seconds, nanos}; }

    bool isZero() const { return seconds == zeroSeconds && nanos == 0; }
    Time addSeconds(int64_t s) const { return Time{seconds + s, nanos}; }
    // Nanoseconds from `earlier` to this instant (saturating is not needed for realistic spans).
    int64_t nanosSince(const Time& earlier) const {
        return (seconds - earlier.seconds) * 1'000'000'000 + (nanos - earlier.nanos);
    }

    auto operator<=>(const Time&) const = default;
};

// "2026-12-20T05:18:03.123456789+01:00"; "Z" when the local offset is zero;
// the zero time is always "0001-01-01T00:00:00Z".
std::string formatRFC3339(const Time& t);
// Same, in UTC with "Z".
std::string formatRFC3339UTC(const Time& t);
// Accepts any RFC 3339 date-time: "T" or "t", "Z" or an offset, up to nine fractional digits.
Result<Time> parseRFC3339(std::string_view text);

} // namespace zorna

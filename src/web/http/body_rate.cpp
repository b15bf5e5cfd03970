/*
 * Judges whether a request body arrives fast enough, on a clock that runs only while waiting is
 * switched on. Arrivals are summed into slices of a hundredth of the window, and tooSlow compares
 * the sum of the recent slices with what the rate demands.
 */
#include "web/http/body_rate.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>

namespace zorna::http::detail {

// Both numbers must be above zero with nothing after the second: "500:2048" gives 500 ms and 2048
// bytes per second, "500:2048x" the defaults.
BodyPace parseBodyPace(const char* text) {
    BodyPace pace;
    if (!text)
        return pace;
    const char* end = text + std::strlen(text);
    long long ms = 0;
    size_t rate = 0;
    auto [colon, e1] = std::from_chars(text, end, ms);
    if (e1 != std::errc() || colon == end || *colon != ':' || ms <= 0)
        return pace;
    auto [last, e2] = std::from_chars(colon + 1, end, rate);
    if (e2 != std::errc() || last != end || rate == 0)
        return pace;
    return {std::chrono::milliseconds(ms), rate};
}

BodyPace bodyPace() {
#ifdef ZORNA_TEST_BUILD
    static const BodyPace pace = parseBodyPace(std::getenv("ZORNA_TEST_BODY_PACE"));
    return pace;
#else
    return {};
#endif
}

void BodyRate::reset() {
    waitedBefore_ = {};
    waiting_ = false;
    slices_.clear();
}

BodyRate::Clock::duration BodyRate::slice() const {
    return std::max<Clock::duration>(pace_.window / 100, std::chrono::microseconds(1));
}

BodyRate::Clock::duration BodyRate::waited(Clock::time_point now) const {
    return waitedBefore_ + (waiting_ ? now - since_ : Clock::duration{});
}

// A repeated call with the same state must not move since_, or the wait already running would be
// lost.
void BodyRate::waiting(bool on, Clock::time_point now) {
    if (on == waiting_)
        return;
    if (!on)
        waitedBefore_ += now - since_;
    since_ = now;
    waiting_ = on;
}

void BodyRate::dropBefore(long long index) {
    auto keep = std::find_if(slices_.begin(), slices_.end(),
                             [&](const Slice& s) { return s.index >= index; });
    slices_.erase(slices_.begin(), keep);
}

void BodyRate::arrived(size_t bytes, Clock::time_point now) {
    if (bytes == 0)
        return;
    long long index = waited(now) / slice();
    if (!slices_.empty() && slices_.back().index == index)
        slices_.back().bytes += bytes;
    else
        slices_.push_back({index, bytes});
    // Bounds the list to 101 slices, however long the body runs.
    dropBefore(index - 100);
}

// With a 10 s window and 12.34 s waited, 2.34 s / 100 ms - 1 = 22 is the lowest slice that can
// count; at 1024 bytes per second the sum must reach 10240.
bool BodyRate::tooSlow(Clock::time_point now) {
    Clock::duration w = waited(now);
    if (w < pace_.window)
        return false;
    // The slice in which the window begins counts whole, and the one before it: bytes come in
    // pieces, and a body that keeps the pace exactly must not fall short by the last piece.
    dropBefore((w - pace_.window) / slice() - 1);
    size_t got = 0;
    for (const Slice& s : slices_)
        got += s.bytes;
    double seconds = std::chrono::duration<double>(pace_.window).count();
    return static_cast<double>(got) < seconds * static_cast<double>(pace_.bytesPerSecond);
}

// After 4 s of a 10 s window the check is due in 6 s, later one slice ahead.
BodyRate::Clock::time_point BodyRate::nextCheck(Clock::time_point now) const {
    if (!waiting_)
        return Clock::time_point::max();
    Clock::duration w = waited(now);
    if (w < pace_.window)
        return now + (pace_.window - w);
    return now + slice();
}

} // namespace zorna::http::detail

#pragma once
// The least pace at which a request body must arrive. Only time in which the server waits for
// body bytes counts: while it holds the body back itself (a handler still queued, a full pipe, a
// shut window, the client's buffer budget spent) the clock stands.
#include <chrono>
#include <cstddef>
#include <vector>

namespace zorna::http::detail {

struct BodyPace {
    std::chrono::steady_clock::duration window = std::chrono::seconds(10);
    size_t bytesPerSecond = 1024;
    bool operator==(const BodyPace&) const = default;
};

// The pace in force: the constants above. A build with tests takes ZORNA_TEST_BODY_PACE
// ("<window in ms>:<bytes per second>") instead, so that a black-box attack runs in seconds.
BodyPace bodyPace();
// The text of ZORNA_TEST_BODY_PACE read; the constants for anything malformed.
BodyPace parseBodyPace(const char* text);

// One body's arrival, measured in waiting time: once a whole window has been waited, the bytes
// of the last window (and up to two hundredths of it more, in the body's favour) must reach
// the window times the rate.
class BodyRate {
public:
    using Clock = std::chrono::steady_clock;

    explicit BodyRate(BodyPace pace = bodyPace()) : pace_(pace) {}
    void reset();
    // The server waits for the body's bytes from `now` on, or stops waiting.
    void waiting(bool on, Clock::time_point now);
    void arrived(size_t bytes, Clock::time_point now);
    bool tooSlow(Clock::time_point now);
    // When tooSlow may first hold; never while the server is not waiting.
    Clock::time_point nextCheck(Clock::time_point now) const;

private:
    Clock::duration waited(Clock::time_point now) const;
    Clock::duration slice() const;
    void dropBefore(long long slice);

    struct Slice {
        long long index; // waited time / slice()
        size_t bytes;
    };
    BodyPace pace_;
    Clock::duration waitedBefore_{};
    Clock::time_point since_{}; // start of the current wait
    bool waiting_ = false;
    std::vector<Slice> slices_; // oldest first, at most one a slice of the last window
};

} // namespace zorna::http::detail

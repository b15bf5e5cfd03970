#pragma once
// The framing both ends of the agent socket share: one line each way, read and written against
// a deadline, with a bound on the line read.
#include <chrono>
#include <memory>
#include <string_view>

#include "core/error.hpp"

namespace zorna::proto {

using Clock = std::chrono::steady_clock;

enum class LineStatus { ok, closed, tooLong };

// Reads a line straight into one buffer with room for the longest line and its line feed;
// whatever follows the line feed is never looked at. For blocking and non-blocking sockets.
class LineReader {
public:
    explicit LineReader(size_t maxBytes) : capacity_(maxBytes + 1) {}
    // closed: the peer closed, the deadline passed or reading failed before a line feed;
    // tooLong: no line feed within maxBytes + 1 bytes.
    LineStatus read(int fd, Clock::time_point deadline);
    std::string_view line() const { return {buf_.get(), size_}; }
    // Frees the buffer (a handler may take long after its request is in).
    void release();

private:
    size_t capacity_;
    std::unique_ptr<char[]> buf_;
    size_t size_ = 0;
};

// Sends all of `data` unless the deadline passes first ("write: Zeitlimit überschritten", also
// when it has passed before the first byte) or the peer is gone (the errno text).
Result<> sendAll(int fd, std::string_view data, Clock::time_point deadline);

} // namespace zorna::proto

#pragma once
// The agent's framing of a request: internal to the server, declared here for the fuzz targets.
#include <cerrno>
#include <chrono>
#include <memory>
#include <string_view>

#include <poll.h>
#include <sys/socket.h>

#include "core/file.hpp"
#include "proto/protocol.hpp"

namespace zorna::agent::detail {

enum class LineStatus { ok, closed, tooLong };

// The request line is read straight into one buffer with room for the longest line and its line
// feed; whatever follows the line feed is never looked at.
class LineReader {
public:
    LineStatus read(int fd, std::chrono::steady_clock::time_point deadline) {
        // Only the pages a request actually fills get mapped; nothing is zeroed up front.
        buf_ = std::make_unique_for_overwrite<char[]>(capacity);
        for (;;) {
            if (size_ == capacity)
                return LineStatus::tooLong;
            if (!waitFd(fd, POLLIN, deadline))
                return LineStatus::closed;
            ssize_t n = ::recv(fd, buf_.get() + size_, capacity - size_, 0);
            if (n < 0 && (errno == EINTR || errno == EAGAIN))
                continue;
            if (n <= 0)
                return LineStatus::closed;
            std::string_view piece(buf_.get() + size_, static_cast<size_t>(n));
            size_t lf = piece.find('\n');
            if (lf != std::string_view::npos) {
                size_ += lf;
                return LineStatus::ok;
            }
            size_ += static_cast<size_t>(n);
        }
    }
    std::string_view line() const { return {buf_.get(), size_}; }
    void release() {
        buf_.reset();
        size_ = 0;
    }

private:
    static constexpr size_t capacity = proto::maxRequestLineBytes + 1;
    std::unique_ptr<char[]> buf_;
    size_t size_ = 0;
};

} // namespace zorna::agent::detail

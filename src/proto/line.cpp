/*
 * Moves single lines over a socket, with one deadline for the whole transfer and not for each
 * system call. Both directions loop over partial transfers and go back to waiting when the socket
 * is not ready. The reader keeps the line in its own buffer, so a view from line() ends with
 * release() or the next read.
 */
#include "proto/line.hpp"

#include <cerrno>
#include <poll.h>
#include <sys/socket.h>

#include "core/file.hpp"

namespace zorna::proto {

LineStatus LineReader::read(int fd, Clock::time_point deadline) {
    // Only the pages a line actually fills get mapped; nothing is zeroed up front.
    buf_ = std::make_unique_for_overwrite<char[]>(capacity_);
    size_ = 0;
    for (;;) {
        if (size_ == capacity_)
            return LineStatus::tooLong;
        if (!waitFd(fd, POLLIN, deadline))
            return LineStatus::closed;
        ssize_t n = ::recv(fd, buf_.get() + size_, capacity_ - size_, 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
            continue;
        if (n <= 0)
            return LineStatus::closed;
        std::string_view piece(buf_.get() + size_, static_cast<size_t>(n));
        // Only the new bytes are searched, as the earlier pieces held no line feed. size_ then
        // stops short of it, leaving it out of line().
        size_t lf = piece.find('\n');
        if (lf != std::string_view::npos) {
            size_ += lf;
            return LineStatus::ok;
        }
        size_ += static_cast<size_t>(n);
    }
}

void LineReader::release() {
    buf_.reset();
    size_ = 0;
}

Result<> sendAll(int fd, std::string_view data, Clock::time_point deadline) {
    while (!data.empty()) {
        // Checked on every round: a peer that keeps taking a few bytes never leads to waitFd, so
        // nothing else would end the loop.
        if (Clock::now() >= deadline)
            return fail("write: Zeitlimit überschritten");
        // MSG_DONTWAIT keeps a blocking socket from sleeping past the deadline; MSG_NOSIGNAL turns
        // a vanished peer into EPIPE instead of a SIGPIPE.
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            data.remove_prefix(static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!waitFd(fd, POLLOUT, deadline))
                return fail("write: Zeitlimit überschritten");
            continue;
        }
        return std::unexpected(errnoError(n < 0 ? errno : EPIPE, "write"));
    }
    return {};
}

} // namespace zorna::proto

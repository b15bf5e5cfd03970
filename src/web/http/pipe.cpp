#include "web/http/pipe.hpp"

#include <algorithm>
#include <cstring>

namespace zorna::http {

Pipe::Pipe(size_t capacity, std::function<void()> wake)
    : capacity_(std::max<size_t>(1, capacity)), wake_(std::move(wake)) {}

size_t Pipe::putIn(std::span<const char> data) {
    size_t n = std::min(data.size(), capacity_ - size_);
    if (n == 0)
        return 0;
    // Grown as bytes come, up to the capacity: a request that announces a body and sends none
    // costs no buffer, and a small body no more than its size.
    if (ring_.size() < size_ + n)
        grow(size_ + n);
    size_t tail = (head_ + size_) % ring_.size();
    size_t first = std::min(n, ring_.size() - tail);
    std::memcpy(ring_.data() + tail, data.data(), first);
    std::memcpy(ring_.data(), data.data() + first, n - first);
    size_ += n;
    return n;
}

void Pipe::grow(size_t needed) {
    constexpr size_t firstSize = 16 * 1024;
    size_t bigger = std::min(capacity_, std::max({needed, ring_.size() * 2, firstSize}));
    std::vector<char> next(bigger);
    // The bytes held move to the front, in order.
    size_t first = std::min(size_, ring_.size() - head_);
    if (size_ > 0) {
        std::memcpy(next.data(), ring_.data() + head_, first);
        std::memcpy(next.data() + first, ring_.data(), size_ - first);
    }
    ring_.swap(next);
    head_ = 0;
}

size_t Pipe::takeOut(std::span<char> buf) {
    size_t n = std::min(buf.size(), size_);
    // Also keeps the modulo below from dividing by zero while the ring is unallocated.
    if (n == 0)
        return 0;
    size_t first = std::min(n, ring_.size() - head_);
    std::memcpy(buf.data(), ring_.data() + head_, first);
    std::memcpy(buf.data() + first, ring_.data(), n - first);
    head_ = (head_ + n) % ring_.size();
    size_ -= n;
    return n;
}

void Pipe::wakeLocked(std::unique_lock<std::mutex>& lock) {
    // One wake at a time: the I/O side clears the flag when it looks at the pipe again.
    if (wakePending_ || !wake_)
        return;
    wakePending_ = true;
    // Released first so that wake_ can use the pipe without deadlock. Callers must not touch
    // guarded fields afterwards.
    lock.unlock();
    wake_();
}

Result<size_t> Pipe::read(std::span<char> buf) {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return size_ > 0 || finished_ || !error_.empty(); });
    // An error wins over bytes still buffered, while a normal end is reported only after they are
    // read.
    if (!error_.empty())
        return zorna::fail(error_);
    if (size_ == 0 || buf.empty())
        return 0;
    size_t n = takeOut(buf);
    consumed_ += n;
    // Tell the I/O side once half the pipe is free again, or when it ran dry.
    if (consumed_ >= capacity_ / 2 || size_ == 0)
        wakeLocked(lock);
    return n;
}

Result<> Pipe::write(std::span<const char> data) {
    while (!data.empty()) {
        // Locked afresh each round, since wakeLocked() may have released it.
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return size_ < capacity_ || !error_.empty(); });
        if (!error_.empty())
            return zorna::fail(error_);
        bool wasEmpty = size_ == 0;
        data = data.subspan(putIn(data));
        // Bytes added to a non-empty ring cause no wake, so the I/O side has to pull until it is
        // empty.
        if (wasEmpty)
            wakeLocked(lock);
    }
    return {};
}

void Pipe::finish() {
    std::lock_guard lock(mutex_);
    finished_ = true;
}

size_t Pipe::push(std::span<const char> data) {
    std::unique_lock lock(mutex_);
    wakePending_ = false;
    if (!error_.empty())
        return data.size(); // nobody reads any more: swallow
    bool wasEmpty = size_ == 0;
    size_t n = putIn(data);
    lock.unlock();
    if (wasEmpty && n > 0)
        cv_.notify_all();
    return n;
}

size_t Pipe::pull(std::span<char> buf) {
    std::unique_lock lock(mutex_);
    wakePending_ = false;
    bool wasFull = size_ == capacity_;
    size_t n = takeOut(buf);
    lock.unlock();
    if (wasFull && n > 0)
        cv_.notify_all();
    return n;
}

void Pipe::finishInput() {
    {
        std::lock_guard lock(mutex_);
        finished_ = true;
    }
    cv_.notify_all();
}

bool Pipe::atEnd() const {
    std::lock_guard lock(mutex_);
    return finished_ && size_ == 0;
}

size_t Pipe::takeConsumed() {
    std::lock_guard lock(mutex_);
    wakePending_ = false;
    return std::exchange(consumed_, 0);
}

size_t Pipe::buffered() const {
    std::lock_guard lock(mutex_);
    return size_;
}

bool Pipe::full() const {
    std::lock_guard lock(mutex_);
    return size_ == capacity_;
}

void Pipe::fail(std::string message) {
    {
        std::lock_guard lock(mutex_);
        // The first error stays. An empty error_ means "no failure", so an empty message needs a
        // substitute.
        if (error_.empty())
            error_ = message.empty() ? "Verbindung abgebrochen" : std::move(message);
    }
    cv_.notify_all();
}

} // namespace zorna::http

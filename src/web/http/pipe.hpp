#pragma once
// A bounded byte pipe between an I/O thread, which never blocks on it, and a worker thread,
// which does. It carries a request body to its handler and a streamed answer to its connection.
#include <condition_variable>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "core/error.hpp"

namespace zorna::http {

class Pipe {
public:
    // `wake` runs on the worker's thread whenever the I/O side has something to do: room freed
    // or bytes consumed (an inbound pipe), bytes added or the end written (an outbound pipe).
    // It should only post work to the I/O thread.
    Pipe(size_t capacity, std::function<void()> wake);

    // Worker side, blocking.
    Result<size_t> read(std::span<char> buf); // 0 at the end
    Result<> write(std::span<const char> data);
    void finish(); // the writer is done; it tells the I/O side itself, holding it alive

    // I/O side, never blocking.
    size_t push(std::span<const char> data); // bytes taken; fewer when full
    size_t pull(std::span<char> buf);        // bytes given; 0 when empty
    void finishInput();                      // the body has ended
    bool atEnd() const;                      // finished and drained
    size_t takeConsumed();                   // bytes read by the worker since the last call
    size_t buffered() const;
    bool full() const;              // no room until the worker reads
    void fail(std::string message); // wakes the worker with this error from now on

private:
    void wakeLocked(std::unique_lock<std::mutex>& lock);
    // Ring copies; the caller holds the lock.
    void grow(size_t needed);
    size_t putIn(std::span<const char> data);
    size_t takeOut(std::span<char> buf);

    mutable std::mutex mutex_;
    std::condition_variable cv_;
    size_t capacity_;
    std::vector<char> ring_; // empty until the first byte, then grown up to the capacity
    size_t head_ = 0;        // read position
    size_t size_ = 0;        // bytes held
    size_t consumed_ = 0;
    bool finished_ = false;
    bool wakePending_ = false;
    std::string error_;
    std::function<void()> wake_;
};

} // namespace zorna::http

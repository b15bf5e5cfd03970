#pragma once
// Threads for handlers, which may block for minutes. When no thread is free one more is started,
// up to the ceiling; beyond it tasks wait for a free thread. Threads idle for a while end again,
// down to the base count.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace zorna::http {

class WorkerPool {
public:
    explicit WorkerPool(size_t baseThreads, size_t maxThreads,
                        std::chrono::milliseconds idleEnd = std::chrono::seconds(60));
    ~WorkerPool(); // waits for running tasks
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    void submit(std::function<void()> task);
    size_t threadCount() const;
    // Tasks queued or running; a task counts until it has returned.
    size_t active() const;

private:
    struct State;
    static void work(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
};

} // namespace zorna::http

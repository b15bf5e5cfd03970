#include "web/http/worker_pool.hpp"

#include <malloc.h>

#include <thread>

#include "web/http/server.hpp"

namespace zorna::http {

struct WorkerPool::State {
    std::mutex mutex;
    std::condition_variable work;
    std::condition_variable ended;
    std::deque<std::function<void()>> queue;
    size_t threads = 0;
    size_t idle = 0;
    size_t running = 0;
    size_t base = 1;
    size_t max = 1;
    std::chrono::milliseconds idleEnd;
    bool stopping = false;
};

WorkerPool::WorkerPool(size_t baseThreads, size_t maxThreads, std::chrono::milliseconds idleEnd)
    : state_(std::make_shared<State>()) {
    state_->base = std::max<size_t>(1, baseThreads);
    state_->max = std::max(state_->base, maxThreads);
    state_->idleEnd = idleEnd;
}

WorkerPool::~WorkerPool() {
    std::unique_lock lock(state_->mutex);
    state_->stopping = true;
    state_->work.notify_all();
    state_->ended.wait(lock, [&] { return state_->threads == 0; });
}

void WorkerPool::submit(std::function<void()> task) {
    std::unique_lock lock(state_->mutex);
    state_->queue.push_back(std::move(task));
    if (state_->idle >= state_->queue.size()) {
        lock.unlock();
        state_->work.notify_one();
        return;
    }
    if (state_->threads >= state_->max)
        return; // every thread is busy: the task waits for the next free one
    ++state_->threads;
    lock.unlock();
    try {
        std::thread(work, state_).detach();
    } catch (const std::system_error& e) {
        lock.lock();
        --state_->threads;
        bool none = state_->threads == 0;
        lock.unlock();
        logServerError(std::string("Worker-Thread nicht startbar: ") + e.what());
        if (none) { // nobody would ever run the task
            std::function<void()> orphan;
            {
                std::lock_guard relock(state_->mutex);
                orphan = std::move(state_->queue.back());
                state_->queue.pop_back();
            }
            orphan();
        }
    }
}

size_t WorkerPool::active() const {
    std::lock_guard lock(state_->mutex);
    return state_->queue.size() + state_->running;
}

size_t WorkerPool::threadCount() const {
    std::lock_guard lock(state_->mutex);
    return state_->threads;
}

void WorkerPool::work(std::shared_ptr<State> state) {
    std::unique_lock lock(state->mutex);
    bool shrunk = false;
    for (;;) {
        if (state->queue.empty()) {
            if (state->stopping)
                break;
            ++state->idle;
            auto ready = [&] { return !state->queue.empty() || state->stopping; };
            // Only a thread above the base count has an end to wait for: the base sleep until
            // there is work, without waking in between.
            bool woke = true;
            if (state->threads > state->base)
                woke = state->work.wait_for(lock, state->idleEnd, ready);
            else
                state->work.wait(lock, ready);
            --state->idle;
            if (!woke && state->threads > state->base) {
                shrunk = true;
                break;
            }
            continue;
        }
        std::function<void()> task = std::move(state->queue.front());
        state->queue.pop_front();
        ++state->running;
        lock.unlock();
        task();
        task = nullptr;
        lock.lock();
        --state->running;
    }
    --state->threads;
    bool lastExtra = shrunk && state->threads == state->base;
    state->ended.notify_all();
    lock.unlock();
    // The threads started for a burst kept their arenas' memory, which glibc returns to the
    // system only when asked: once the last of them has gone, the pool is back to its idle size.
    if (lastExtra)
        (void)malloc_trim(0);
}

} // namespace zorna::http

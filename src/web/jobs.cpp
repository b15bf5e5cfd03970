/*
 * Polls watched jobs from a single thread, taking them from a queue ordered by due time. A new
 * watch is first polled one interval after it was added. Polls and callbacks run one after another
 * without the lock, so a callback may add watches, but a slow one delays all others.
 */
#include "web/jobs.hpp"

#include <exception>

#include "core/log.hpp"
#include "proto/actions.hpp"

namespace zorna::web {
namespace {

Result<proto::Job> agentJob(const std::string& id) {
    return proto::call(proto::actions::jobGet, proto::JobGetParams{id});
}

} // namespace

JobWatcher::JobWatcher() : JobWatcher(Options{}) {}

JobWatcher::JobWatcher(Options options) : options_(std::move(options)) {
    if (!options_.poll)
        options_.poll = agentJob;
    thread_ = std::thread([this] { run(); });
}

JobWatcher::~JobWatcher() {
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
    }
    wake_.notify_all();
    // Waits for a poll or callback in progress, which still uses the members.
    thread_.join();
}

void JobWatcher::watch(std::string id, Callback onDone) {
    {
        std::lock_guard lock(mu_);
        queue_.push(Entry{std::chrono::steady_clock::now() + options_.interval, std::move(id),
                          std::move(onDone), 0});
    }
    // Without this, a thread waiting on an empty queue, which has no deadline, would never see the
    // entry.
    wake_.notify_all();
}

size_t JobWatcher::active() const {
    std::lock_guard lock(mu_);
    return queue_.size() + inFlight_;
}

void JobWatcher::run() {
    std::unique_lock lock(mu_);
    for (;;) {
        if (stopping_)
            return;
        if (queue_.empty()) {
            wake_.wait(lock);
            continue;
        }
        auto due = queue_.top().due;
        if (std::chrono::steady_clock::now() < due) {
            wake_.wait_until(lock, due);
            continue;
        }
        Entry entry = queue_.top();
        queue_.pop();
        ++inFlight_;
        lock.unlock();
        bool again = pollOnce(entry);
        lock.lock();
        --inFlight_;
        if (again) {
            // Counted from the end of the poll, so a slow answer pushes the next poll back instead
            // of making it due at once.
            entry.due = std::chrono::steady_clock::now() + options_.interval;
            queue_.push(std::move(entry));
        }
    }
}

bool JobWatcher::pollOnce(Entry& entry) {
    ++entry.polls;
    auto job = options_.poll(entry.id);
    if (!job) {
        logf("Job {}: {}", entry.id, job.error().message());
        return false;
    }
    // With the defaults, the 2400th poll that still finds the job running ends the watch, at the
    // earliest 2400 * 1.5 s = one hour after it began.
    if (job->status == proto::jobRunning)
        return entry.polls < options_.maxPolls;
    try {
        if (entry.onDone)
            entry.onDone(*job);
    } catch (const std::exception& e) {
        // A faulty callback must not take the other watches down with the thread.
        logf("Job {}: {}", entry.id, e.what());
    }
    return false;
}

} // namespace zorna::web

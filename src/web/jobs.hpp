#pragma once
// Follows agent jobs until they end, so their outcome reaches the store even when no browser is
// looking. All watches share one thread that sleeps until the next poll is due; a waiting watch
// costs a queue entry, not a thread.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <queue>
#include <string>
#include <thread>
#include <vector>

#include "core/error.hpp"

namespace zorna::proto {
struct Job;
}

namespace zorna::web {

class JobWatcher {
public:
    // Receives the job's final record once, after it has left "running".
    using Callback = std::function<void(const proto::Job&)>;
    // Fetches a job's current record; production asks the agent ("job.get").
    using Poll = std::function<Result<proto::Job>(const std::string& id)>;

    struct Options {
        std::chrono::milliseconds interval{1500};
        int maxPolls = 2400;
        Poll poll; // empty: the agent's "job.get"
    };

    JobWatcher();
    explicit JobWatcher(Options options);
    // Stops the thread; watches still waiting are dropped without their callback.
    ~JobWatcher();
    JobWatcher(const JobWatcher&) = delete;
    JobWatcher& operator=(const JobWatcher&) = delete;

    // Returns at once. Polls `id` every interval, at most maxPolls times. A failed poll logs
    // "Job <id>: <error>" and ends the watch without the callback; so does running out of polls,
    // silently.
    void watch(std::string id, Callback onDone);

    // Number of watches not yet ended (for tests).
    size_t active() const;

private:
    struct Entry {
        std::chrono::steady_clock::time_point due;
        std::string id;
        Callback onDone;
        int polls = 0;
    };
    struct Later {
        bool operator()(const Entry& a, const Entry& b) const { return a.due > b.due; }
    };

    void run();
    // One poll of an entry that is due; true when it must be polled again.
    bool pollOnce(Entry& entry);

    Options options_;
    mutable std::mutex mu_; // guards queue_, stopping_ and inFlight_; never held while polling
    std::condition_variable wake_;
    std::priority_queue<Entry, std::vector<Entry>, Later> queue_;
    size_t inFlight_ = 0;
    bool stopping_ = false;
    std::thread thread_;
};

} // namespace zorna::web

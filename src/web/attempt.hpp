#pragma once
// A try that holds its place in a limiter's count while it is checked, so that tries running
// side by side count exactly as if they had come one after another. It is settled once, by
// failed() or succeeded(); dropped without an outcome (the check never ran), it counts for
// nothing.
#include <string>
#include <utility>

namespace zorna::web {

enum class AttemptOutcome { failed, succeeded, dropped };

// `Limiter` hands these out (it is their friend) and takes each back through its own
// `bool settle(const std::string& key, AttemptOutcome)`, which tells whether that outcome
// began a lock-out.
template <class Limiter> class CountedAttempt {
public:
    CountedAttempt(CountedAttempt&& other) noexcept
        : limiter_(std::exchange(other.limiter_, nullptr)), key_(std::move(other.key_)) {}
    CountedAttempt& operator=(CountedAttempt&&) = delete;
    ~CountedAttempt() { settle(AttemptOutcome::dropped); }
    // Whether this failure locked the key out.
    bool failed() { return settle(AttemptOutcome::failed); }
    void succeeded() { settle(AttemptOutcome::succeeded); }

private:
    friend Limiter;
    CountedAttempt(Limiter& limiter, std::string key)
        : limiter_(&limiter), key_(std::move(key)) {}
    bool settle(AttemptOutcome outcome) {
        if (auto* limiter = std::exchange(limiter_, nullptr))
            return limiter->settle(key_, outcome);
        return false;
    }
    Limiter* limiter_;
    std::string key_;
};

} // namespace zorna::web

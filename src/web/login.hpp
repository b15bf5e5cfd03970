#pragma once
// Login, logout and the password change, with the per-address counter of failed logins and
// the gate every password derivation of a request passes.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.hpp"
#include "web/attempt.hpp"
#include "web/http/http.hpp"

namespace zorna::web {

struct PanelState;

// Failed logins per client address, in memory only. The first four failures are free; the
// fifth locks the address out for 2 minutes and every further one, once a lock-out has run
// out, for 2 minutes more than the one before. Only a successful login from the address
// clears it. Each operation takes the limiter's own lock for one map access.
// Another policy counts other failures the same way, such as unknown API tokens.
class LoginLimiter {
public:
    using Clock = std::chrono::steady_clock;
    using Now = std::function<Clock::time_point()>;

    struct Policy {
        int freeFailures;
        Clock::duration lockStep;
        // Each lock-out one step longer than the one before; otherwise every lock-out lasts one
        // step and the count starts over with it.
        bool growing;
    };
    static constexpr Policy logins{
        .freeFailures = 4, .lockStep = std::chrono::minutes(2), .growing = true};
    // Twenty unknown tokens, then a quarter of an hour.
    static constexpr Policy apiTokens{
        .freeFailures = 19, .lockStep = std::chrono::minutes(15), .growing = false};

    LoginLimiter() : now_(Clock::now) {}
    explicit LoginLimiter(Now now) : now_(std::move(now)) {}
    explicit LoginLimiter(Policy policy, Now now = Clock::now)
        : policy_(policy), now_(std::move(now)) {}

    // One login attempt, counted while its password is checked.
    using Attempt = CountedAttempt<LoginLimiter>;

    // The lock-out time left; zero when the address may try.
    Clock::duration blocked(const std::string& address) const;
    // An attempt, or the lock-out time left, also counting the attempts still being checked as
    // if they all fail. A refused attempt is not counted.
    std::expected<Attempt, Clock::duration> reserve(const std::string& address);
    // A failure counted without an attempt.
    void failure(const std::string& address);
    void reset(const std::string& address);

private:
    struct Attempts {
        int n = 0;
        Clock::time_point until{}; // the epoch until the fifth failure
        int pending = 0;           // reserved attempts not yet settled
    };
    friend Attempt;
    bool settle(const std::string& address, AttemptOutcome outcome);
    bool countFailure(Attempts& a); // whether it locked the address
    Clock::duration lockFor(int failures) const;
    Policy policy_ = logins;
    Now now_;
    mutable std::mutex mu_;
    std::map<std::string, Attempts> m_;
};

// Password derivations take a core for a tenth of a second each: at most `slots` run at once,
// up to `queue` more wait their turn in the order they came, and beyond that a login is
// refused instead of piling up threads.
class DerivationGate {
public:
    DerivationGate(size_t slots, size_t queue) : slots_(slots), queue_(queue) {}

    class Pass {
    public:
        Pass(Pass&& other) noexcept : gate_(std::exchange(other.gate_, nullptr)) {}
        Pass& operator=(Pass&&) = delete;
        ~Pass();

    private:
        friend class DerivationGate;
        explicit Pass(DerivationGate& gate) : gate_(&gate) {}
        DerivationGate* gate_;
    };

    // Waits for a free slot; nothing when the queue is full.
    std::optional<Pass> enter();
    size_t waiting() const;

private:
    const size_t slots_, queue_;
    mutable std::mutex mu_;
    std::condition_variable turn_;
    size_t running_ = 0, waiting_ = 0;
    uint64_t nextTicket_ = 0, serving_ = 0;
};

// The gate shared by every derivation of a request: two per core, a queue four times that.
DerivationGate& loginGate();

// The answer while an address or a login's codes are locked: 429 "Zu viele Fehlversuche – bitte
// in <left> erneut versuchen".
void answerLocked(http::Response& response, std::chrono::nanoseconds left);

// Answers 429 while the client's address is locked out; false when it may try.
bool refusedWhileLocked(PanelState& panel, const http::Request& request, http::Response& response);

// A turn to derive a logged-in user's current password for an account change, counted for the
// client's address as a login is (so that a stolen session cannot guess the password) and run
// through the logins' gate. Refused, the answer (429 or 503) is written and nothing is held.
struct PasswordTurn {
    LoginLimiter::Attempt attempt;
    DerivationGate::Pass pass;
};
std::optional<PasswordTurn> passwordTurn(PanelState& panel, const http::Request& request,
                                         http::Response& response);

// The key failed logins are counted under: an IPv6 client by its /64, since one host usually
// holds the whole network; an IPv4 address (also one mapped into IPv6) as it is.
std::string limiterKey(std::string_view ip);

// A duration rounded to whole seconds, halves away from zero, written as "1h4m0s", "2m0s",
// "45s", "0s": leading zero units left out, seconds always present.
std::string formatDuration(std::chrono::nanoseconds d);

} // namespace zorna::web

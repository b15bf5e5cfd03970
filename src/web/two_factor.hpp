#pragma once
// Two-factor login: the second factor's checks on a login record, the per-login counter of
// wrong codes, the set-ups waiting for their first code, and the QR code of a secret.
//
// Locking: CodeLimiter and PendingSetups each have a lock of their own, taken for one map
// access and never while the store's lock is held (the store's lock is the innermost).
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "store/store.hpp"
#include "web/attempt.hpp"

namespace zorna::web {

struct PanelState;

// Wrong codes per login, whatever the address: ten in a row refuse that login's codes for 15
// minutes, and each further ten without a right code between for twice as long as the lock
// before, at most a day. Only a right code clears it.
class CodeLimiter {
public:
    using Clock = std::chrono::steady_clock;
    using Now = std::function<Clock::time_point()>;

    static constexpr int wrongInARow = 10;
    static constexpr auto firstLock = std::chrono::minutes(15);
    static constexpr auto longestLock = std::chrono::hours(24);

    CodeLimiter() : now_(Clock::now) {}
    explicit CodeLimiter(Now now) : now_(std::move(now)) {}

    // One code, counted while it is checked; its failed() tells whether it locked the login.
    using Attempt = CountedAttempt<CodeLimiter>;

    // The time the login's codes stay refused; zero when they may be tried.
    Clock::duration blocked(const std::string& login) const;
    // An attempt, or the time the login's codes stay refused. Codes still being checked count
    // as if they all fail, so that codes sent side by side get no more tries than one after
    // another.
    std::expected<Attempt, Clock::duration> reserve(const std::string& login);
    // Forgets the login's count, as for a fresh secret.
    void reset(const std::string& login);

private:
    struct Count {
        int wrong = 0;
        int locks = 0; // lock-outs since the last right code
        Clock::time_point until{};
        int pending = 0;
    };
    friend Attempt;
    static Clock::duration lockFor(int lockNumber);
    bool settle(const std::string& login, AttemptOutcome outcome);
    Now now_;
    mutable std::mutex mu_;
    std::map<std::string, Count> m_;
};

// Secrets handed out by a set-up and not yet confirmed with a code, in memory only, one per
// login, for 10 minutes.
class PendingSetups {
public:
    using Clock = std::chrono::steady_clock;
    using Now = std::function<Clock::time_point()>;

    static constexpr auto lifetime = std::chrono::minutes(10);

    PendingSetups() : now_(Clock::now) {}
    explicit PendingSetups(Now now) : now_(std::move(now)) {}

    void put(const std::string& login, std::string secret);
    std::optional<std::string> get(const std::string& login);
    void drop(const std::string& login);

private:
    struct Entry {
        std::string secret;
        Clock::time_point expires;
    };
    Now now_;
    std::mutex mu_;
    std::map<std::string, Entry> m_;
};

// The panel's two-factor state beside the store.
struct TwoFactor {
    CodeLimiter codes;
    PendingSetups setups;
};

inline constexpr size_t recoveryCodeCount = 10;

// Base32 (no padding) of 20 bytes from the system's random source.
Result<std::string> newTotpSecret();

// otpauth://totp/<issuer>:<login>?secret=…&issuer=…&algorithm=SHA1&digits=6&period=30, the
// login percent-encoded.
std::string otpauthUri(std::string_view login, std::string_view secret);

// The QR code of `text` as a small SVG: a light square and one path of dark modules, with the
// standard quiet zone of four modules.
Result<std::string> qrSvg(std::string_view text);

// Ten fresh recovery codes as shown once ("abcde-fghij") and as stored (salted SHA-256).
struct RecoveryCodes {
    std::vector<std::string> shown;
    std::vector<store::RecoveryCode> stored;
};
Result<RecoveryCodes> makeRecoveryCodes();

// What opened the second factor: the login's activity entry says when a recovery code did.
enum class SecondFactor { refused, timeCode, recoveryCode };

// Whether `code` opens the second factor of `user` at `unixSeconds`, and how: six digits are a
// time code of the login's secret, accepted once (its step is remembered on the record); anything
// else is tried as a recovery code, which is used up. The record changes only on success.
SecondFactor checkSecondFactor(store::User& user, std::string_view code, int64_t unixSeconds);

inline bool acceptSecondFactor(store::User& user, std::string_view code, int64_t unixSeconds) {
    return checkSecondFactor(user, code, unixSeconds) != SecondFactor::refused;
}

// Counts a wrong code of `login`; the one that locks the login's codes leaves an activity entry.
// Called without the store's lock held.
void countWrongCode(PanelState& panel, CodeLimiter::Attempt& code, const std::string& login);

} // namespace zorna::web

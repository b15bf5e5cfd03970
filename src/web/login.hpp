#pragma once
// Login, logout and the password change, with the per-address counter of failed logins.
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "web/http/http.hpp"

namespace zorna::web {

// Failed logins per client address, in memory only. The first four failures are free; the
// fifth locks the address out for 2 minutes and every further one, once a lock-out has run
// out, for 2 minutes more than the one before. Only a successful login from the address
// clears it. Each operation takes the limiter's own lock for one map access.
class LoginLimiter {
public:
    using Clock = std::chrono::steady_clock;
    using Now = std::function<Clock::time_point()>;

    LoginLimiter() : now_(Clock::now) {}
    explicit LoginLimiter(Now now) : now_(std::move(now)) {}

    // The lock-out time left; zero when the address may try.
    Clock::duration blocked(const std::string& address) const;
    void failure(const std::string& address);
    void reset(const std::string& address);

private:
    struct Attempts {
        int n = 0;
        Clock::time_point until{}; // the epoch until the fifth failure
    };
    Now now_;
    mutable std::mutex mu_;
    std::map<std::string, Attempts> m_;
};

// A duration rounded to whole seconds, halves away from zero, written as "1h4m0s", "2m0s",
// "45s", "0s": leading zero units left out, seconds always present.
std::string formatDuration(std::chrono::nanoseconds d);

// The host part of the connection's peer: no port, no brackets around an IPv6 address.
// Forwarding headers are never consulted.
std::string clientIP(const http::Request& request);

// 32 random bytes as 64 lower-case hexadecimal characters: the value of the session cookie.
Result<std::string> newToken();

// The key a session is stored under: the SHA-256 of its token in lower-case hexadecimal, so
// that the state file never holds a usable token.
std::string sessionKey(std::string_view token);

// The header X-Requested-With is present with exactly the value "panel".
bool hasRequiredHeader(const http::Request& request);

// The Set-Cookie values of a login and of a logout.
std::string sessionCookie(std::string_view token);
std::string clearingCookie();

} // namespace zorna::web

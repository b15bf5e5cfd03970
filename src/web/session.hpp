#pragma once
// What a request carries for the panel's access check, and what an answer sets: the session
// cookie, its token and the key it is stored under, the required header, the client's address.
// Below both the access check (web/panel) and the login endpoints (web/login).
#include <chrono>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "web/http/http.hpp"

namespace zorna::web {

// How long a session lasts from its login.
inline constexpr std::chrono::hours sessionLifetime{12};

// The session cookie's name: the slug and "_session".
std::string cookieName();

// The header X-Requested-With is present with exactly the value "panel".
bool hasRequiredHeader(const http::Request& request);

// The host part of the connection's peer: no port, no brackets around an IPv6 address.
// Forwarding headers are never consulted.
std::string clientIp(const http::Request& request);

// 32 random bytes as 64 lower-case hexadecimal characters: the value of the session cookie.
Result<std::string> newToken();

// The key a session is stored under: the SHA-256 of its token in lower-case hexadecimal, so
// that the state file never holds a usable token.
std::string sessionKey(std::string_view token);

// The Set-Cookie values of a login and of a logout.
std::string sessionCookie(std::string_view token);
std::string clearingCookie();

} // namespace zorna::web

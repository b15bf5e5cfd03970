#pragma once
// API tokens: a login's lasting credentials for scripts, sent as `Authorization: Bearer zt_…`
// instead of a session cookie. A token never opens a session and never reaches the account's
// own settings; the store keeps only its SHA-256.
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/time.hpp"
#include "web/http/http.hpp"

namespace zorna::store {
struct Data;
}

namespace zorna::web {

struct PanelState;

inline constexpr size_t maxApiTokens = 20; // per login
inline constexpr int maxApiTokenDays = 365;

// 1 to 64 characters, each an ASCII letter or digit, a blank, ".", "_" or "-".
bool validApiTokenName(std::string_view name);

// "zt_" and 43 characters of base64url (no padding) from 32 random bytes.
Result<std::string> newApiToken();

// The credential of an `Authorization: Bearer …` header (the scheme in any case); nullopt
// without one.
std::optional<std::string_view> bearerCredential(const http::Request& request);

// For routes no token may reach: answers 400 when the request carries a session cookie as well,
// 403 otherwise, and true; false for a request without a token.
bool refusedForApiToken(const http::Request& request, http::Response& response);

// Checks a request's token: on success the login lands in request.user and the token's name
// in request.apiToken; otherwise the answer is written (401, 403 for a read token on a method
// that changes something, 429 while the address is locked) and false comes back.
bool admitApiToken(PanelState& panel, http::Request& request, http::Response& response,
                   std::string_view token);

// Whose token has this hash, as admitApiToken asks inside the store's update.
struct UsedApiToken {
    std::string login;
    std::string name;
    std::string scope;
    bool touched = false; // its last use was written: the store changed
};

// The token of `hash` valid at `now` (before its expiry), or nullopt. Its last use becomes `now`
// from `address` unless one was written less than a minute before, so that a script's requests
// do not rewrite the store each time.
std::optional<UsedApiToken> useApiToken(store::Data& d, std::string_view hash, Time now,
                                        std::string_view address);

} // namespace zorna::web

/*
 * Supplies the pieces of a cookie session and reads two facts from a request, a required header
 * and the peer's host. A login sends the token from newToken through sessionCookie, while
 * sessionKey derives the key for storing it. The functions keep no state.
 */
#include "web/session.hpp"

#include <fmt/format.h>

#include "core/crypto.hpp"
#include "paths/build_settings.hpp"

namespace zorna::web {
namespace {

constexpr std::string_view requiredHeader = "X-Requested-With";
constexpr std::string_view requiredValue = "panel";

} // namespace

std::string cookieName() {
    return std::string(build::slug) + "_session";
}

bool hasRequiredHeader(const http::Request& request) {
    auto value = request.header(requiredHeader);
    return value && *value == requiredValue;
}

std::string clientIp(const http::Request& request) {
    std::string_view peer = request.peerAddress;
    // "[::1]:5000" has its closing bracket at index 4, so three characters from index 1 give
    // "::1".
    if (peer.starts_with('[')) {
        size_t close = peer.find(']');
        if (close != std::string_view::npos)
            return std::string(peer.substr(1, close - 1));
    }
    // "a.b.c.d:port"; an IPv6 address without brackets has several colons and no port.
    size_t colon = peer.find(':');
    if (colon != std::string_view::npos && peer.find(':', colon + 1) == std::string_view::npos)
        return std::string(peer.substr(0, colon));
    return std::string(peer);
}

Result<std::string> newToken() {
    return hexLower(TRY(randomBytes(32)));
}

std::string sessionKey(std::string_view token) {
    return hexLower(sha256(token));
}

std::string sessionCookie(std::string_view token) {
    return fmt::format("{}={}; Path=/; Max-Age={}; HttpOnly; Secure; SameSite=Strict", cookieName(),
                       token, std::chrono::seconds(sessionLifetime).count());
}

std::string clearingCookie() {
    // Name and path must match those in sessionCookie, or the browser would keep the login's
    // cookie beside this one.
    return fmt::format("{}=; Path=/; Max-Age=0; HttpOnly; Secure", cookieName());
}

} // namespace zorna::web

#pragma once
// Routes by method and path pattern. Patterns are literal segments and "{name}" placeholders for
// one non-empty percent-decoded segment; the most specific pattern wins whatever the order of
// registration (literal segments beat placeholders, left to right). A GET route answers HEAD
// too, without a body. A path that only has routes for other methods gets 405 "Method Not
// Allowed" with an Allow header. A path not in clean form is redirected (301) to its clean form,
// trailing slash and query kept. `fallback` answers GET/HEAD for every path without a route.
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "web/http/http.hpp"

namespace zorna::http {

// A body up to this size is read whole before its handler takes a worker (every JSON route).
inline constexpr size_t smallBodyLimit = 1024 * 1024;

struct RouteOptions {
    // Cheap handlers that never block may run on the I/O thread itself.
    bool runInline = false;
    // The handler takes a worker as soon as its body begins and reads it as it arrives (an
    // upload). Otherwise the body is read into memory up to `bodyLimit` first: a slow client
    // then holds no worker while it sends, and the handler sees whether the body went beyond.
    bool streamBody = false;
    size_t bodyLimit = smallBodyLimit;
    // The application's word for what admits a request, kept for listings of the table (the
    // panel describes its API from them); the router itself never reads it.
    std::string_view access{};
};

// One route of the table as registered: "GET", "/api/domains/{name}".
struct RouteEntry {
    std::string method;
    std::string pattern;
    RouteOptions options;
};

class Router {
public:
    Router();
    ~Router();
    Router(Router&&) noexcept;
    Router& operator=(Router&&) noexcept;

    void add(std::string_view method, std::string_view pattern, Handler handler,
             RouteOptions options = {});
    void setFallback(Handler handler, RouteOptions options = {});
    // Every dispatched request adds one to `counter`, which must outlive the router.
    void countRequests(std::atomic<uint64_t>* counter) { requests_ = counter; }

    // Every route, most specific first; the fallback is not among them.
    std::vector<RouteEntry> table() const;
    bool hasFallback() const { return static_cast<bool>(fallback_); }

    // One entry of the table, opaque outside the router.
    struct Route;

    // What would answer this request; the server uses runInline to pick the thread.
    struct Match {
        const Handler* handler = nullptr; // nullptr: the router answers itself (301/405/404)
        bool runInline = true;
        const Route* route = nullptr; // the route whose parameters to fill; nullptr: none
        bool streamBody = false;
        size_t bodyLimit = smallBodyLimit;
    };
    Match match(const Request& request) const;

    // Finds the route, fills request.params and runs it (or answers 301/405/404 itself).
    void dispatch(Request& request, Response& response) const;
    // The same for a request already matched by match(), without matching again.
    void dispatch(const Match& match, Request& request, Response& response) const;

private:
    std::vector<Route> routes_;
    Handler fallback_;
    RouteOptions fallbackOptions_;
    std::atomic<uint64_t>* requests_ = nullptr;
};

// Cleaning of a URL path: collapses "//", removes "." and resolves ".." segments,
// keeps a trailing slash; "" becomes "/".
std::string cleanUrlPath(std::string_view path);
// Decodes %XX escapes; nullopt for a malformed escape.
std::optional<std::string> percentDecode(std::string_view text);

} // namespace zorna::http

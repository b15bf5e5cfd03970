/*
 * Keeps a table of routes sorted by specificity, picks the handler for a request and writes the
 * plain error or redirect answers when none fits. add() splits a pattern into segments once;
 * match() then compares the raw request path with them segment by segment and returns a Match,
 * which dispatch() uses to fill the parameters and call the handler. An empty Match carries no
 * reason, so dispatch() examines the path again to choose between 400, 301, 404 and 405. The table
 * is read without a lock, so add() and setFallback() must not run at the same time as match() or
 * dispatch().
 */
#include "web/http/router.hpp"

#include <algorithm>

namespace zorna::http {

// One entry of the table. Its segments line up by index with those of a matching path, so
// "/users/{id}" holds the literal "users" and the parameter "id".
struct Router::Route {
    struct Segment {
        std::string text; // literal text, or the parameter's name
        bool param = false;
    };
    std::string method;
    std::vector<Segment> segments;
    Handler handler;
    RouteOptions options;
};

namespace {

using Route = Router::Route;

// Calls fn(segment) for each "/"-separated segment of a path that starts with "/".
template <class Fn> void forEachSegment(std::string_view path, Fn&& fn) {
    // The first character is dropped unseen, so the path must not be empty. "/" yields one empty
    // segment and "/a/b/" yields "a", "b" and "", which makes a trailing slash significant in
    // matching.
    path.remove_prefix(1);
    for (;;) {
        size_t slash = path.find('/');
        fn(path.substr(0, slash));
        if (slash == std::string_view::npos)
            return;
        path.remove_prefix(slash + 1);
    }
}

size_t segmentCount(std::string_view path) {
    // Equals the number of calls forEachSegment makes, as each segment follows exactly one slash.
    return static_cast<size_t>(std::count(path.begin(), path.end(), '/'));
}

// Literal segments sort before placeholders, position by position: the first route of the
// sorted table that matches is the most specific one.
bool moreSpecific(const Route& a, const Route& b) {
    // Routes of different length can never match the same path, so this only groups them.
    if (a.segments.size() != b.segments.size())
        return a.segments.size() < b.segments.size();
    for (size_t i = 0; i < a.segments.size(); ++i)
        if (a.segments[i].param != b.segments[i].param)
            return !a.segments[i].param;
    // Two routes of the same shape count as equal, whatever their literals or methods.
    return false;
}

bool segmentEquals(std::string_view raw, const std::string& literal) {
    if (raw.find('%') == std::string_view::npos)
        return raw == literal;
    // Decoding comes after the split, so "%61bout" equals the literal "about", while an encoded
    // slash never creates a new segment. A malformed escape matches nothing.
    std::optional<std::string> decoded = percentDecode(raw);
    return decoded && *decoded == literal;
}

bool pathMatches(const Route& route, std::string_view path) {
    // Besides being quick, this check keeps segments[i++] below within bounds.
    if (segmentCount(path) != route.segments.size())
        return false;
    size_t i = 0;
    bool ok = true;
    forEachSegment(path, [&](std::string_view raw) {
        const Route::Segment& seg = route.segments[i++];
        if (!ok)
            return;
        // A parameter needs at least one character: "/users/" does not match "/users/{id}".
        ok = seg.param ? !raw.empty() : segmentEquals(raw, seg.text);
    });
    return ok;
}

// Call it only with a route that matched this same path, since segments are indexed without a
// check. Values are decoded one segment at a time, so "a%2Fb" arrives as the single value "a/b".
void fillParams(const Route& route, std::string_view path, Request& request) {
    request.params.clear();
    size_t i = 0;
    forEachSegment(path, [&](std::string_view raw) {
        const Route::Segment& seg = route.segments[i++];
        if (seg.param)
            request.params.emplace_back(seg.text, percentDecode(raw).value_or(std::string(raw)));
    });
}

// Segments that are "." or ".." once decoded count as dot segments, so "%2e%2e" cannot slip
// past the cleaning.
std::string decodeDotSegments(std::string_view path) {
    std::string out;
    out.reserve(path.size());
    forEachSegment(path, [&](std::string_view raw) {
        out += '/';
        if (raw.find('%') != std::string_view::npos) {
            std::optional<std::string> decoded = percentDecode(raw);
            if (decoded && (*decoded == "." || *decoded == "..")) {
                out += *decoded;
                return;
            }
        }
        // Other segments keep their escapes; decoding "%2F" here would add a separator and change
        // the path's structure.
        out += raw;
    });
    return out;
}

// A cheap test that lets clean paths skip the full cleaning.
bool mightBeUnclean(std::string_view path) {
    if (path.find("//") != std::string_view::npos || path.find("/.") != std::string_view::npos)
        return true;
    // May report a path that is in fact clean, such as "/a%2Eb"; the full cleaning then leaves it
    // unchanged. The | 0x20 folds "E" to "e".
    for (size_t at = path.find('%'); at != std::string_view::npos; at = path.find('%', at + 1))
        if (at + 2 < path.size() && path[at + 1] == '2' && (path[at + 2] | 0x20) == 'e')
            return true;
    return false;
}

// Resets source and staticBody as well, so the text is the only body left set.
void plainAnswer(Response& response, int status, std::string_view text) {
    response.status = status;
    response.set("Content-Type", "text/plain; charset=utf-8");
    response.body = text;
    response.source = nullptr;
    response.staticBody = {};
}

} // namespace

// Defaulted here because destroying or moving the table needs the complete Route, which is defined
// above.
Router::Router() = default;
Router::~Router() = default;
Router::Router(Router&&) noexcept = default;
Router& Router::operator=(Router&&) noexcept = default;

void Router::add(std::string_view method, std::string_view pattern, Handler handler,
                 RouteOptions options) {
    Route route{std::string(method), {}, std::move(handler), options};
    if (pattern.empty() || pattern.front() != '/')
        pattern = "/";
    forEachSegment(pattern, [&](std::string_view seg) {
        // The size test also protects front() and back() from the empty segment that "/" produces.
        bool param = seg.size() >= 2 && seg.front() == '{' && seg.back() == '}';
        route.segments.push_back({std::string(param ? seg.substr(1, seg.size() - 2) : seg), param});
    });
    // upper_bound places a route after its equals, so of two routes with the same method and
    // pattern the one added first wins.
    auto at = std::upper_bound(routes_.begin(), routes_.end(), route, moreSpecific);
    routes_.insert(at, std::move(route));
}

void Router::setFallback(Handler handler, RouteOptions options) {
    fallback_ = std::move(handler);
    fallbackOptions_ = options;
}

// Lists routes in matching order, not in the order they were added, with patterns rebuilt from
// their segments.
std::vector<RouteEntry> Router::table() const {
    std::vector<RouteEntry> out;
    out.reserve(routes_.size());
    for (const Route& route : routes_) {
        std::string pattern;
        for (const Route::Segment& seg : route.segments)
            pattern += seg.param ? "/{" + seg.text + "}" : "/" + seg.text;
        out.push_back({route.method, std::move(pattern), route.options});
    }
    return out;
}

// The Match points into the router rather than copying, so the router must outlive it and the
// table must stay put while it is in use.
Router::Match Router::match(const Request& request) const {
    const std::string& path = request.path;
    if (path.empty() || path.front() != '/')
        return {};
    if (mightBeUnclean(path) && cleanUrlPath(decodeDotSegments(path)) != path)
        return {};
    if (path.find('%') != std::string::npos && !percentDecode(path))
        return {};
    auto find = [&](std::string_view method) -> const Route* {
        for (const Route& route : routes_)
            if (route.method == method && pathMatches(route, path))
                return &route;
        return nullptr;
    };
    const Route* route = find(request.method);
    // An explicit HEAD route is tried first; only without one does the GET route answer.
    if (!route && request.method == "HEAD")
        route = find("GET");
    if (route)
        return {&route->handler, route->options.runInline, route, route->options.streamBody,
                route->options.bodyLimit};
    if (fallback_ && (request.method == "GET" || request.method == "HEAD"))
        return {&fallback_, fallbackOptions_.runInline, nullptr, fallbackOptions_.streamBody,
                fallbackOptions_.bodyLimit};
    return {};
}

void Router::dispatch(Request& request, Response& response) const {
    dispatch(match(request), request, response);
}

// The Match must come from this router and the same request path. Taking it as an argument lets a
// caller read its options before the handler runs.
void Router::dispatch(const Match& match, Request& request, Response& response) const {
    // The counter is optional, and relaxed order suffices because no other data is published
    // through it.
    if (requests_)
        requests_->fetch_add(1, std::memory_order_relaxed);
    if (request.method == "HEAD")
        response.headOnly = true;
    if (match.handler) {
        if (match.route)
            fillParams(*match.route, request.path, request);
        (*match.handler)(request, response);
        return;
    }

    // Malformed escapes are ruled out first, then unclean paths, so the method check below sees
    // only paths that match() could have compared with the table.
    const std::string& path = request.path;
    if (path.empty() || path.front() != '/' || !percentDecode(path)) {
        plainAnswer(response, 400, "Bad Request");
        return;
    }
    std::string clean = cleanUrlPath(decodeDotSegments(path));
    if (clean != path) {
        // Browsers read "/\\host" like "//host": a redirect there would leave the panel.
        if (clean.starts_with("//") || clean.starts_with("/\\")) {
            plainAnswer(response, 404, "Not Found");
            return;
        }
        if (!request.query.empty())
            clean += "?" + request.query;
        plainAnswer(response, 301, "Moved Permanently");
        response.set("Location", clean);
        return;
    }
    std::vector<std::string> allowed;
    for (const Route& route : routes_)
        if (pathMatches(route, path))
            allowed.push_back(route.method);
    // With a fallback set, a POST to an unknown path therefore gets 405 with "GET, HEAD" instead
    // of 404.
    if (fallback_)
        allowed.push_back("GET");
    if (std::find(allowed.begin(), allowed.end(), "GET") != allowed.end())
        allowed.push_back("HEAD");
    if (allowed.empty()) {
        plainAnswer(response, 404, "Not Found");
        return;
    }
    // "/users/me" and "/users/{id}" can both contribute GET; unique() drops only neighbouring
    // duplicates, hence the sort.
    std::sort(allowed.begin(), allowed.end());
    allowed.erase(std::unique(allowed.begin(), allowed.end()), allowed.end());
    std::string allow;
    for (const std::string& m : allowed)
        allow += (allow.empty() ? "" : ", ") + m;
    plainAnswer(response, 405, "Method Not Allowed");
    response.set("Allow", allow);
}

// Resolves dot segments with a stack of views into the input: "/a/./b/../c/" keeps "a" and "c" and
// gives "/a/c/". A ".." at the root is dropped, and an empty input gives "/".
std::string cleanUrlPath(std::string_view path) {
    std::vector<std::string_view> kept;
    std::string_view rest = path;
    while (!rest.empty()) {
        size_t slash = rest.find('/');
        std::string_view seg = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
        if (seg.empty() || seg == ".")
            continue;
        if (seg == "..") {
            if (!kept.empty())
                kept.pop_back();
            continue;
        }
        kept.push_back(seg);
    }
    // Returned before `out` exists: GCC 12 at -O3 takes `out = "/"` on a string built here for
    // an overlapping copy (a false -Werror=restrict, GCC bug 105329).
    if (kept.empty())
        return "/";
    std::string out;
    out.reserve(path.size() + 1);
    for (std::string_view seg : kept) {
        out += '/';
        out += seg;
    }
    // Something was kept, so path is not empty here. Only a literal final slash survives:
    // "/a/b/.." becomes "/a".
    if (path.back() == '/')
        out += '/';
    return out;
}

// Decodes exactly once, so "%2541" becomes "%41", and leaves "+" alone. One bad escape fails the
// whole text.
std::optional<std::string> percentDecode(std::string_view text) {
    auto hexValue = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    };
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // Two digits must follow: "%4" fails here as 0 + 2 >= 2, while "%41" passes as 2 < 3.
        if (i + 2 >= text.size())
            return std::nullopt;
        int hi = hexValue(text[i + 1]), lo = hexValue(text[i + 2]);
        if (hi < 0 || lo < 0)
            return std::nullopt;
        // For "%2F" this is 2 * 16 + 15 = 47, the slash.
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    return out;
}

} // namespace zorna::http

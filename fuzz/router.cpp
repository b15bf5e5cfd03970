// The router: path cleaning, percent decoding and matching against the panel's own patterns.
#include "web/http/router.hpp"
#include "common.hpp"

namespace {

using namespace zorna;

// HEAD, PUT and OPTIONS have no row in the route table below, so they cover requests whose method
// no route names.
constexpr std::string_view methods[] = {"GET", "HEAD", "POST", "DELETE", "PUT", "OPTIONS"};

// A handler that names its route, so the answer shows which one ran.
http::Handler named(std::string tag) {
    // The tag is captured by copy because the handler outlives this call.
    return [tag](http::Request& req, http::Response& res) {
        for (const auto& [name, value] : req.params)
            FUZZ_CHECK(!value.empty()); // a placeholder stands for a non-empty segment
        res.body = tag;
    };
}

const http::Router& router() {
    static const http::Router r = [] {
        http::Router r;
        // Some patterns overlap on purpose of coverage: GET /api/updates/log fits both its literal
        // row and /api/{any}/log, and GET /api/jobs/log fits both /api/jobs/{id} and
        // /api/{any}/log.
        const std::pair<std::string_view, std::string_view> routes[] = {
            {"GET", "/api/health"},
            {"GET", "/api/info"},
            {"GET", "/api/me"},
            {"POST", "/api/login"},
            {"GET", "/api/domains"},
            {"POST", "/api/domains"},
            {"DELETE", "/api/domains/{name}"},
            {"POST", "/api/domains/{name}/ssl"},
            {"POST", "/api/domains/{name}/php"},
            {"GET", "/api/jobs/{id}"},
            {"GET", "/api/updates/log"},
            {"POST", "/api/updates/{file}/install"},
            {"GET", "/api/{any}/log"},
        };
        for (const auto& [method, pattern] : routes)
            r.add(method, pattern, named(std::string(method) + " " + std::string(pattern)),
                  {.runInline = method == "GET"});
        r.setFallback(named("fallback"));
        return r;
    }();
    return r;
}

// True for a rooted path without empty, "." or ".." segments. The loop finds dot segments inside
// the path, the last line one at its end: "/a/.." is caught only there. A trailing slash is
// allowed, so "/a/" passes.
bool clean(std::string_view p) {
    if (!p.starts_with('/') || p.find("//") != std::string_view::npos)
        return false;
    for (std::string_view seg : {"/./", "/../"})
        if (p.find(seg) != std::string_view::npos)
            return false;
    return !p.ends_with("/.") && !p.ends_with("/..");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view in = fuzz::bytes(data, size);
    const std::string_view method = methods[fuzz::takeByte(in) % std::size(methods)];

    const std::string cleaned = http::cleanUrlPath(in);
    FUZZ_CHECK(clean(cleaned));
    // Cleaning must be idempotent: a cleaned path cleaned again stays the same.
    FUZZ_CHECK(http::cleanUrlPath(cleaned) == cleaned);

    // An escape shrinks from three characters to one, so decoding never lengthens the text. Input
    // without '%' must come back unchanged, and only input with '%' may be refused.
    if (auto decoded = http::percentDecode(in)) {
        FUZZ_CHECK(decoded->size() <= in.size());
        if (in.find('%') == std::string_view::npos)
            FUZZ_CHECK(*decoded == in);
    } else {
        FUZZ_CHECK(in.find('%') != std::string_view::npos);
    }

    http::Request req;
    fuzz::ChunkedBody body("", 1);
    req.method = method;
    // The router gets the raw input, not the cleaned path. For "/a?b=1" the path is "/a" and the
    // query "b=1"; without '?', substr(0, npos) takes everything as the path.
    req.target = in;
    const size_t q = in.find('?');
    req.path = in.substr(0, q);
    req.query = q == std::string_view::npos ? std::string_view() : in.substr(q + 1);
    req.body = &body;
    http::Response res;
    const http::Router::Match match = router().match(req);
    router().dispatch(match, req, res);
    FUZZ_CHECK(res.status >= 200 && res.status < 600);
    // A permanent redirect is useless to a client without its target, so the header must be
    // present.
    if (res.status == 301) {
        const std::string* location = res.get("Location");
        FUZZ_CHECK(location != nullptr);
    }
    return 0;
}

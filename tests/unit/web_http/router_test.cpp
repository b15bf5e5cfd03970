/*
 * Checks how a router picks the handler for a request or answers by itself with a redirect or an
 * error, and how paths, escapes, headers and cookies are read. No server or socket takes part:
 * each routing test fills a Request by hand, passes it to dispatch() or match() and looks at what
 * comes back. The handlers write their own name and the captured parameters into the body, so a
 * wrong choice shows up as a wrong string. Path and query must already be split when the router
 * gets them, while the path is still percent-encoded.
 */
#include <gtest/gtest.h>

#include "web/http/router.hpp"

namespace zorna::http {
namespace {

// Each route answers with its own name, so the test sees which one won.
Handler named(std::string name) {
    // Captures name by value, since the parameter is gone by the time the route is called.
    return [name](Request& req, Response& res) {
        res.body = name;
        // Parameters are expected in path order, not sorted: "post-any-action name=a.de
        // action=php".
        for (const auto& [key, value] : req.params)
            res.body += " " + key + "=" + value;
    };
}

Router makeRouter() {
    Router r;
    // Registered from least to most specific on purpose: order must not matter.
    r.add("POST", "/api/domains/{name}/{action}", named("post-any-action"));
    r.add("POST", "/api/domains/{name}/ssl", named("post-ssl"));
    r.add("DELETE", "/api/domains/{name}", named("delete-domain"));
    // Fits any GET path of two segments under /api, so GET /api/login lands here although login is
    // registered for POST only.
    r.add("GET", "/api/{what}", named("get-what"));
    r.add("GET", "/api/health", named("health"));
    r.add("POST", "/api/login", named("login"));
    r.add("GET", "/api/jobs/{id}", named("job"));
    // GET /api/jobs/x fits this route and /api/jobs/{id}; the literal "jobs" stands further left
    // than the literal "x", so the job route wins.
    r.add("GET", "/api/{a}/x", named("param-first"));
    r.add("GET", "/api/jobs/{id}/log", named("never-beats-literal")); // different length
    r.add("GET", "/x/{a}/{b}", named("x-params"));
    // /x/lit/lit fits this route, the next one and the one before. The second segment decides
    // first, and only this route has a literal there.
    r.add("GET", "/x/lit/{b}", named("x-lit-first"));
    r.add("GET", "/x/{a}/lit", named("x-lit-second"));
    // Serves GET and HEAD only, but still counts for Allow: PATCH /api/domains/a.de gets "DELETE,
    // GET, HEAD", where just DELETE comes from a route of that path.
    r.setFallback(named("files"));
    return r;
}

// One request and the answer expected for it. location and allow left empty mean that the answer
// must not carry a value in that header.
struct Case {
    std::string method;
    std::string target;
    int status;
    std::string body;          // exact, when status is 200
    std::string location = ""; // for 301
    std::string allow = "";    // for 405
    // HEAD rows still expect the full body in the Response; this flag is what tells them from GET.
    bool headOnly = false;
};

TEST(Router, DispatchTable) {
    const Case cases[] = {
        {"GET", "/api/health", 200, "health"},
        {"HEAD", "/api/health", 200, "health", "", "", true},
        {"GET", "/api/other", 200, "get-what what=other"},
        {"GET", "/api/jobs/42", 200, "job id=42"},
        {"GET", "/api/jobs/42/log", 200, "never-beats-literal id=42"},
        // literal segments win, left to right
        {"POST", "/api/domains/a.de/ssl", 200, "post-ssl name=a.de"},
        {"POST", "/api/domains/a.de/php", 200, "post-any-action name=a.de action=php"},
        {"GET", "/x/lit/lit", 200, "x-lit-first b=lit"},
        {"GET", "/x/other/lit", 200, "x-lit-second a=other"},
        {"GET", "/x/1/2", 200, "x-params a=1 b=2"},
        {"GET", "/api/jobs/x", 200, "job id=x"},
        // parameters are percent-decoded; an encoded slash stays inside its segment
        {"DELETE", "/api/domains/a%2Fb", 200, "delete-domain name=a/b"},
        {"DELETE", "/api/domains/%C3%A4.de", 200, "delete-domain name=\xC3\xA4.de"},
        {"GET", "/api/he%61lth", 200, "health"},
        // every other GET path goes to the fallback, HEAD too
        {"GET", "/", 200, "files"},
        {"GET", "/domains", 200, "files"},
        {"GET", "/api/nothing/deeper", 200, "files"},
        {"GET", "/api/login", 200, "get-what what=login"},
        {"HEAD", "/app.js", 200, "files", "", "", true},
        {"GET", "/api/health/", 200, "files"},
        // a route for other methods only: 405 with the methods that exist
        {"POST", "/api/nothing", 405, "Method Not Allowed", "", "GET, HEAD"},
        {"PUT", "/api/login", 405, "Method Not Allowed", "", "GET, HEAD, POST"},
        {"GET", "/api/domains/a.de", 200, "files"},
        {"PATCH", "/api/domains/a.de", 405, "Method Not Allowed", "", "DELETE, GET, HEAD"},
        // not in clean form: 301 to the clean path, trailing slash and query kept
        {"GET", "//api//health", 301, "", "/api/health"},
        {"GET", "/api/./health?x=1&y", 301, "", "/api/health?x=1&y"},
        {"GET", "/a/b/../c/", 301, "", "/a/c/"},
        {"GET", "/../../etc/passwd", 301, "", "/etc/passwd"},
        {"GET", "/%2e%2e/%2E%2e/etc/passwd", 301, "", "/etc/passwd"},
        {"GET", "/a/%2e/b", 301, "", "/a/b"},
        {"POST", "/api//login", 301, "", "/api/login"},
        {"HEAD", "/x/./", 301, "", "/x/", "", true},
        // a clean form that a browser would take for another host is not redirected to
        {"GET", "/\\evil.example/.", 404, "Not Found"},
        {"GET", "/./\\evil.example", 404, "Not Found"},
        {"GET", "/a/../\\evil.example/", 404, "Not Found"},
        {"GET", "/%2e/\\evil.example", 404, "Not Found"},
        {"GET", "/x/\\evil.example/.", 301, "", "/x/\\evil.example"},
        // malformed escapes
        {"GET", "/api/%zz", 400, "Bad Request"},
        {"GET", "/api/%4", 400, "Bad Request"},
    };
    Router router = makeRouter();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method + " " + c.target);
        // A new Request and Response for each row keep parameters, status and headers of one row
        // out of the next.
        Request req;
        req.method = c.method;
        req.target = c.target;
        size_t q = c.target.find('?');
        req.path = c.target.substr(0, q);
        // Without the check, npos + 1 would wrap to 0 and the whole target would become the query.
        // For "/api/./health?x=1&y" the path is "/api/./health" and the query "x=1&y", which the
        // redirect has to put back.
        req.query = q == std::string::npos ? "" : c.target.substr(q + 1);
        Response res;
        router.dispatch(req, res);
        EXPECT_EQ(res.status, c.status);
        // Redirect rows give no body to compare; the bodies of 400, 404 and 405 are checked as
        // well as those of 200.
        if (c.status != 301) {
            EXPECT_EQ(res.body, c.body);
        }
        const std::string* location = res.get("Location");
        EXPECT_EQ(location ? *location : "", c.location);
        const std::string* allow = res.get("Allow");
        EXPECT_EQ(allow ? *allow : "", c.allow);
        EXPECT_EQ(res.headOnly, c.headOnly);
    }
}

TEST(Router, WithoutFallbackUnknownPathsAre404) {
    Router r;
    r.add("GET", "/a", named("a"));
    // A path that no route fits is 404 for either method. 405 would need a route for the same path
    // under another method.
    for (const char* method : {"GET", "POST"}) {
        Request req;
        req.method = method;
        req.target = req.path = "/b";
        Response res;
        r.dispatch(req, res);
        EXPECT_EQ(res.status, 404) << method;
        // A null pointer means the header is absent, which an empty value would not prove.
        EXPECT_EQ(res.get("Allow"), nullptr);
    }
}

// The panel's requests per minute: every answer counts, the router's own 404 and 301 too.
TEST(Router, CountsEveryDispatchedRequest) {
    std::atomic<uint64_t> count{0};
    Router counting;
    counting.countRequests(&count);
    counting.add("GET", "/a", named("a"));
    // The move must take the counter pointer along, since only the new router dispatches: one
    // handler answer, one 404 and one 301 make 3.
    Router r = std::move(counting);
    for (const char* path : {"/a", "/b", "//a"}) {
        Request req;
        req.method = "GET";
        req.target = req.path = path;
        Response res;
        r.dispatch(req, res);
    }
    EXPECT_EQ(count.load(), 3u);
}

TEST(Router, MatchTellsWhereToRun) {
    Router r;
    r.add("GET", "/fast", named("fast"), {.runInline = true});
    r.add("GET", "/slow", named("slow"));
    // match() gets no Response: it only chooses, and running the handler is left to the caller.
    auto matchOf = [&](std::string method, std::string path) {
        Request req;
        req.method = std::move(method);
        req.target = req.path = std::move(path);
        return r.match(req);
    };
    EXPECT_TRUE(matchOf("GET", "/fast").runInline);
    EXPECT_NE(matchOf("GET", "/fast").handler, nullptr);
    EXPECT_FALSE(matchOf("GET", "/slow").runInline);
    // HEAD finds the GET route and takes over its runInline.
    EXPECT_TRUE(matchOf("HEAD", "/fast").runInline);
    // answers of the router itself are cheap
    Router::Match redirect = matchOf("GET", "/a/../fast");
    EXPECT_EQ(redirect.handler, nullptr);
    EXPECT_TRUE(redirect.runInline);
    // The path exists for GET only and there is no fallback, so the router answers this itself and
    // names no handler.
    EXPECT_EQ(matchOf("POST", "/slow").handler, nullptr);
}

TEST(Router, CleanUrlPath) {
    // A trailing slash survives only if the input ends in one: "/a/b/.." gives "/a", but
    // "/a/b/../" gives "/a/". A ".." at the root is dropped, a missing leading slash is added, and
    // "..." is an ordinary name.
    const std::pair<const char*, const char*> cases[] = {
        {"", "/"},
        {"/", "/"},
        {"//", "/"},
        {"/a/b", "/a/b"},
        {"/a/b/", "/a/b/"},
        {"/a//b", "/a/b"},
        {"/a/./b", "/a/b"},
        {"/a/b/..", "/a"},
        {"/a/b/../", "/a/"},
        {"/../a", "/a"},
        {"/..", "/"},
        {"/a/.", "/a"},
        {"/a/./", "/a/"},
        {"a/b", "/a/b"},
        {"/a/.../b", "/a/.../b"},
        {"/.well-known/x", "/.well-known/x"},
    };
    for (auto [in, want] : cases)
        EXPECT_EQ(cleanUrlPath(in), want) << in;
}

TEST(Router, PercentDecode) {
    // nullopt marks a malformed escape, so it can't be mistaken for decoded text. A plus sign
    // stays as it is. The NUL row builds its string by length, because a "\0" literal would
    // convert to an empty string.
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"plain", "plain"},
        {"a%2Fb", "a/b"},
        {"a%2fb", "a/b"},
        {"%41%42%43", "ABC"},
        {"%C3%A4", "\xC3\xA4"},
        {"a+b", "a+b"},
        {"%00", std::string(1, '\0')},
        {"%", std::nullopt},
        {"%4", std::nullopt},
        {"%g1", std::nullopt},
        {"abc%", std::nullopt},
    };
    for (const auto& [in, want] : cases)
        EXPECT_EQ(percentDecode(in), want) << in;
}

TEST(Request, HeadersAndCookies) {
    Request req;
    // Two cookie headers, spelled differently and both naming zorna_session: lookup must search
    // both, and the first value found wins.
    req.headers = {{"Content-Type", "text/plain"},
                   {"Cookie", "a=1; zorna_session=tok; b=2"},
                   {"cookie", "c=\"quoted\"; zorna_session=second"},
                   {"X-Empty", ""}};
    EXPECT_EQ(req.header("content-type"), "text/plain");
    EXPECT_EQ(req.header("X-EMPTY"), "");
    // A missing header is nullopt, while one that is present without a value is an empty string.
    EXPECT_EQ(req.header("missing"), std::nullopt);
    EXPECT_EQ(req.cookie("zorna_session"), "tok");
    EXPECT_EQ(req.cookie("c"), "quoted");
    EXPECT_EQ(req.cookie("b"), "2");
    // The whole name must match; being the start of zorna_session is not enough.
    EXPECT_EQ(req.cookie("zorna"), std::nullopt);
    req.params = {{"name", "x"}};
    EXPECT_EQ(req.param("name"), "x");
    // Unlike header() and cookie(), param() gives an empty string for an unknown name.
    EXPECT_EQ(req.param("id"), "");
}

TEST(Response, SetReplacesAllOfThatName) {
    Response res;
    res.add("Set-Cookie", "a=1");
    res.add("set-cookie", "b=2");
    res.add("X", "1");
    // Names compare without regard to case, so both cookies go and one takes their place: three
    // entries become two, and X stays.
    res.set("SET-COOKIE", "c=3");
    ASSERT_EQ(res.headers.size(), 2u);
    EXPECT_EQ(*res.get("set-cookie"), "c=3");
    EXPECT_EQ(*res.get("x"), "1");
    EXPECT_EQ(res.get("y"), nullptr);
}

} // namespace
} // namespace zorna::http

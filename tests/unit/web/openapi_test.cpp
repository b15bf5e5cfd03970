/*
 * Checks that apiDescription joins a router's registrations with a list of described rows into one
 * JSON document, or fails with the mismatches named. The first test keeps the router fixed and
 * varies the rows; the second parses the finished document and compares security and statuses for
 * each path and method. No request is dispatched, so the handlers are never run.
 */
#include "web/openapi.hpp"

#include <gtest/gtest.h>

#include "web/endpoint.hpp"

namespace zorna::web {
namespace {

void nothing(http::Request&, http::Response&) {}

// Each row lists only a 200 answer, so any other status found in the document must have been added
// by apiDescription.
ApiOperation row(std::string method, std::string path) {
    return {std::move(method),
            std::move(path),
            "Zeile",
            {},
            {},
            {},
            {{200, "gut", {{"type", "object"}}}}};
}

// The description and the router must name the same routes: a route nobody described and a row
// whose route went away both keep the document from being made, each named in the error.
TEST(ApiDescription, RefusesRoutesWithoutRowsAndRowsWithoutRoutes) {
    struct Case {
        std::string name;
        std::vector<ApiOperation> rows;
        std::vector<std::string> named; // in the error; none: the document is made
    };
    // One row for each route of the router below, the fallback included; the cases drop rows by
    // index or append strangers.
    const std::vector<ApiOperation> all = {row("GET", "/api/a"), row("POST", "/api/a/{id}"),
                                           row("GET", std::string(fallbackPattern))};
    // Routes and rows are matched by method and by the literal path, placeholder names included:
    // {name} does not stand for {id}, so that row counts as one without a route.
    const Case cases[] = {
        {"complete", all, {}},
        {"a route without its row", {all[0], all[2]}, {"ohne Beschreibung: POST /api/a/{id}"}},
        {"the embedded files without their row", {all[0], all[1]}, {"GET /{path}"}},
        {"a row for another method",
         {all[0], all[2], row("PUT", "/api/a/{id}")},
         {"ohne Beschreibung: POST /api/a/{id}", "nicht vorhanden: PUT /api/a/{id}"}},
        {"a row for a placeholder of another name",
         {all[0], all[1], all[2], row("POST", "/api/a/{name}")},
         {"nicht vorhanden: POST /api/a/{name}"}},
    };
    http::Router router;
    router.add("GET", "/api/a", nothing, {.access = accessLogin});
    router.add("POST", "/api/a/{id}", nothing, {.access = accessSession});
    router.setFallback(nothing);
    for (const Case& c : cases) {
        auto doc = apiDescription(router, c.rows);
        // The document exists exactly when a case names no mismatch.
        EXPECT_EQ(doc.has_value(), c.named.empty()) << c.name;
        if (doc)
            continue;
        // Each text is searched for within one message, since a single error reports both
        // directions, as the PUT case needs.
        for (const std::string& text : c.named)
            EXPECT_NE(doc.error().message().find(text), std::string::npos)
                << c.name << ": " << doc.error().message();
    }
}

// Who may call a route comes from its registration, whatever its row says.
TEST(ApiDescription, SecurityFollowsTheRegistration) {
    // No fallback is set here, so the rows need none for it.
    http::Router router;
    router.add("GET", "/api/open", nothing);
    router.add("GET", "/api/any", nothing, {.access = accessLogin});
    router.add("DELETE", "/api/any", nothing, {.access = accessLogin});
    router.add("POST", "/api/own", nothing, {.access = accessSession});
    auto text = apiDescription(router, {row("GET", "/api/open"), row("GET", "/api/any"),
                                        row("DELETE", "/api/any"), row("POST", "/api/own")});
    ASSERT_TRUE(text) << text.error().message();
    const json doc = json::parse(*text);
    // Being const, this object cannot gain keys through []; looking up an absent one breaks the
    // JSON library's precondition, so the cases may name only paths and methods the document has.
    const json& paths = doc["paths"];
    struct Case {
        std::string path, method;
        json security;
        std::vector<std::string> statuses;
    };
    // HEAD has no row or registration of its own and appears beside GET. Entries of a security
    // array are alternatives, while the names inside one entry are needed together. In this table
    // 403 goes with panelHeader and 429 with apiToken: GET on /api/any has only the latter, POST
    // on /api/own only the former.
    const Case cases[] = {
        {"/api/open", "get", json::array(), {"200"}},
        {"/api/open", "head", json::array(), {"200"}},
        {"/api/any",
         "get",
         R"([{"session":[]},{"apiToken":["read"]}])"_json,
         {"200", "400", "401", "429"}},
        {"/api/any",
         "head",
         R"([{"session":[],"panelHeader":[]},{"apiToken":["read"]}])"_json,
         {"200", "400", "401", "403", "429"}},
        {"/api/any",
         "delete",
         R"([{"session":[],"panelHeader":[]},{"apiToken":["write"]}])"_json,
         {"200", "400", "401", "403", "429"}},
        {"/api/own",
         "post",
         R"([{"session":[],"panelHeader":[]}])"_json,
         {"200", "400", "401", "403"}},
    };
    for (const Case& c : cases) {
        const json& op = paths[c.path][c.method];
        EXPECT_EQ(op["security"], c.security) << c.path << " " << c.method;
        std::vector<std::string> statuses;
        for (const auto& [status, answer] : op["responses"].items())
            statuses.push_back(status);
        // Sorted so that the comparison does not hang on the order of keys in the document.
        std::ranges::sort(statuses);
        EXPECT_EQ(statuses, c.statuses) << c.path << " " << c.method;
    }
    // A HEAD answer carries no body, so its 200 must not describe one although the GET row does.
    EXPECT_TRUE(paths["/api/any"]["get"]["responses"]["200"].contains("content"));
    EXPECT_FALSE(paths["/api/any"]["head"]["responses"]["200"].contains("content"));
}

} // namespace
} // namespace zorna::web

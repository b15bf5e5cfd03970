#pragma once
// The API's OpenAPI 3.1 description, GET /api/openapi.json. Paths, methods, path parameters, who
// may call a route and the scope a token needs come from the router's own table; what a route
// takes and answers comes from its row in apiOperations (web/openapi_routes.cpp). The document
// is built once, at start, and a route without a row (or a row without its route) is an error
// there, so a route cannot be served undescribed.
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "web/http/router.hpp"

namespace zorna::web {

// One answer of a route: its status, what it means and its body's schema (null: no body).
struct ApiAnswer {
    int status = 200;
    std::string description;
    ojson schema = nullptr;
    std::vector<std::string> contentTypes = {"application/json"};
};

// A parameter of the query string.
struct ApiQuery {
    std::string name;
    std::string description;
    ojson schema;
    bool required = false;
};

// The row of one route: keyed by method and pattern exactly as registered.
struct ApiOperation {
    std::string method;
    std::string path;
    std::string summary;
    std::optional<ojson> body{}; // the request body's schema; none for a route without one
    std::string bodyType{};      // empty: application/json
    std::vector<ApiQuery> query{};
    std::vector<ApiAnswer> answers{};
};

// The pattern under which the embedded files appear: every path without a route of its own.
inline constexpr std::string_view fallbackPattern = "/{path}";

// The panel's rows, one per route and one for the embedded files (GET fallbackPattern).
std::vector<ApiOperation> apiOperations();

// The schema of every error answer, {"error": text}, referenced by the answers.
ojson errorSchemaRef();

// The document for the routes of `router`, as the text served; an error names each route
// without a row and each row without a route.
Result<std::string> apiDescription(const http::Router& router,
                                   const std::vector<ApiOperation>& operations);

// GET /api/openapi.json, answering `document`, which must be filled before the server serves.
void registerOpenApiRoute(http::Router& router, const std::string& document);

} // namespace zorna::web

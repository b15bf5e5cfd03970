#pragma once
// Registration of API endpoints written as plain functions of the panel's state, the request and
// the answer.
//
// Every route registered here, or straight on the router, needs its row in the API description
// (apiOperations in web/openapi_routes.cpp: summary, body and answers, keyed by method and
// path). `serve` checks the table against the router at start and refuses to run while a route
// has no row or a row no route, so a forgotten description fails every test that starts it.
// Who may call a route comes from how it is registered here, not from the row.
#include <string_view>

#include "web/panel.hpp"

namespace zorna::web {

using Endpoint = void (*)(PanelState&, http::Request&, http::Response&);

// The access of a route as the API description reads it from the router's table; a route
// registered without one is public.
inline constexpr std::string_view accessLogin = "login";     // session or API token
inline constexpr std::string_view accessSession = "session"; // session only

// Adds `handler` behind the login check.
inline void addAuthRoute(PanelState& panel, http::Router& router, std::string_view method,
                         std::string_view pattern, http::Handler handler,
                         http::RouteOptions options = {}) {
    options.access = accessLogin;
    router.add(method, pattern, auth(panel, std::move(handler)), options);
}

inline void addAuthRoute(PanelState& panel, http::Router& router, std::string_view method,
                         std::string_view pattern, Endpoint endpoint,
                         http::RouteOptions options = {}) {
    addAuthRoute(
        panel, router, method, pattern,
        [&panel, endpoint](http::Request& req, http::Response& res) { endpoint(panel, req, res); },
        options);
}

// Adds `endpoint` behind the login check that admits sessions only: the account's own settings.
inline void addSessionRoute(PanelState& panel, http::Router& router, std::string_view method,
                            std::string_view pattern, Endpoint endpoint) {
    router.add(
        method, pattern,
        sessionAuth(panel, [&panel, endpoint](http::Request& req,
                                              http::Response& res) { endpoint(panel, req, res); }),
        {.access = accessSession});
}

} // namespace zorna::web

#pragma once
// Registration of API endpoints written as plain functions of the Server.
#include <string_view>

#include "web/panel.hpp"

namespace zorna::web {

using Endpoint = void (*)(PanelState&, http::Request&, http::Response&);

// Adds `endpoint` behind the login check.
inline void addAuthRoute(PanelState& panel, http::Router& router, std::string_view method,
                         std::string_view pattern, Endpoint endpoint,
                         http::RouteOptions options = {}) {
    router.add(method, pattern,
               auth(panel, [&panel, endpoint](http::Request& req, http::Response& res) {
                   endpoint(panel, req, res);
               }),
               options);
}

// Adds `endpoint` behind the login check that admits sessions only: the account's own settings.
inline void addSessionRoute(PanelState& panel, http::Router& router, std::string_view method,
                            std::string_view pattern, Endpoint endpoint) {
    router.add(method, pattern,
               sessionAuth(panel, [&panel, endpoint](http::Request& req, http::Response& res) {
                   endpoint(panel, req, res);
               }));
}

} // namespace zorna::web

#pragma once
// The embedded browser application and the security headers of every response.
#include <string_view>
#include <vector>

#include "web/http/http.hpp"

namespace zorna::web {

// GET handler for every path without a route: an embedded file, or index.html for unknown paths.
void serveEmbedded(http::Request& request, http::Response& response);

// Content type by file extension; text types carry "; charset=utf-8".
std::string_view contentTypeFor(std::string_view path);

// The security headers the server sends with every response.
std::vector<http::Header> securityHeaders();

} // namespace zorna::web

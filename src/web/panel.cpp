// The API's JSON conventions, the access check and the small endpoints.
#include "web/panel.hpp"

#include <algorithm>
#include <sstream>

#include "core/log.hpp"
#include "paths/paths.hpp"
#include "store/store.hpp"
#include "web/answers.hpp"
#include "web/endpoint.hpp"
#include "web/error_status.hpp"
#include "web/files.hpp"
#include "web/session.hpp"
#include "web/tokens.hpp"

namespace zorna::web {
namespace {

constexpr size_t activityPage = 100;

} // namespace

namespace {

// Shared by writeJSON() and the health endpoint, which sends a prepared text instead of
// serialising a value.
void jsonHead(http::Response& response, int status) {
    response.status = status;
    response.set("Content-Type", "application/json; charset=utf-8");
    response.set("Cache-Control", "no-store");
}

} // namespace

void writeJson(http::Response& response, int status, const ojson& value) {
    jsonHead(response, status);
    response.body = jsonCompact(value);
    response.body += '\n';
}

void writeError(http::Response& response, int status, std::string_view message) {
    ojson body = ojson::object();
    body["error"] = message;
    writeJson(response, status, body);
}

void writeError(http::Response& response, int status, const Error& error) {
    writeError(response, errorStatus(error, status), error.message());
}

Result<json> readJsonBody(http::Request& request) {
    // Grown piece by piece: most bodies are small, and only a few reach the limit.
    std::string data;
    char piece[16 * 1024];
    while (data.size() < maxJsonBody) {
        const size_t want = std::min(sizeof piece, maxJsonBody - data.size());
        auto n = request.body->read(std::span<char>(piece, want));
        if (!n)
            return zorna::fail(std::string(errBadRequest));
        if (*n == 0)
            break;
        data.append(piece, *n);
    }
    const bool full = data.size() == maxJsonBody;
    const bool endsInNumber = full && std::string_view("0123456789.eE+-").contains(data.back());

    // The stream reader decodes the first value and leaves whatever follows it unread.
    std::istringstream in(std::move(data));
    json value;
    try {
        in >> value;
    } catch (const json::exception&) {
        return zorna::fail(std::string(errBadRequest));
    }
    // A number running up to the very end of a full buffer may go on beyond the limit: it did
    // not end within it. Every other kind of value ends with a character of its own.
    if (endsInNumber && value.is_number() && in.peek() == std::char_traits<char>::eof())
        return zorna::fail(std::string(errBadRequest));
    return value;
}

namespace {

http::Handler checked(PanelState& panel, http::Handler handler, bool tokens) {
    return [&panel, tokens, handler = std::move(handler)](http::Request& req, http::Response& res) {
        // A token is a credential of its own: no cookie, and no header, since nothing sends it
        // by itself the way a browser sends a cookie.
        if (auto bearer = bearerCredential(req)) {
            if (!tokens || req.cookie(cookieName()))
                return (void)refusedForApiToken(req, res);
            if (admitApiToken(panel, req, res, *bearer))
                handler(req, res);
            return;
        }
        if (req.method != "GET" && !hasRequiredHeader(req))
            return writeError(res, 403, "Anfrage abgelehnt");
        auto token = req.cookie(cookieName());
        if (!token)
            return writeError(res, 401, "nicht angemeldet");
        const std::string key = sessionKey(*token);
        std::string user = panel.st.view([&](const store::Data& d) {
            auto it = d.sessions.find(key);
            if (it == d.sessions.end() || !(Time::now() < it->second.expires))
                return std::string();
            return it->second.user;
        });
        if (user.empty())
            return writeError(res, 401, "Sitzung abgelaufen");
        req.user = std::move(user);
        handler(req, res);
    };
}

} // namespace

http::Handler auth(PanelState& panel, http::Handler handler) {
    return checked(panel, std::move(handler), true);
}

http::Handler sessionAuth(PanelState& panel, http::Handler handler) {
    return checked(panel, std::move(handler), false);
}

std::string currentUser(const http::Request& request) {
    if (request.apiToken.empty())
        return request.user;
    return request.user + " (API: " + request.apiToken + ")";
}

void logAct(PanelState& panel, std::string_view user, std::string_view text) {
    auto saved = panel.st.update([&](store::Data& d) -> Result<> {
        store::logActivity(d, user, text);
        return {};
    });
    if (!saved)
        logUnsaved(fmt::format("Aktivität „{}“", text), saved.error());
}

void logUnsaved(std::string_view what, const Error& error) {
    logf("{} nicht gespeichert: {}", what, error.message());
}

void registerCoreRoutes(PanelState& panel, http::Router& router) {
    router.add("GET", "/api/health",
               [](http::Request&, http::Response& res) {
                   // Every monitoring probe asks: the same bytes for the life of the process.
                   static const std::string text =
                       jsonCompact(toJson(Health{.level = std::string(build::level),
                                                 .version = std::string(build::version)})) +
                       '\n';
                   jsonHead(res, 200);
                   res.staticBody = text;
               },
               {.runInline = true});

    router.add("GET", "/api/info", [](http::Request&, http::Response& res) {
        writeJson(res, 200,
                  toJson(PanelInfo{.level = std::string(build::level),
                                   .name = std::string(build::displayName),
                                   .version = std::string(build::version)}));
    });

    addAuthRoute(panel, router, "GET", "/api/me", [](http::Request& req, http::Response& res) {
        writeJson(res, 200, toJson(LoggedIn{req.user}));
    });

    addAuthRoute(panel, router, "GET", "/api/activity",
                 [&panel](http::Request&, http::Response& res) {
                     auto entries = panel.st.view([](const store::Data& d) {
                         return recentActivity(d.activity, activityPage);
                     });
                     writeJson(res, 200, writeValue(entries));
                 });

    router.setFallback(serveEmbedded);
}

} // namespace zorna::web

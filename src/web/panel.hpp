#pragma once
// The web panel's shared pieces: the handler set, the JSON conventions of the API and the access
// check. Each area of the API registers its routes through its own register function.
#include <memory>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/json.hpp"
#include "web/http/http.hpp"
#include "web/http/router.hpp"

namespace zorna::store {
class Store;
}

namespace zorna::web {

class LoginLimiter;
class JobWatcher;
struct TwoFactor;

// What every handler of the panel shares. Created once by `serve`; lives as long as the process.
struct PanelState {
    store::Store& st;
    LoginLimiter& limiter;
    JobWatcher& watcher;
    TwoFactor& twoFactor;
    LoginLimiter& tokenLimiter; // unknown API tokens per address
};

inline constexpr size_t maxJsonBody = 1024 * 1024;
inline constexpr std::string_view errBadRequest = "ungültige Anfrage";

// Content-Type JSON, Cache-Control no-store, compact JSON plus a line feed.
void writeJson(http::Response& response, int status, const ojson& value);
// writeJson with {"error": message}.
void writeError(http::Response& response, int status, std::string_view message);
// writeError with the error's message, and the status of its kind where the kind has one
// (errorStatus): `proto::call`'s refusal of an over-long request is 400 at every endpoint.
void writeError(http::Response& response, int status, const Error& error);
// Reads at most 1 MiB of the body and decodes its first JSON value; anything wrong is
// "ungültige Anfrage".
Result<json> readJsonBody(http::Request& request);
template <class T> Result<> readJsonBody(http::Request& request, T& target) {
    json body = TRY(readJsonBody(request));
    if (!readValue(body, target) || !body.is_object())
        return zorna::fail(std::string(errBadRequest));
    return {};
}

// Wraps a handler with the header, cookie and session checks; the login name lands in
// request.user.
// A request with an API token instead (`Authorization: Bearer`) is admitted by the token alone.
http::Handler auth(PanelState& panel, http::Handler handler);
// auth for the account's own settings, which an API token never reaches.
http::Handler sessionAuth(PanelState& panel, http::Handler handler);
// The name activity entries are written under: the login, and for a request with an API token
// the token's name after it ("admin (API: deploy)").
std::string currentUser(const http::Request& request);
// Records an activity entry; a failed save is logged (logUnsaved), the answer stands: the entry
// tells of what was done.
void logAct(PanelState& panel, std::string_view user, std::string_view text);
// Logs "<what> nicht gespeichert: <error>" for a store write whose failure changes no answer: the
// agent's work is done and answered as done, or nobody waits for it.
void logUnsaved(std::string_view what, const Error& error);

// Route registration by area. Each route also needs its row in the API description
// (web/openapi_routes.cpp); web/endpoint.hpp says how.
void registerCoreRoutes(PanelState& panel,
                        http::Router& router); // health, info, me, activity, files
void registerLoginRoutes(PanelState& panel, http::Router& router);     // login, logout, password
void registerDashboardRoutes(PanelState& panel, http::Router& router); // dashboard
void registerDomainRoutes(PanelState& panel, http::Router& router);    // domains, php
void registerServiceRoutes(PanelState& panel, http::Router& router);   // services, jobs, apt
void registerUpdateRoutes(PanelState& panel, http::Router& router);    // panel updates
void registerDatabaseRoutes(PanelState& panel, http::Router& router);  // site databases
void registerTwoFactorRoutes(PanelState& panel, http::Router& router); // account two-factor login
void registerSftpRoutes(PanelState& panel, http::Router& router);      // site SFTP access
void registerTaskRoutes(PanelState& panel, http::Router& router);      // site scheduled tasks
void registerLogRoutes(PanelState& panel, http::Router& router);       // site logs
void registerTokenRoutes(PanelState& panel, http::Router& router);     // account API tokens
void registerBackupRoutes(PanelState& panel, http::Router& router);    // backups and restores

// The `serve` command: store, certificate, routes, housekeeping, listen.
Result<> serve();

} // namespace zorna::web

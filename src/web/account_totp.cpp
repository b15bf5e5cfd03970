// The account's two-factor login: state, set-up, switching on with a first code, switching off
// with the password and a code.
#include <optional>

#include "core/time.hpp"
#include "store/store.hpp"
#include "web/endpoint.hpp"
#include "web/two_factor.hpp"

namespace zorna::web {
namespace {

constexpr std::string_view errWrongCode = "Bestätigungscode falsch";
constexpr std::string_view errAlreadyOn = "Zwei-Faktor-Anmeldung ist bereits eingeschaltet";
constexpr std::string_view errNotOn = "Zwei-Faktor-Anmeldung ist nicht eingeschaltet";
constexpr std::string_view errNoSetup = "Einrichtung abgelaufen – bitte erneut einrichten";
constexpr std::string_view errWrongPassword = "aktuelles Passwort ist falsch";
constexpr std::string_view actOn = "Zwei-Faktor-Anmeldung eingeschaltet";
constexpr std::string_view actOff = "Zwei-Faktor-Anmeldung ausgeschaltet";

struct EnableBody {
    std::string code;
};

Result<> readJson(const json& object, EnableBody& out) {
    TRY(readField(object, "code", out.code));
    return {};
}

struct DisableBody {
    std::string password;
    std::string code;
};

Result<> readJson(const json& object, DisableBody& out) {
    TRY(readField(object, "password", out.password));
    TRY(readField(object, "code", out.code));
    return {};
}

std::optional<store::User> copyUser(store::Store& st, std::string_view name) {
    return st.View([&](const store::Data& d) -> std::optional<store::User> {
        if (const store::User* u = store::FindUser(d, name))
            return *u;
        return std::nullopt;
    });
}

bool enabled(store::Store& st, std::string_view name) {
    return st.View([&](const store::Data& d) {
        const store::User* u = store::FindUser(d, name);
        return u && !u->totpSecret.empty();
    });
}

void answerOk(http::Response& res) {
    ojson answer = ojson::object();
    answer["ok"] = true;
    writeJSON(res, 200, answer);
}

void state(Server& server, http::Request& req, http::Response& res) {
    ojson answer = ojson::object();
    answer["enabled"] = enabled(server.st, currentUser(req));
    writeJSON(res, 200, answer);
}

void setup(Server& server, http::Request& req, http::Response& res) {
    const std::string name = currentUser(req);
    if (enabled(server.st, name))
        return fail(res, 400, errAlreadyOn);
    auto secret = newTotpSecret();
    if (!secret)
        return fail(res, 500, secret.error().message());
    const std::string uri = otpauthUri(name, *secret);
    auto svg = qrSvg(uri);
    if (!svg)
        return fail(res, 500, svg.error().message());
    server.twoFactor.setups.put(name, *secret);
    ojson answer = ojson::object();
    answer["secret"] = *secret;
    answer["uri"] = uri;
    answer["svg"] = *svg;
    writeJSON(res, 200, answer);
}

void enable(Server& server, http::Request& req, http::Response& res) {
    EnableBody body;
    if (!readJSON(req, body))
        return fail(res, 400, errBadRequest);
    const std::string name = currentUser(req);
    std::optional<std::string> secret = server.twoFactor.setups.get(name);
    if (!secret)
        return fail(res, 400, errNoSetup);
    // A fresh record takes the secret only through this first code.
    store::User candidate{.totpSecret = *secret};
    if (!acceptSecondFactor(candidate, body.code, Time::now().seconds))
        return fail(res, 400, errWrongCode);
    auto codes = makeRecoveryCodes();
    if (!codes)
        return fail(res, 500, codes.error().message());

    auto saved = server.st.Update([&](store::Data& d) -> Result<> {
        store::User* user = store::FindUser(d, name);
        if (!user)
            return zorna::fail("nicht angemeldet");
        if (!user->totpSecret.empty())
            return zorna::fail(std::string(errAlreadyOn));
        user->totpSecret = *secret;
        user->totpStep = candidate.totpStep; // the confirming code cannot log in as well
        user->recoveryCodes = codes->stored;
        store::Log(d, name, actOn);
        return {};
    });
    if (!saved)
        return fail(res, 400, saved.error().message());
    server.twoFactor.setups.drop(name);
    ojson answer = ojson::object();
    answer["recovery_codes"] = codes->shown;
    writeJSON(res, 200, answer);
}

void disable(Server& server, http::Request& req, http::Response& res) {
    DisableBody body;
    if (!readJSON(req, body))
        return fail(res, 400, errBadRequest);
    const std::string name = currentUser(req);
    std::optional<store::User> user = copyUser(server.st, name);
    if (!user || user->totpSecret.empty())
        return fail(res, 400, errNotOn);
    // The derivation runs outside the store's lock; the commit checks the hash is unchanged.
    if (!store::VerifyPassword(&*user, body.password))
        return fail(res, 400, errWrongPassword);

    auto saved = server.st.Update([&](store::Data& d) -> Result<> {
        store::User* live = store::FindUser(d, name);
        if (!live || live->totpSecret.empty())
            return zorna::fail(std::string(errNotOn));
        if (live->hash != user->hash || live->salt != user->salt || live->iter != user->iter)
            return zorna::fail(std::string(errWrongPassword));
        if (!acceptSecondFactor(*live, body.code, Time::now().seconds))
            return zorna::fail(std::string(errWrongCode));
        store::DisableTwoFactor(*live);
        store::Log(d, name, actOff);
        return {};
    });
    if (!saved)
        return fail(res, 400, saved.error().message());
    answerOk(res);
}

} // namespace

void registerTwoFactorRoutes(Server& server, http::Router& router) {
    addAuthRoute(server, router, "GET", "/api/account/totp", state);
    addAuthRoute(server, router, "POST", "/api/account/totp/setup", setup);
    addAuthRoute(server, router, "POST", "/api/account/totp/enable", enable);
    addAuthRoute(server, router, "POST", "/api/account/totp/disable", disable);
}

} // namespace zorna::web

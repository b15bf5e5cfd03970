// The account's two-factor login: state, set-up with the password, switching on with a first
// code, switching off with the password and a code. A change ends the login's other sessions.
// Passwords are checked as logins are: counted for the address, through the logins' gate; codes
// through the login's code counter.
#include <optional>

#include "core/time.hpp"
#include "store/store.hpp"
#include "web/answers.hpp"
#include "web/endpoint.hpp"
#include "web/login.hpp"
#include "web/session.hpp"
#include "web/two_factor.hpp"

namespace zorna::web {
namespace {

constexpr std::string_view errWrongCode = "Bestätigungscode falsch";
// Password and code refused alike, so that a session alone learns neither.
constexpr std::string_view errWrongEither = "Passwort oder Bestätigungscode falsch";
constexpr std::string_view errAlreadyOn = "Zwei-Faktor-Anmeldung ist bereits eingeschaltet";
constexpr std::string_view errNotOn = "Zwei-Faktor-Anmeldung ist nicht eingeschaltet";
constexpr std::string_view errNoSetup = "Einrichtung abgelaufen – bitte erneut einrichten";
constexpr std::string_view actOn = "Zwei-Faktor-Anmeldung eingeschaltet";
constexpr std::string_view actOff = "Zwei-Faktor-Anmeldung ausgeschaltet";

// A stored secret is itself the switch: there is no separate flag. An unknown user counts as not
// enabled.
bool enabled(store::Store& st, std::string_view name) {
    return st.view([&](const store::Data& d) {
        const store::User* u = store::findUser(d, name);
        return u && !u->totpSecret.empty();
    });
}

// Answers 429 while the client's address or the login's codes are locked out.
bool refusedWhileEitherLocked(PanelState& panel, const http::Request& req, http::Response& res,
                              const std::string& name) {
    if (refusedWhileLocked(panel, req, res))
        return true;
    const auto left = panel.twoFactor.codes.blocked(name);
    if (left <= CodeLimiter::Clock::duration::zero())
        return false;
    answerLocked(res, left);
    return true;
}

// Every session of the login but the one making the change.
void endOtherSessions(store::Data& d, const std::string& name, const http::Request& req) {
    const std::string keep = sessionKey(req.cookie(cookieName()).value_or(""));
    std::erase_if(d.sessions, [&](const auto& entry) {
        return entry.second.user == name && entry.first != keep;
    });
}

// The bodies of the account's two-factor requests.
struct PasswordBody {
    std::string password;
};
constexpr auto jsonFields(const PasswordBody&) {
    return std::tuple{field("password", &PasswordBody::password)};
}

struct CodeBody {
    std::string code;
};
constexpr auto jsonFields(const CodeBody&) {
    return std::tuple{field("code", &CodeBody::code)};
}

struct DisableBody {
    std::string password;
    std::string code;
};
constexpr auto jsonFields(const DisableBody&) {
    return std::tuple{field("password", &DisableBody::password), field("code", &DisableBody::code)};
}

void state(PanelState& panel, http::Request& req, http::Response& res) {
    writeJson(res, 200, toJson(TotpState{enabled(panel.st, currentUser(req))}));
}

void setup(PanelState& panel, http::Request& req, http::Response& res) {
    const std::string name = currentUser(req);
    if (refusedWhileEitherLocked(panel, req, res, name))
        return;
    PasswordBody body;
    if (!readJsonBody(req, body))
        return writeError(res, 400, errBadRequest);
    if (enabled(panel.st, name))
        return writeError(res, 400, errAlreadyOn);
    {
        auto turn = passwordTurn(panel, req, res);
        if (!turn)
            return;
        std::optional<store::User> user = panel.st.userCopy(name);
        if (!store::verifyPassword(user ? &*user : nullptr, body.password)) {
            turn->attempt.failed();
            return writeError(res, 400, errWrongEither);
        }
        turn->attempt.succeeded();
    }
    auto secret = newTotpSecret();
    if (!secret)
        return writeError(res, 500, secret.error().message());
    const std::string uri = otpauthUri(name, *secret);
    auto svg = qrSvg(uri);
    if (!svg)
        return writeError(res, 500, svg.error().message());
    panel.twoFactor.setups.put(name, *secret);
    writeJson(res, 200, toJson(TotpSetup{.secret = *secret, .uri = uri, .svg = *svg}));
}

void enable(PanelState& panel, http::Request& req, http::Response& res) {
    CodeBody body;
    if (!readJsonBody(req, body))
        return writeError(res, 400, errBadRequest);
    const std::string name = currentUser(req);
    std::optional<std::string> secret = panel.twoFactor.setups.get(name);
    if (!secret)
        return writeError(res, 400, errNoSetup);
    // A fresh record takes the secret only through this first code.
    store::User candidate{.totpSecret = *secret};
    if (!acceptSecondFactor(candidate, body.code, Time::now().seconds))
        return writeError(res, 400, errWrongCode);
    auto codes = makeRecoveryCodes();
    if (!codes)
        return writeError(res, 500, codes.error().message());

    auto saved = panel.st.update([&](store::Data& d) -> Result<> {
        store::User* user = store::findUser(d, name);
        if (!user)
            return zorna::fail("nicht angemeldet");
        if (!user->totpSecret.empty())
            return zorna::fail(std::string(errAlreadyOn));
        user->totpSecret = *secret;
        user->totpStep = candidate.totpStep; // the confirming code cannot log in as well
        user->recoveryCodes = codes->stored;
        endOtherSessions(d, name, req);
        store::logActivity(d, name, actOn);
        store::revokeApiTokens(d, name, name);
        return {};
    });
    if (!saved)
        return writeError(res, 400, saved.error().message());
    panel.twoFactor.setups.drop(name);
    // A new secret starts without the wrong codes of an earlier one.
    panel.twoFactor.codes.reset(name);
    writeJson(res, 200, toJson(ShownRecoveryCodes{codes->shown}));
}

void disable(PanelState& panel, http::Request& req, http::Response& res) {
    const std::string name = currentUser(req);
    if (refusedWhileEitherLocked(panel, req, res, name))
        return;
    DisableBody body;
    if (!readJsonBody(req, body))
        return writeError(res, 400, errBadRequest);
    std::optional<store::User> user = panel.st.userCopy(name);
    if (!user || user->totpSecret.empty())
        return writeError(res, 400, errNotOn);
    // The code holds its place in the count before the password is derived, so that codes sent
    // side by side while the derivations run are no more than one after another.
    auto counted = panel.twoFactor.codes.reserve(name);
    if (!counted)
        return answerLocked(res, counted.error());
    {
        auto turn = passwordTurn(panel, req, res);
        if (!turn)
            return;
        // The derivation runs outside the store's lock; the commit checks the hash is unchanged.
        if (!store::verifyPassword(&*user, body.password)) {
            turn->attempt.failed();
            return writeError(res, 400, errWrongEither);
        }
        turn->attempt.succeeded();
    }

    bool wrongCode = false;
    auto saved = panel.st.update([&](store::Data& d) -> Result<> {
        store::User* live = store::findUser(d, name);
        if (!live || live->totpSecret.empty())
            return zorna::fail(std::string(errNotOn));
        if (live->hash != user->hash || live->salt != user->salt || live->iter != user->iter)
            return zorna::fail(std::string(errWrongEither)); // changed meanwhile: not counted
        if (!acceptSecondFactor(*live, body.code, Time::now().seconds)) {
            wrongCode = true;
            return zorna::fail(std::string(errWrongEither));
        }
        store::disableTwoFactor(*live);
        endOtherSessions(d, name, req);
        store::logActivity(d, name, actOff);
        store::revokeApiTokens(d, name, name);
        return {};
    });
    if (wrongCode)
        countWrongCode(panel, *counted, name);
    if (!saved)
        return writeError(res, 400, saved.error().message());
    counted->succeeded();
    writeJson(res, 200, toJson(Done{}));
}

} // namespace

void registerTwoFactorRoutes(PanelState& panel, http::Router& router) {
    addSessionRoute(panel, router, "GET", "/api/account/totp", state);
    addSessionRoute(panel, router, "POST", "/api/account/totp/setup", setup);
    addSessionRoute(panel, router, "POST", "/api/account/totp/enable", enable);
    addSessionRoute(panel, router, "POST", "/api/account/totp/disable", disable);
}

} // namespace zorna::web

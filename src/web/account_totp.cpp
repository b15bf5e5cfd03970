// The account's two-factor login: state, set-up, switching on with a first code, switching off
// with the password and a code.
#include <optional>

#include "core/time.hpp"
#include "store/store.hpp"
#include "web/endpoint.hpp"
#include "web/two_factor.hpp"

namespace zorna::web {
namespace {

// The err texts go back to the browser as error answers; the act texts are written to the activity
// log.
constexpr std::string_view errWrongCode = "Bestätigungscode falsch";
constexpr std::string_view errAlreadyOn = "Zwei-Faktor-Anmeldung ist bereits eingeschaltet";
constexpr std::string_view errNotOn = "Zwei-Faktor-Anmeldung ist nicht eingeschaltet";
constexpr std::string_view errNoSetup = "Einrichtung abgelaufen – bitte erneut einrichten";
constexpr std::string_view errWrongPassword = "aktuelles Passwort ist falsch";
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

void answerOk(http::Response& res) {
    ojson answer = ojson::object();
    answer["ok"] = true;
    writeJSON(res, 200, answer);
}

void state(PanelState& panel, http::Request& req, http::Response& res) {
    ojson answer = ojson::object();
    answer["enabled"] = enabled(panel.st, currentUser(req));
    writeJSON(res, 200, answer);
}

void setup(PanelState& panel, http::Request& req, http::Response& res) {
    const std::string name = currentUser(req);
    if (enabled(panel.st, name))
        return writeError(res, 400, errAlreadyOn);
    auto secret = newTotpSecret();
    if (!secret)
        return writeError(res, 500, secret.error().message());
    const std::string uri = otpauthUri(name, *secret);
    auto svg = qrSvg(uri);
    if (!svg)
        return writeError(res, 500, svg.error().message());
    // The secret waits here, outside the user's record, until enable confirms it, so an abandoned
    // set-up leaves the login as it was. It is stored after the QR code has been drawn, so a
    // failure above leaves no new pending set-up.
    panel.twoFactor.setups.put(name, *secret);
    ojson answer = ojson::object();
    answer["secret"] = *secret;
    answer["uri"] = uri;
    answer["svg"] = *svg;
    writeJSON(res, 200, answer);
}

void enable(PanelState& panel, http::Request& req, http::Response& res) {
    std::string code;
    if (!readJSON(req, {{"code", &code}}))
        return writeError(res, 400, errBadRequest);
    const std::string name = currentUser(req);
    std::optional<std::string> secret = panel.twoFactor.setups.get(name);
    if (!secret)
        return writeError(res, 400, errNoSetup);
    // A fresh record takes the secret only through this first code.
    store::User candidate{.totpSecret = *secret};
    // Works on the temporary record, so a wrong code changes nothing in the store and the pending
    // secret stays for another try.
    if (!acceptSecondFactor(candidate, code, Time::now().seconds))
        return writeError(res, 400, errWrongCode);
    // Made before the store is touched: if this fails, two-factor login stays off instead of being
    // on without recovery codes.
    auto codes = makeRecoveryCodes();
    if (!codes)
        return writeError(res, 500, codes.error().message());

    // The user is looked up and checked again inside the update, because another request may have
    // removed the account or finished its own set-up since the checks above.
    auto saved = panel.st.update([&](store::Data& d) -> Result<> {
        store::User* user = store::findUser(d, name);
        if (!user)
            return zorna::fail("nicht angemeldet");
        if (!user->totpSecret.empty())
            return zorna::fail(std::string(errAlreadyOn));
        user->totpSecret = *secret;
        user->totpStep = candidate.totpStep; // the confirming code cannot log in as well
        // The record gets the `stored` form, while the `shown` form goes out in this one answer
        // and is not kept here.
        user->recoveryCodes = codes->stored;
        store::logActivity(d, name, actOn);
        return {};
    });
    if (!saved)
        return writeError(res, 400, saved.error().message());
    // Dropped after the save has succeeded, so a failed save leaves the set-up in place and the
    // user can send a code again.
    panel.twoFactor.setups.drop(name);
    ojson answer = ojson::object();
    answer["recovery_codes"] = codes->shown;
    writeJSON(res, 200, answer);
}

void disable(PanelState& panel, http::Request& req, http::Response& res) {
    std::string password, code;
    if (!readJSON(req, {{"password", &password}, {"code", &code}}))
        return writeError(res, 400, errBadRequest);
    const std::string name = currentUser(req);
    // A copy taken before the slow password check; the update below compares it with the live
    // record.
    std::optional<store::User> user = panel.st.userCopy(name);
    if (!user || user->totpSecret.empty())
        return writeError(res, 400, errNotOn);
    // The derivation runs outside the store's lock; the commit checks the hash is unchanged.
    if (!store::verifyPassword(&*user, password))
        return writeError(res, 400, errWrongPassword);

    auto saved = panel.st.update([&](store::Data& d) -> Result<> {
        store::User* live = store::findUser(d, name);
        if (!live || live->totpSecret.empty())
            return zorna::fail(std::string(errNotOn));
        // Ties the password check to the live record. If the password was changed between the copy
        // and this point, hash, salt or iteration count differ, and the old password no longer
        // switches anything off.
        if (live->hash != user->hash || live->salt != user->salt || live->iter != user->iter)
            return zorna::fail(std::string(errWrongPassword));
        // Judged on the live record rather than the copy, so a code used by another request in the
        // meantime is taken into account. It comes after the password checks, so a wrong password
        // does not use up a code.
        if (!acceptSecondFactor(*live, code, Time::now().seconds))
            return zorna::fail(std::string(errWrongCode));
        // Switching off and logging happen in the same update as the checks, so no other change
        // can slip in between.
        store::disableTwoFactor(*live);
        store::logActivity(d, name, actOff);
        return {};
    });
    if (!saved)
        return writeError(res, 400, saved.error().message());
    answerOk(res);
}

} // namespace

// The handlers take the user from currentUser without a login check of their own, so they have to
// be registered through addAuthRoute.
void registerTwoFactorRoutes(PanelState& panel, http::Router& router) {
    addAuthRoute(panel, router, "GET", "/api/account/totp", state);
    addAuthRoute(panel, router, "POST", "/api/account/totp/setup", setup);
    addAuthRoute(panel, router, "POST", "/api/account/totp/enable", enable);
    addAuthRoute(panel, router, "POST", "/api/account/totp/disable", disable);
}

} // namespace zorna::web

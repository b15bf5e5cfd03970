// Login, logout, password change and the failed-login limiter.
#include "web/login.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cmath>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "core/cpus.hpp"
#include "core/crypto.hpp"
#include "core/log.hpp"
#include "store/store.hpp"
#include "web/answers.hpp"
#include "web/endpoint.hpp"
#include "web/panel.hpp"
#include "web/session.hpp"
#include "web/tokens.hpp"
#include "web/two_factor.hpp"

namespace zorna::web {
namespace {

using namespace std::chrono_literals;

// A password that changes between the check and the commit is checked again; give up after
// this many rounds rather than loop while someone keeps changing it.
constexpr int commitRounds = 5;

// The activity texts of a login, followed by the client's address.
constexpr std::string_view actLogin = "Anmeldung von ";
constexpr std::string_view actLoginRecovery = "Anmeldung mit Wiederherstellungscode von ";

struct LoginBody {
    std::string user;
    std::string password;
    std::string code; // the second factor, for a login that has one
};

// The code is taken only when it is text, so that a body which logins without two-factor
// accept today stays accepted whatever else it carries.
Result<> readCodeIfText(const json& value, LoginBody& out) {
    if (value.is_string())
        out.code = value.get<std::string>();
    return {};
}

constexpr auto jsonFields(const LoginBody&) {
    return std::tuple{field("user", &LoginBody::user), field("password", &LoginBody::password),
                      field("code", &LoginBody::code).readBy(readCodeIfText)};
}

struct PasswordBody {
    std::string oldPassword;
    std::string newPassword;
};

constexpr auto jsonFields(const PasswordBody&) {
    return std::tuple{field("old", &PasswordBody::oldPassword),
                      field("new", &PasswordBody::newPassword)};
}

// The login still carries the hash that was checked outside the lock.
bool unchanged(const store::Data& d, const store::User& checked) {
    const store::User* now = store::findUser(d, checked.name);
    return now && now->hash == checked.hash && now->salt == checked.salt &&
           now->iter == checked.iter;
}

constexpr std::string_view errBusy = "Server ausgelastet, bitte gleich erneut versuchen";

enum class Outcome { wrong, needCode, wrongCode, codesLocked, ok };
struct LoginResult {
    Outcome outcome = Outcome::wrong;
    CodeLimiter::Clock::duration codesLeft{}; // with codesLocked
};

// Checks the password and, for a login with two-factor login, the code, and opens the session
// under `token`. The derivation runs outside the store's lock so that other requests go on
// meanwhile; the session is committed only if the password checked is still the stored one.
LoginResult openSession(PanelState& panel, const LoginBody& body, const std::string& token,
                        const std::string& ip) {
    LoginResult result;
    for (int round = 0; round < commitRounds; ++round) {
        std::optional<store::User> user = panel.st.userCopy(body.user);
        // An unknown name costs the same derivation as a known one.
        const bool passwordRight = store::verifyPassword(user ? &*user : nullptr, body.password);
        if (!user || !passwordRight)
            break;
        std::optional<CodeLimiter::Attempt> code;
        if (!user->totpSecret.empty()) {
            if (body.code.empty()) {
                result.outcome = Outcome::needCode;
                break;
            }
            auto reserved = panel.twoFactor.codes.reserve(user->name);
            if (!reserved) {
                result.codesLeft = reserved.error();
                result.outcome = Outcome::codesLocked;
                break;
            }
            code.emplace(std::move(*reserved));
        }
        bool wrongCode = false;
        auto saved = panel.st.update([&](store::Data& d) {
            if (!unchanged(d, *user))
                return store::Commit::skip;
            // The code is checked and its step remembered under the store's lock, so that the
            // same code sent twice at once opens one session only.
            store::User& live = *store::findUser(d, user->name);
            bool recoveryCode = false;
            if (!live.totpSecret.empty()) {
                const SecondFactor factor = checkSecondFactor(live, body.code, Time::now().seconds);
                if (factor == SecondFactor::refused) {
                    wrongCode = true;
                    return store::Commit::skip;
                }
                recoveryCode = factor == SecondFactor::recoveryCode;
            }
            d.sessions[sessionKey(token)] = store::Session{
                .user = body.user,
                .expires = Time::now().addSeconds(std::chrono::seconds(sessionLifetime).count())};
            // A used recovery code says the authenticator may be lost: the log shows it.
            store::logActivity(d, body.user,
                               std::string(recoveryCode ? actLoginRecovery : actLogin) + ip);
            return store::Commit::save;
        });
        if (wrongCode) {
            if (body.code.empty()) {
                result.outcome = Outcome::needCode; // switched on since the copy was taken
            } else {
                result.outcome = Outcome::wrongCode;
                if (code)
                    countWrongCode(panel, *code, user->name);
            }
            break;
        }
        if (saved && *saved == store::Commit::skip)
            continue; // the password changed meanwhile
        if (code)
            code->succeeded();
        result.outcome = Outcome::ok;
        break;
    }
    return result;
}

void login(PanelState& panel, http::Request& req, http::Response& res) {
    if (refusedForApiToken(req, res))
        return;
    if (!hasRequiredHeader(req))
        return writeError(res, 403, "Anfrage abgelehnt");
    const std::string ip = clientIp(req);
    const std::string key = limiterKey(ip);
    if (auto left = panel.limiter.blocked(key); left > LoginLimiter::Clock::duration::zero())
        return answerLocked(res, left);
    LoginBody body;
    if (!readJsonBody(req, body))
        return writeError(res, 400, errBadRequest);
    auto token = newToken();
    if (!token)
        return writeError(res, 500, token.error().message());
    auto attempt = panel.limiter.reserve(key);
    if (!attempt)
        return answerLocked(res, attempt.error());
    auto pass = loginGate().enter();
    if (!pass)
        return writeError(res, 503, errBusy);

    const LoginResult result = openSession(panel, body, *token, ip);
    switch (result.outcome) {
    case Outcome::needCode:
        return writeJson(res, 401, toJson(SecondFactorRefusal{"Bestätigungscode erforderlich"}));
    case Outcome::wrongCode:
        // The password was right, as the client knows already: only the code is named.
        attempt->failed();
        return writeJson(
            res, 401,
            toJson(SecondFactorRefusal{"Bestätigungscode falsch oder bereits verwendet"}));
    case Outcome::codesLocked:
        return answerLocked(res, result.codesLeft);
    case Outcome::wrong:
        attempt->failed();
        return writeError(res, 401, "Benutzername oder Passwort falsch");
    case Outcome::ok:
        break;
    }
    attempt->succeeded();
    res.add("Set-Cookie", sessionCookie(*token));
    writeJson(res, 200, toJson(LoggedIn{body.user}));
}

void logout(PanelState& panel, http::Request& req, http::Response& res) {
    if (refusedForApiToken(req, res))
        return;
    if (auto token = req.cookie(cookieName())) {
        const std::string key = sessionKey(*token);
        auto saved = panel.st.update([&](store::Data& d) -> Result<> {
            d.sessions.erase(key);
            return {};
        });
        // The session would come back with the file at the next start: the browser keeps its
        // cookie, and logging out again writes the file once it can be written.
        if (!saved)
            return writeError(res, 400, saved.error());
    }
    res.add("Set-Cookie", clearingCookie());
    writeJson(res, 200, toJson(Done{}));
}

void changePassword(PanelState& panel, http::Request& req, http::Response& res) {
    if (refusedWhileLocked(panel, req, res))
        return;
    PasswordBody body;
    if (!readJsonBody(req, body))
        return writeError(res, 400, errBadRequest);
    if (body.newPassword.size() < store::minPasswordBytes)
        return writeError(res, 400,
                          fmt::format("das neue Passwort muss mindestens {} Zeichen haben",
                                      store::minPasswordBytes));
    const std::string name = currentUser(req);
    const std::string keep = sessionKey(req.cookie(cookieName()).value_or(""));
    auto turn = passwordTurn(panel, req, res);
    if (!turn)
        return;

    // Both derivations run outside the store's lock; the commit checks that the password is
    // still the one verified.
    for (int round = 0; round < commitRounds; ++round) {
        std::optional<store::User> user = panel.st.userCopy(name);
        if (!store::verifyPassword(user ? &*user : nullptr, body.oldPassword)) {
            turn->attempt.failed();
            return writeError(res, 400, "aktuelles Passwort ist falsch");
        }
        turn->attempt.succeeded();
        auto hash = store::makePasswordHash(body.newPassword);
        if (!hash)
            return writeError(res, 400, hash.error().message());
        auto saved = panel.st.update([&](store::Data& d) {
            if (!unchanged(d, *user))
                return store::Commit::skip;
            store::setPasswordHash(d, name, store::adminRole, *hash);
            std::erase_if(d.sessions, [&](const auto& entry) {
                return entry.second.user == name && entry.first != keep;
            });
            store::logActivity(d, name, "Passwort geändert");
            store::revokeApiTokens(d, name, name);
            return store::Commit::save;
        });
        if (saved && *saved == store::Commit::skip)
            continue; // the password changed meanwhile: check the old one again
        if (!saved)
            return writeError(res, 400, saved.error().message());
        return writeJson(res, 200, toJson(Done{}));
    }
    return writeError(res, 400, "aktuelles Passwort ist falsch");
}

} // namespace

DerivationGate& loginGate() {
    static DerivationGate gate(2 * size_t{usableCpus()}, 8 * size_t{usableCpus()});
    return gate;
}

void answerLocked(http::Response& response, std::chrono::nanoseconds left) {
    writeError(
        response, 429,
        fmt::format("Zu viele Fehlversuche – bitte in {} erneut versuchen", formatDuration(left)));
}

bool refusedWhileLocked(PanelState& panel, const http::Request& request, http::Response& response) {
    const auto left = panel.limiter.blocked(limiterKey(clientIp(request)));
    if (left <= LoginLimiter::Clock::duration::zero())
        return false;
    answerLocked(response, left);
    return true;
}

std::optional<PasswordTurn> passwordTurn(PanelState& panel, const http::Request& request,
                                         http::Response& response) {
    auto attempt = panel.limiter.reserve(limiterKey(clientIp(request)));
    if (!attempt) {
        answerLocked(response, attempt.error());
        return std::nullopt;
    }
    auto pass = loginGate().enter();
    if (!pass) {
        writeError(response, 503, errBusy);
        return std::nullopt;
    }
    return PasswordTurn{.attempt = std::move(*attempt), .pass = std::move(*pass)};
}

LoginLimiter::Clock::duration LoginLimiter::blocked(const std::string& address) const {
    const auto now = now_();
    std::lock_guard lock(mu_);
    auto it = m_.find(address);
    if (it == m_.end() || !(now < it->second.until))
        return Clock::duration::zero();
    return it->second.until - now;
}

std::expected<LoginLimiter::Attempt, LoginLimiter::Clock::duration>
LoginLimiter::reserve(const std::string& address) {
    const auto now = now_();
    std::lock_guard lock(mu_);
    Attempts& a = m_[address];
    if (now < a.until)
        return std::unexpected(a.until - now);
    // Should every attempt still running fail, the last of them would lock the address: this
    // one comes after it, as it would have one after another.
    const int ifAllFail = a.n + a.pending;
    if (a.pending > 0 && ifAllFail > policy_.freeFailures)
        return std::unexpected(lockFor(ifAllFail));
    ++a.pending;
    return Attempt(*this, address);
}

LoginLimiter::Clock::duration LoginLimiter::lockFor(int failures) const {
    if (!policy_.growing)
        return policy_.lockStep;
    return (failures - policy_.freeFailures) * policy_.lockStep;
}

bool LoginLimiter::countFailure(Attempts& a) {
    ++a.n;
    if (a.n <= policy_.freeFailures)
        return false;
    a.until = now_() + lockFor(a.n);
    if (!policy_.growing)
        a.n = 0;
    return true;
}

void LoginLimiter::failure(const std::string& address) {
    std::lock_guard lock(mu_);
    countFailure(m_[address]);
}

void LoginLimiter::reset(const std::string& address) {
    std::lock_guard lock(mu_);
    auto it = m_.find(address);
    if (it == m_.end())
        return;
    if (it->second.pending == 0)
        m_.erase(it);
    else
        it->second = Attempts{.pending = it->second.pending};
}

bool LoginLimiter::settle(const std::string& address, AttemptOutcome outcome) {
    std::lock_guard lock(mu_);
    auto it = m_.find(address);
    if (it == m_.end())
        return false;
    Attempts& a = it->second;
    --a.pending;
    bool locked = false;
    if (outcome == AttemptOutcome::failed)
        locked = countFailure(a);
    else if (outcome == AttemptOutcome::succeeded)
        a = Attempts{.pending = a.pending};
    // A lock-out that restarts the count is kept until it runs out.
    if (a.n == 0 && a.pending == 0 && !(now_() < a.until))
        m_.erase(it);
    return locked;
}

DerivationGate::Pass::~Pass() {
    if (!gate_)
        return;
    {
        std::lock_guard lock(gate_->mu_);
        --gate_->running_;
    }
    gate_->turn_.notify_all();
}

std::optional<DerivationGate::Pass> DerivationGate::enter() {
    std::unique_lock lock(mu_);
    if (running_ < slots_ && waiting_ == 0) {
        ++running_;
        return Pass(*this);
    }
    if (waiting_ >= queue_)
        return std::nullopt;
    const uint64_t ticket = nextTicket_++;
    ++waiting_;
    turn_.wait(lock, [&] { return running_ < slots_ && serving_ == ticket; });
    --waiting_;
    ++serving_;
    ++running_;
    lock.unlock();
    turn_.notify_all(); // the next in line may fit into another free slot
    return Pass(*this);
}

size_t DerivationGate::waiting() const {
    std::lock_guard lock(mu_);
    return waiting_;
}

std::string limiterKey(std::string_view ip) {
    std::string text(ip);
    in6_addr a6{};
    if (::inet_pton(AF_INET6, text.c_str(), &a6) != 1)
        return text;
    if (IN6_IS_ADDR_V4MAPPED(&a6)) {
        char v4[INET_ADDRSTRLEN];
        if (::inet_ntop(AF_INET, &a6.s6_addr[12], v4, sizeof v4))
            return v4;
        return text;
    }
    std::memset(&a6.s6_addr[8], 0, 8);
    char v6[INET6_ADDRSTRLEN];
    if (!::inet_ntop(AF_INET6, &a6, v6, sizeof v6))
        return text;
    return std::string(v6) + "/64";
}

std::string formatDuration(std::chrono::nanoseconds d) {
    const int64_t ns = d.count();
    const int64_t sec = 1'000'000'000;
    int64_t total = ns / sec;
    const int64_t rest = ns % sec;
    if (rest >= sec / 2)
        ++total;
    else if (rest <= -sec / 2)
        --total;
    const char* sign = total < 0 ? "-" : "";
    if (total < 0)
        total = -total;
    const int64_t h = total / 3600, m = total / 60 % 60, s = total % 60;
    if (h > 0)
        return fmt::format("{}{}h{}m{}s", sign, h, m, s);
    if (m > 0)
        return fmt::format("{}{}m{}s", sign, m, s);
    return fmt::format("{}{}s", sign, s);
}

void registerLoginRoutes(PanelState& panel, http::Router& router) {
    router.add("POST", "/api/login",
               [&panel](http::Request& req, http::Response& res) { login(panel, req, res); });
    router.add("POST", "/api/logout",
               [&panel](http::Request& req, http::Response& res) { logout(panel, req, res); });
    addSessionRoute(panel, router, "POST", "/api/account/password", changePassword);
}

} // namespace zorna::web

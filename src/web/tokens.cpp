// API tokens: the access check of a bearer token and the account's token management. Creating a
// token needs the current password (and the code under two-factor login), counted as the
// account's other changes are, so that a stolen session cannot mint a lasting credential.
#include "web/tokens.hpp"
#include "web/session.hpp"

#include <algorithm>
#include <cctype>
#include <optional>

#include <fmt/format.h>

#include "core/crypto.hpp"
#include "core/time.hpp"
#include "store/store.hpp"
#include "web/answers.hpp"
#include "web/endpoint.hpp"
#include "web/login.hpp"
#include "web/two_factor.hpp"

namespace zorna::web {
namespace {

constexpr std::string_view tokenPrefix = "zt_";
constexpr std::string_view idAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
// 36 symbols in 8 places give about 2.8 trillion ids. An id only names a token for listing and
// revoking; admission goes by the hash.
constexpr size_t idLength = 8;
// The last use is written at most this often, so that a busy script does not rewrite the store
// with every request.
constexpr int64_t touchSeconds = 60;

constexpr std::string_view errInvalid = "API-Zugang ungültig";
constexpr std::string_view errReadOnly = "API-Zugang nur lesend";
constexpr std::string_view errWrongPassword = "aktuelles Passwort ist falsch";
constexpr std::string_view errWrongEither = "Passwort oder Bestätigungscode falsch";
constexpr std::string_view errNotFound = "API-Zugang nicht gefunden";

struct CreateBody {
    std::string name;
    std::string scope;
    std::optional<int64_t> expiresDays;
    std::string password;
    std::string code;
};
constexpr auto jsonFields(const CreateBody&) {
    return std::tuple{field("name", &CreateBody::name), field("scope", &CreateBody::scope),
                      field("expires_days", &CreateBody::expiresDays),
                      field("password", &CreateBody::password), field("code", &CreateBody::code)};
}

// The answer to a creation: the entry and, this once, the token itself.
struct CreatedToken {
    TokenEntry entry;
    std::string token;
};

// Copies what the account page may show of a stored token. The hash is left out, and an empty last
// address becomes an absent value.
TokenEntry entryOf(const store::ApiToken& t) {
    return TokenEntry{.id = t.id,
                      .name = t.name,
                      .scope = t.scope,
                      .created = t.created,
                      .expires = t.expires,
                      .lastUsed = t.lastUsed,
                      .lastAddress =
                          t.lastAddress.empty() ? std::nullopt : std::optional(t.lastAddress)};
}

// Hashes the whole token text, "zt_" included. It takes no salt because admitApiToken has nothing
// but the token to search with and must arrive at the very text that create stored.
std::string tokenHash(std::string_view token) {
    return hexLower(sha256(token));
}

// The methods a read token may use. Everything else, OPTIONS included, counts as changing
// something.
bool readsOnly(std::string_view method) {
    return method == "GET" || method == "HEAD";
}

void list(PanelState& panel, http::Request& req, http::Response& res) {
    const std::string name = currentUser(req);
    // The entries are built as copies inside the view, so nothing points into the store's data
    // once it returns. A login that has vanished gives an empty list.
    TokenList out = panel.st.view([&](const store::Data& d) {
        TokenList l;
        if (const store::User* u = store::findUser(d, name))
            for (const store::ApiToken& t : u->apiTokens)
                l.tokens.push_back(entryOf(t));
        return l;
    });
    writeJson(res, 200, toJson(out));
}

// Returns the message for the first field that fails, or nullopt when the body is acceptable. A
// missing expires_days passes and makes a token without expiry; 0 and 366 are refused.
std::optional<std::string> badCreateBody(const CreateBody& body) {
    if (!validApiTokenName(body.name))
        return "Name: 1 bis 64 Zeichen aus Buchstaben, Ziffern, Leerzeichen, . _ -";
    if (body.scope != store::apiScopeRead && body.scope != store::apiScopeWrite)
        return "Umfang muss read oder write sein";
    if (body.expiresDays && (*body.expiresDays < 1 || *body.expiresDays > maxApiTokenDays))
        return fmt::format("Gültigkeit muss zwischen 1 und {} Tagen liegen", maxApiTokenDays);
    return std::nullopt;
}

// Checks run from cheap to costly: locks, body, then the password against a copy of the record.
// The code is checked last, inside the store update, because accepting it changes the live record.
// Only a saved token is ever shown to the caller.
void create(PanelState& panel, http::Request& req, http::Response& res) {
    const std::string name = currentUser(req);
    if (refusedWhileLocked(panel, req, res))
        return;
    // An early look that spares a locked login's request the body and the password check. It holds
    // no place in the count, so reserve below still has to decide.
    if (auto left = panel.twoFactor.codes.blocked(name);
        left > CodeLimiter::Clock::duration::zero())
        return answerLocked(res, left);
    CreateBody body;
    if (!readJsonBody(req, body))
        return writeError(res, 400, errBadRequest);
    if (auto bad = badCreateBody(body))
        return writeError(res, 400, *bad);
    // The password is verified against this copy, outside the store's update. The update therefore
    // has to compare the live record with it again.
    std::optional<store::User> user = panel.st.userCopy(name);
    if (!user)
        return writeError(res, 401, "nicht angemeldet");
    const bool twoFactor = !user->totpSecret.empty();
    // Under two-factor login a wrong password and a wrong code get the same status and text, so
    // the answer does not tell which of the two was right.
    const std::string_view wrong = twoFactor ? errWrongEither : errWrongPassword;
    // The code holds its place in the count before the password is derived, as when two-factor
    // login is switched off.
    std::optional<CodeLimiter::Attempt> counted;
    if (twoFactor) {
        auto reserved = panel.twoFactor.codes.reserve(name);
        if (!reserved)
            return answerLocked(res, reserved.error());
        counted.emplace(std::move(*reserved));
    }
    {
        auto turn = passwordTurn(panel, req, res);
        if (!turn)
            return;
        if (!store::verifyPassword(&*user, body.password)) {
            turn->attempt.failed();
            return writeError(res, 400, wrong);
        }
        turn->attempt.succeeded();
    }
    // Secret and id are drawn only after the password has passed, and before the update, so that a
    // failing random source leaves the store untouched.
    auto token = newApiToken();
    auto id = randomText(idAlphabet, idLength);
    if (!token || !id)
        return writeError(res, 500, (token ? id.error() : token.error()).message());

    // One reading of the clock serves the creation time, the expiry and the check of the time
    // code.
    const Time now = Time::now();
    store::ApiToken made{.id = *id,
                         .name = body.name,
                         .scope = body.scope,
                         .hash = tokenHash(*token),
                         .created = now};
    // 30 days become 30 * 86400 = 2592000 seconds. badCreateBody has capped the days at 365, so
    // the product cannot overflow.
    if (body.expiresDays)
        made.expires = now.addSeconds(*body.expiresDays * 86400);
    // Carries the reason for the failure out of the update: countWrongCode may write an activity
    // entry and must run without the store's lock.
    bool wrongCode = false;
    auto saved = panel.st.update([&](store::Data& d) -> Result<> {
        store::User* live = store::findUser(d, name);
        if (!live)
            return zorna::fail("nicht angemeldet");
        // The password was proven against the copy. If hash, salt or iterations differ now, that
        // proof says nothing about the live record. The last comparison is true when two-factor
        // login was switched on or off in between.
        if (live->hash != user->hash || live->salt != user->salt || live->iter != user->iter ||
            live->totpSecret.empty() == twoFactor)
            return zorna::fail(std::string(wrong)); // changed meanwhile: not counted
        if (twoFactor && !acceptSecondFactor(*live, body.code, now.seconds)) {
            wrongCode = true;
            return zorna::fail(std::string(wrong));
        }
        // The list's size decides, so expired tokens that were not revoked count too: with 20
        // stored, the next one is refused.
        if (live->apiTokens.size() >= maxApiTokens)
            return zorna::failf("höchstens {} API-Zugänge je Anmeldung", maxApiTokens);
        live->apiTokens.push_back(made);
        store::logActivity(d, name, "API-Zugang " + made.name + " angelegt");
        return {};
    });
    if (wrongCode)
        countWrongCode(panel, *counted, name);
    if (!saved)
        return writeError(res, 400, saved.error().message());
    // Reported only after the save, which clears the login's run of wrong codes and its lock
    // history.
    if (counted)
        counted->succeeded();
    ojson out = toJson(entryOf(made));
    // The store holds just the hash, so this answer is the only place the token's text can be
    // read.
    out["token"] = *token;
    writeJson(res, 201, out);
}

// Searches only the tokens of the logged-in account, so the id of another login's token is
// answered as not found.
void revoke(PanelState& panel, http::Request& req, http::Response& res) {
    const std::string name = currentUser(req);
    const std::string id(req.param("id"));
    auto saved = panel.st.update([&](store::Data& d) -> Result<> {
        store::User* live = store::findUser(d, name);
        if (!live)
            return zorna::fail(std::string(errNotFound));
        auto it = std::ranges::find(live->apiTokens, id, &store::ApiToken::id);
        if (it == live->apiTokens.end())
            return zorna::fail(std::string(errNotFound));
        // Copied first, because erase invalidates the iterator and the activity entry still needs
        // the name.
        const std::string tokenName = it->name;
        live->apiTokens.erase(it);
        store::logActivity(d, name, "API-Zugang " + tokenName + " widerrufen");
        return {};
    });
    if (!saved)
        return writeError(res, 404, saved.error().message());
    writeJson(res, 200, toJson(Done{}));
}

} // namespace

bool validApiTokenName(std::string_view name) {
    if (name.empty() || name.size() > 64)
        return false;
    // The cast matters: isalnum is undefined for negative values, which bytes above 127 are where
    // char is signed.
    return std::ranges::all_of(name, [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == ' ' || c == '.' ||
               c == '_' || c == '-';
    });
}

Result<std::string> newApiToken() {
    // 256 random bits at 6 bits a symbol fill 42 symbols and leave 4 bits for a 43rd.
    std::string bytes = TRY(randomBytes(32));
    std::string text = base64Encode(bytes, false);
    std::ranges::replace(text, '+', '-');
    std::ranges::replace(text, '/', '_');
    return std::string(tokenPrefix) + text;
}

// "Bearer" without a blank is no credential, while "Bearer " yields an empty one. That still
// counts as a token request for callers that only test for nullopt.
std::optional<std::string_view> bearerCredential(const http::Request& request) {
    auto value = request.header("Authorization");
    if (!value)
        return std::nullopt;
    constexpr std::string_view scheme = "bearer ";
    if (value->size() < scheme.size())
        return std::nullopt;
    for (size_t i = 0; i < scheme.size(); ++i)
        if (std::tolower(static_cast<unsigned char>((*value)[i])) != scheme[i])
            return std::nullopt;
    std::string_view credential = value->substr(scheme.size());
    while (credential.starts_with(' '))
        credential.remove_prefix(1);
    return credential;
}

bool refusedForApiToken(const http::Request& request, http::Response& response) {
    if (!bearerCredential(request))
        return false;
    if (request.cookie(cookieName()))
        writeError(response, 400, "Sitzung und API-Zugang zugleich");
    else
        writeError(response, 403, "mit einem API-Zugang nicht erlaubt");
    return true;
}

// Counts failures by the key made from the client's address, since an unknown token names no
// login. The key is tested before the token is hashed or looked up.
bool admitApiToken(PanelState& panel, http::Request& request, http::Response& response,
                   std::string_view token) {
    const std::string ip = clientIp(request);
    const std::string key = limiterKey(ip);
    if (auto left = panel.tokenLimiter.blocked(key); left > LoginLimiter::Clock::duration::zero()) {
        answerLocked(response, left);
        return false;
    }
    const std::string hash = tokenHash(token);
    // Set inside the update and left empty for an unknown or an expired token; both get the same
    // answer and count as a failure.
    std::optional<UsedApiToken> used;
    (void)panel.st.update([&](store::Data& d) {
        used = useApiToken(d, hash, Time::now(), ip);
        // Saves only when the last use was rewritten; otherwise the lookup leaves the store as it
        // is.
        return used && used->touched ? store::Commit::save : store::Commit::skip;
    });
    if (!used) {
        panel.tokenLimiter.failure(key);
        writeError(response, 401, errInvalid);
        return false;
    }
    // Any scope other than write is held to reading. The token itself was valid, so this refusal
    // does not count as a failure, and its last use may already have been recorded.
    if (used->scope != store::apiScopeWrite && !readsOnly(request.method)) {
        writeError(response, 403, errReadOnly);
        return false;
    }
    request.user = std::move(used->login);
    request.apiToken = std::move(used->name);
    return true;
}

// Walks the tokens of all logins until a hash matches. An expired match ends the search at once,
// and the expiry second itself is already too late.
std::optional<UsedApiToken> useApiToken(store::Data& d, std::string_view hash, Time now,
                                        std::string_view address) {
    if (!d.users)
        return std::nullopt;
    for (store::User& u : *d.users)
        for (store::ApiToken& t : u.apiTokens) {
            if (!constantTimeEqual(t.hash, hash))
                continue;
            if (t.expires && !(now < *t.expires))
                return std::nullopt;
            UsedApiToken out{.login = u.name, .name = t.name, .scope = t.scope};
            // With a last use at second 1000, a request at 1059 writes nothing and one at 1060
            // does. A different address within that minute is not recorded either.
            if (t.lastUsed && now.seconds - t.lastUsed->seconds < touchSeconds)
                return out;
            t.lastUsed = now;
            t.lastAddress = address;
            out.touched = true;
            return out;
        }
    return std::nullopt;
}

void registerTokenRoutes(PanelState& panel, http::Router& router) {
    addSessionRoute(panel, router, "GET", "/api/account/tokens", list);
    addSessionRoute(panel, router, "POST", "/api/account/tokens", create);
    // The name in braces must stay "id", which is what revoke reads from the request.
    addSessionRoute(panel, router, "DELETE", "/api/account/tokens/{id}", revoke);
}

} // namespace zorna::web

/*
 * Works on a Data document handed in by the caller: derives and checks passwords, and edits
 * logins, the activity log, domains and sessions. A password passes through makePasswordHash into
 * the User record by setPasswordHash; verifyPassword later repeats the derivation with the stored
 * salt and count. The lists in Data may be nullopt, so lookups treat that as empty and writers
 * create the list first.
 */
#include <algorithm>
#include <climits>

#include <openssl/evp.h>

#include "core/crypto.hpp"
#include "store/store.hpp"

namespace zorna::store {
namespace {

constexpr size_t saltBytes = 16;
constexpr size_t keyBytes = 32;

// Any constant serves: it only makes an unknown name cost one derivation like a known one.
constexpr std::string_view dummySalt = "zorna-dummy-salt";
static_assert(dummySalt.size() == saltBytes);

} // namespace

Result<std::string> hashPassword(std::string_view password, std::string_view salt, int64_t iter) {
    // The count is narrowed to int for OpenSSL below, so a larger one must be stopped here.
    if (iter < 1 || iter > INT_MAX)
        return fail("ungültige Iterationszahl");
    unsigned char key[keyBytes];
    if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                          reinterpret_cast<const unsigned char*>(salt.data()),
                          static_cast<int>(salt.size()), static_cast<int>(iter), EVP_sha256(),
                          sizeof key, key) != 1)
        return fail("Passwortableitung fehlgeschlagen: " + openSslError());
    return base64Encode(std::string_view(reinterpret_cast<const char*>(key), sizeof key));
}

Result<PasswordHash> makePasswordHash(std::string_view password) {
    std::string salt = TRY(randomBytes(saltBytes));
    PasswordHash out;
    out.hash = TRY(hashPassword(password, salt, passwordIterations));
    // The derivation used the raw salt bytes; only the stored form is base64, which is why
    // verifyPassword decodes it first.
    out.salt = base64Encode(salt);
    out.iter = passwordIterations;
    return out;
}

void setPasswordHash(Data& d, std::string_view name, std::string_view role,
                     const PasswordHash& hash) {
    // Only the password members change. Two-factor data and API tokens stay until disableTwoFactor
    // or revokeApiTokens is called.
    if (User* user = findUser(d, name)) {
        user->hash = hash.hash;
        user->salt = hash.salt;
        user->iter = hash.iter;
        return;
    }
    if (!d.users)
        d.users.emplace();
    // Appending may move the list's storage, so pointers from an earlier findUser must not be used
    // afterwards.
    d.users->push_back(User{.name = std::string(name),
                            .role = std::string(role),
                            .hash = hash.hash,
                            .salt = hash.salt,
                            .iter = hash.iter,
                            .created = Time::now()});
}

Result<> setPassword(Data& d, std::string_view name, std::string_view role,
                     std::string_view password) {
    // The slow derivation runs inside this call; under a Store's lock, call makePasswordHash
    // beforehand and only setPasswordHash in the update.
    PasswordHash hash = TRY(makePasswordHash(password));
    setPasswordHash(d, name, role, hash);
    return {};
}

const User* findUser(const Data& d, std::string_view name) {
    if (!d.users)
        return nullptr;
    auto it = std::ranges::find(*d.users, name, &User::name);
    return it == d.users->end() ? nullptr : &*it;
}

User* findUser(Data& d, std::string_view name) {
    // The cast to const selects the other overload; without it this one would call itself for
    // ever. Casting const away again is sound because d is not const.
    return const_cast<User*>(findUser(static_cast<const Data&>(d), name));
}

bool verifyPassword(const User* user, std::string_view password) {
    if (!user) {
        (void)hashPassword(password, dummySalt, passwordIterations);
        return false;
    }
    auto salt = base64Decode(user->salt);
    if (!salt)
        return false;
    // Uses the record's own count, so hashes made before a change of passwordIterations still
    // verify.
    auto derived = hashPassword(password, *salt, user->iter);
    return derived && constantTimeEqual(*derived, user->hash);
}

void disableTwoFactor(User& user) {
    user.totpSecret.clear();
    // An empty secret already keeps the step and codes out of the file, but left in memory they
    // would return with the next secret.
    user.totpStep = 0;
    user.recoveryCodes.clear();
}

void revokeApiTokens(Data& d, std::string_view name, std::string_view actor) {
    User* user = findUser(d, name);
    if (!user || user->apiTokens.empty())
        return;
    user->apiTokens.clear();
    logActivity(d, actor, "API-Zugänge von " + std::string(name) + " widerrufen");
}

void logActivity(Data& d, std::string_view user, std::string_view text) {
    if (!d.activity)
        d.activity.emplace();
    auto& log = *d.activity;
    log.insert(log.begin(),
               Activity{.time = Time::now(), .user = std::string(user), .text = std::string(text)});
    // With 300 entries the insertion makes 301, and the resize cuts the last, which is the oldest.
    if (log.size() > activityLimit)
        log.resize(activityLimit);
}

int findDomain(const Data& d, std::string_view name) {
    if (!d.domains)
        return -1;
    // A linear scan, so it does not depend on sortDomains having run; the index it yields is good
    // only until the list changes.
    auto it = std::ranges::find(*d.domains, name, &Domain::name);
    return it == d.domains->end() ? -1 : static_cast<int>(it - d.domains->begin());
}

void sortDomains(Data& d) {
    if (!d.domains)
        return;
    // std::string compares as unsigned bytes (char_traits<char>::compare is memcmp).
    std::ranges::sort(*d.domains, {}, &Domain::name);
}

void pruneSessions(Data& d) {
    const Time now = Time::now();
    std::erase_if(d.sessions, [&](const auto& entry) { return entry.second.expires < now; });
}

} // namespace zorna::store

#pragma once
// The panel's whole state: one JSON document, `store.json`, held in memory and rewritten whole on
// every change.
//
// Locking: one exclusive lock per Store, taken by every view and update, held while the callback
// runs and while the file is written. It is the innermost lock of the panel: a callback takes no
// other lock (the login limiter's included) and never calls view or update (the lock is not
// re-entrant; doing so would wait for ever). Slow work such as deriving a password belongs
// outside the callback: copy what it needs out in a view, work, then commit in an update.
//
// The record operations below (setPassword, logActivity, ...) take no lock of their own; they work
// on the document handed to a callback.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/time.hpp"

namespace zorna::store {

// The record hooks of core/json, also under this module's name.
using zorna::readJson;
using zorna::toJson;

inline constexpr int currentSchema = 1;
inline constexpr int passwordIterations = 210000;
inline constexpr size_t activityLimit = 300;
// The one role there is, given to every login.
inline constexpr std::string_view adminRole = "admin";
// The shortest password a login may be given, in bytes.
inline constexpr size_t minPasswordBytes = 10;

// A recovery code of a login with two-factor login, kept only as the SHA-256 of salt and code.
struct RecoveryCode {
    std::string salt{}; // standard base64 with padding
    std::string hash{}; // standard base64 with padding
};

constexpr auto jsonFields(const RecoveryCode&) {
    return std::tuple{field("salt", &RecoveryCode::salt), field("hash", &RecoveryCode::hash)};
}

// An API token of a login. Only the SHA-256 of the token is kept, so that the state file never
// holds a usable one.
struct ApiToken {
    std::string id{};    // [a-z0-9]{8}, unique within the login
    std::string name{};  // 1–64 of letters, digits, blank, . _ -
    std::string scope{}; // apiScopeRead or apiScopeWrite
    std::string hash{};  // lower-case hex of the token's SHA-256
    Time created{};
    std::optional<Time> expires{};  // none: valid until revoked
    std::optional<Time> lastUsed{}; // updated at most once a minute
    std::string lastAddress{};
};

inline constexpr std::string_view apiScopeRead = "read";
inline constexpr std::string_view apiScopeWrite = "write";

constexpr auto jsonFields(const ApiToken&) {
    return std::tuple{field("id", &ApiToken::id),
                      field("name", &ApiToken::name),
                      field("scope", &ApiToken::scope),
                      field("hash", &ApiToken::hash),
                      field("created", &ApiToken::created),
                      field("expires", &ApiToken::expires),
                      field("last_used", &ApiToken::lastUsed),
                      field("last_address", &ApiToken::lastAddress)};
}

struct User {
    std::string name{}; // unique, compared exactly
    std::string role{}; // adminRole
    std::string hash{}; // derived key, standard base64 with padding
    std::string salt{}; // standard base64 with padding
    int64_t iter = 0;   // the iteration count `hash` was derived with
    Time created{};
    // Two-factor login; stored only while it is on (`totpSecret` not empty), after the
    // members above, so that records without it stay as they were.
    std::string totpSecret{}; // base32 of 20 random bytes
    int64_t totpStep = 0;     // the last time step a code was accepted for
    std::vector<RecoveryCode> recoveryCodes{};
    // The login's API tokens, after everything else and left out while there are none.
    std::vector<ApiToken> apiTokens{};
};

// The members of two-factor login, present only while it is on.
template <auto member> std::optional<ojson> whileTwoFactor(const User& user) {
    if (user.totpSecret.empty())
        return std::nullopt;
    return writeValue(user.*member);
}

constexpr auto jsonFields(const User&) {
    return std::tuple{
        field("name", &User::name),
        field("role", &User::role),
        field("hash", &User::hash),
        field("salt", &User::salt),
        field("iter", &User::iter),
        field("created", &User::created),
        field("totp_secret", &User::totpSecret).omitWhenEmpty(),
        field("totp_step", &User::totpStep).writeBy(whileTwoFactor<&User::totpStep>),
        field("recovery_codes", &User::recoveryCodes).writeBy(whileTwoFactor<&User::recoveryCodes>),
        field("api_tokens", &User::apiTokens).omitWhenEmpty()};
}

// The value stored under a session key (the SHA-256 of the cookie's token, 64 lower-case hex).
struct Session {
    std::string user{};
    Time expires{};
};

constexpr auto jsonFields(const Session&) {
    return std::tuple{field("user", &Session::user), field("expires", &Session::expires)};
}

// A site's own PHP values as the agent was last given them (sizes in MiB, the time in seconds);
// an absent one is PHP's default. Each is written only when set.
struct PhpValues {
    std::optional<int64_t> memoryLimit{};
    std::optional<int64_t> uploadMaxFilesize{};
    std::optional<int64_t> postMaxSize{};
    std::optional<int64_t> maxExecutionTime{};
    std::optional<int64_t> maxInputVars{};
    std::optional<bool> displayErrors{};

    bool empty() const {
        return !memoryLimit && !uploadMaxFilesize && !postMaxSize && !maxExecutionTime &&
               !maxInputVars && !displayErrors;
    }
    bool operator==(const PhpValues&) const = default;
};

constexpr auto jsonFields(const PhpValues&) {
    return std::tuple{field("memory_limit", &PhpValues::memoryLimit).omitWhenEmpty(),
                      field("upload_max_filesize", &PhpValues::uploadMaxFilesize).omitWhenEmpty(),
                      field("post_max_size", &PhpValues::postMaxSize).omitWhenEmpty(),
                      field("max_execution_time", &PhpValues::maxExecutionTime).omitWhenEmpty(),
                      field("max_input_vars", &PhpValues::maxInputVars).omitWhenEmpty(),
                      field("display_errors", &PhpValues::displayErrors).omitWhenEmpty()};
}

// The panel's copy of one scheduled task of a site, for its answers; the agent keeps the tasks
// that run. The schedule is the agent's normalised form.
struct Task {
    std::string id{}; // [a-z0-9]{8}, unique within the site
    std::string kind{};
    std::string target{};
    std::vector<std::string> args{};
    std::string schedule{};
    bool enabled = false;
    bool operator==(const Task&) const = default;
};

constexpr auto jsonFields(const Task&) {
    return std::tuple{field("id", &Task::id),
                      field("kind", &Task::kind),
                      field("target", &Task::target),
                      field("args", &Task::args),
                      field("schedule", &Task::schedule),
                      field("enabled", &Task::enabled)};
}

struct Domain {
    std::string name{}; // lower case, unique
    std::string php{};  // "8.2"
    bool www = false;
    bool ssl = false;
    Time sslDate{}; // zero time while no certificate was issued
    std::string sysUser{};
    Time created{};
    // True while the site's SFTP access is on; absent while it is off, after the members above,
    // so that the records of sites that never had it stay as they were. The keys and the
    // password live on the system, not here.
    std::optional<bool> sftp{};
    // The site's own PHP values and its scheduled tasks, likewise written only when there are
    // any.
    PhpValues phpSettings{};
    std::vector<Task> tasks{}; // in the order they were created
};

constexpr auto jsonFields(const Domain&) {
    return std::tuple{field("name", &Domain::name),
                      field("php", &Domain::php),
                      field("www", &Domain::www),
                      field("ssl", &Domain::ssl),
                      field("ssl_date", &Domain::sslDate),
                      field("sys_user", &Domain::sysUser),
                      field("created", &Domain::created),
                      field("sftp", &Domain::sftp).omitWhenEmpty(),
                      field("php_settings", &Domain::phpSettings).omitWhenEmpty(),
                      field("tasks", &Domain::tasks).omitWhenEmpty()};
}

struct Activity {
    Time time{};
    std::string user{}; // login name, or "system"
    std::string text{};
};

constexpr auto jsonFields(const Activity&) {
    return std::tuple{field("time", &Activity::time), field("user", &Activity::user),
                      field("text", &Activity::text)};
}

// Keys of Data::settings in use.
inline constexpr std::string_view settingAptResult = "apt_result";
inline constexpr std::string_view settingAcmeEmail = "acme_email";

// What an update's callback decided: save the document, or leave it as it was handed over
// because, seen under the lock, there is nothing to do.
enum class Commit { save, skip };

// The document. A list that was never filled is nullopt (written as null); one that held entries
// and was emptied is an empty vector (written as []).
struct Data {
    int schema = 0;
    std::optional<std::vector<User>> users{};
    std::map<std::string, Session> sessions{};       // always written as an object
    std::optional<std::vector<Domain>> domains{};    // ascending by name
    std::optional<std::vector<Activity>> activity{}; // newest first, at most 300
    std::map<std::string, std::string> settings{};
};

constexpr auto jsonFields(const Data&) {
    return std::tuple{field("schema", &Data::schema),     field("users", &Data::users),
                      field("sessions", &Data::sessions), field("domains", &Data::domains),
                      field("activity", &Data::activity), field("settings", &Data::settings)};
}

// The file's text: two-space indent, no final line feed, HTML-safe escapes.
std::string encode(const Data& data);
// Parses a file's text and migrates it to the current schema; the errors are those of Open
// ("store.json ist beschädigt: ...", "store.json stammt von einer neueren Version").
Result<Data> decode(std::string_view text);

class Store {
public:
    // Loads or creates <dir>/store.json (creating dir with mode 0750) and rewrites it in the
    // current form.
    static Result<std::unique_ptr<Store>> open(const std::string& dir);

    // Runs `fn` under the lock; when it succeeds the document is saved before the lock is
    // released and the save's error is returned. A failing callback's error comes back unchanged
    // and nothing is written (its changes stay in memory until the next successful save).
    // An exception from `fn` propagates after the lock is released.
    Result<> update(const std::function<Result<>(Data&)>& fn);
    // The same for a callback that may skip: then nothing is written and skip comes back; the
    // callback must not have changed the document. Otherwise the save's error or save.
    Result<Commit> update(const std::function<Commit(Data&)>& fn);

    // Runs `fn` under the lock with read access and returns what it returns. The reference is
    // valid only inside `fn`: copy out what you keep.
    template <class F> std::invoke_result_t<F&, const Data&> view(F&& fn) const {
        std::lock_guard lock(mu_);
        return fn(static_cast<const Data&>(d_));
    }

    // A copy of the first login named exactly `name`, taken under the lock.
    std::optional<User> userCopy(std::string_view name) const;

    const std::string& path() const { return path_; }

    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

private:
    Store(std::string path, Data data) : path_(std::move(path)), d_(std::move(data)) {}
    Result<> saveLocked();

    mutable std::mutex mu_;
    const std::string path_;
    Data d_;
};

// ---- Passwords -----------------------------------------------------------------------------

// PBKDF2-HMAC-SHA-256 of the password's bytes, 32 bytes, in standard base64 with padding.
Result<std::string> hashPassword(std::string_view password, std::string_view salt, int64_t iter);

// A freshly salted derivation with the current iteration count, made outside any lock.
struct PasswordHash {
    std::string hash;
    std::string salt;
    int64_t iter = 0;
};
Result<PasswordHash> makePasswordHash(std::string_view password);

// Puts a derived hash on the login `name`: an existing one keeps its role, creation time and
// position; otherwise a new login is appended, created now.
void setPasswordHash(Data& d, std::string_view name, std::string_view role,
                     const PasswordHash& hash);

// makePasswordHash then setPasswordHash; an error leaves the document unchanged.
Result<> setPassword(Data& d, std::string_view name, std::string_view role,
                     std::string_view password);

// The first login named exactly `name`, or nullptr.
const User* findUser(const Data& d, std::string_view name);
User* findUser(Data& d, std::string_view name);

// Checks a password against a login copied out of the store, without needing the lock.
// With nullptr (unknown name) it runs one derivation with a fixed dummy salt and answers false,
// so an unknown name costs the same as a wrong password. Never fails: problems answer false.
bool verifyPassword(const User* user, std::string_view password);

// Switches the login's two-factor login off: its record is written again as one that never had
// it.
void disableTwoFactor(User& user);

// Revokes every API token of the login `name` (its password or second factor changed); when
// there were any, `actor` logs "API-Zugänge von <name> widerrufen".
void revokeApiTokens(Data& d, std::string_view name, std::string_view actor);

// ---- Activity, domains, sessions -----------------------------------------------------------

// Puts a new entry, dated now, in front of the log and keeps the newest 300.
void logActivity(Data& d, std::string_view user, std::string_view text);

// Position of the domain named exactly `name`, or -1.
int findDomain(const Data& d, std::string_view name);

// Orders the domains by name, ascending by bytes.
void sortDomains(Data& d);

// Drops every session whose expiry lies before now; one that expires exactly now stays.
void pruneSessions(Data& d);

} // namespace zorna::store

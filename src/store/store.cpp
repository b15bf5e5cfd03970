#include "store/store.hpp"

#include <fmt/format.h>

#include "core/file.hpp"

namespace zorna::store {
namespace {

constexpr std::string_view errDamaged = "store.json ist beschädigt: ";
constexpr std::string_view errNewer = "store.json stammt von einer neueren Version";

// Builds a JSON object whose keys are known to be distinct, in the order added. ordered_json's
// operator[] searches the members on every insertion, which turns a map of many sessions into
// quadratic work on every save.
class Members {
public:
    explicit Members(size_t count) : object_(ojson::object()) { members().reserve(count); }
    void add(std::string_view key, ojson value) {
        members().emplace_back(std::string(key), std::move(value));
    }
    ojson done() && { return std::move(object_); }

private:
    ojson::object_t& members() { return object_.get_ref<ojson::object_t&>(); }
    ojson object_;
};

template <class T> ojson listJson(const std::optional<std::vector<T>>& list) {
    if (!list)
        return nullptr;
    ojson out = ojson::array();
    out.get_ref<ojson::array_t&>().reserve(list->size());
    for (const T& item : *list)
        out.push_back(toJson(item));
    return out;
}

// One step per schema number n, turning a document of schema n into one of schema n + 1.
using Migration = void (*)(json& document);
constexpr Migration migrations[] = {
    // 0: documents from before the schema number was written; the shape is the same.
    [](json&) {},
};
static_assert(std::size(migrations) == currentSchema);

Result<Data> damaged(const Error& cause) {
    return std::unexpected(Error(std::string(errDamaged) + cause.message(), cause));
}

} // namespace

namespace {

constexpr std::tuple userFields{field("name", &User::name),
                                field("role", &User::role),
                                field("hash", &User::hash),
                                field("salt", &User::salt),
                                field("iter", &User::iter),
                                field("created", &User::created),
                                field("totp_secret", &User::totpSecret),
                                field("totp_step", &User::totpStep),
                                field("recovery_codes", &User::recoveryCodes)};
constexpr std::tuple recoveryCodeFields{field("salt", &RecoveryCode::salt),
                                        field("hash", &RecoveryCode::hash)};
constexpr std::tuple sessionFields{field("user", &Session::user),
                                   field("expires", &Session::expires)};
constexpr std::tuple domainFields{
    field("name", &Domain::name),        field("php", &Domain::php),
    field("www", &Domain::www),          field("ssl", &Domain::ssl),
    field("ssl_date", &Domain::sslDate), field("sys_user", &Domain::sysUser),
    field("created", &Domain::created)};
constexpr std::tuple activityFields{field("time", &Activity::time), field("user", &Activity::user),
                                    field("text", &Activity::text)};
constexpr std::tuple dataFields{
    field("schema", &Data::schema),     field("users", &Data::users),
    field("sessions", &Data::sessions), field("domains", &Data::domains),
    field("activity", &Data::activity), field("settings", &Data::settings)};

} // namespace

Result<> readJson(const json& o, User& out) {
    return readFields(o, out, userFields);
}

Result<> readJson(const json& o, RecoveryCode& out) {
    return readFields(o, out, recoveryCodeFields);
}

Result<> readJson(const json& o, Session& out) {
    return readFields(o, out, sessionFields);
}

Result<> readJson(const json& o, Domain& out) {
    return readFields(o, out, domainFields);
}

Result<> readJson(const json& o, Activity& out) {
    return readFields(o, out, activityFields);
}

Result<> readJson(const json& o, Data& out) {
    return readFields(o, out, dataFields);
}

ojson toJson(const User& u) {
    Members o(9);
    o.add("name", u.name);
    o.add("role", u.role);
    o.add("hash", u.hash);
    o.add("salt", u.salt);
    o.add("iter", u.iter);
    o.add("created", toJson(u.created));
    if (!u.totpSecret.empty()) {
        o.add("totp_secret", u.totpSecret);
        o.add("totp_step", u.totpStep);
        ojson codes = ojson::array();
        for (const RecoveryCode& c : u.recoveryCodes)
            codes.push_back(toJson(c));
        o.add("recovery_codes", std::move(codes));
    }
    return std::move(o).done();
}

ojson toJson(const RecoveryCode& c) {
    return writeFields(c, recoveryCodeFields);
}

ojson toJson(const Session& s) {
    return writeFields(s, sessionFields);
}

ojson toJson(const Domain& d) {
    return writeFields(d, domainFields);
}

ojson toJson(const Activity& a) {
    return writeFields(a, activityFields);
}

ojson toJson(const Data& d) {
    Members sessions(d.sessions.size());
    for (const auto& [key, session] : d.sessions) // std::map: ascending byte order
        sessions.add(key, toJson(session));
    Members settings(d.settings.size());
    for (const auto& [key, value] : d.settings)
        settings.add(key, value);

    Members o(6);
    o.add("schema", d.schema);
    o.add("users", listJson(d.users));
    o.add("sessions", std::move(sessions).done());
    o.add("domains", listJson(d.domains));
    o.add("activity", listJson(d.activity));
    o.add("settings", std::move(settings).done());
    return std::move(o).done();
}

std::string encode(const Data& data) {
    return jsonIndented(toJson(data));
}

Result<Data> decode(std::string_view text) {
    auto parsed = parseJson(text);
    if (!parsed)
        return damaged(parsed.error());
    json& document = *parsed;
    if (!document.is_object())
        return damaged(Error("Objekt erwartet"));

    // The schema decides how the rest is read, so it is checked before anything else.
    int64_t schema = 0; // wide, so a huge number still reads as "newer", not as damaged
    if (auto r = readField(document, "schema", schema); !r)
        return damaged(r.error());
    if (schema > currentSchema)
        return fail(std::string(errNewer));
    if (schema < 0) // no step leads up from there
        return damaged(Error(fmt::format("unbekannte Schemanummer {}", schema)));
    for (; schema < currentSchema; ++schema)
        migrations[schema](document);

    Data data;
    if (auto r = readJson(document, data); !r)
        return damaged(r.error());
    data.schema = static_cast<int>(schema);
    return data;
}

std::optional<User> Store::userCopy(std::string_view name) const {
    return view([&](const Data& d) -> std::optional<User> {
        if (const User* u = findUser(d, name))
            return *u;
        return std::nullopt;
    });
}

Result<std::unique_ptr<Store>> Store::open(const std::string& dir) {
    TRY(makeDirs(dir, 0750));
    std::string path = joinPath(dir, "store.json");
    bool missing = false;
    auto text = readFile(path, &missing);
    if (!text && !missing)
        return std::unexpected(text.error());
    // A missing file is an empty document of schema 0, migrated like any other.
    Data data = TRY(decode(text ? std::string_view(*text) : std::string_view("{}")));
    // Sessions and settings are plain maps: absent or null in the file already reads as empty.
    std::unique_ptr<Store> store(new Store(std::move(path), std::move(data)));
    TRY(store->saveLocked());
    return store;
}

Result<> Store::update(const std::function<Result<>(Data&)>& fn) {
    std::lock_guard lock(mu_);
    TRY(fn(d_));
    return saveLocked();
}

Result<Commit> Store::update(const std::function<Commit(Data&)>& fn) {
    std::lock_guard lock(mu_);
    if (fn(d_) == Commit::skip)
        return Commit::skip;
    TRY(saveLocked());
    return Commit::save;
}

// The temporary file is flushed before the rename and the directory after it, so a power loss
// leaves either the old or the new document, never an empty file.
Result<> Store::saveLocked() {
    return writeFileAtomic(path_, encode(d_));
}

} // namespace zorna::store

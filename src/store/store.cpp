#include "store/store.hpp"

#include <fmt/format.h>

#include "core/file.hpp"

namespace zorna::store {
namespace {

constexpr std::string_view errDamaged = "store.json ist beschädigt: ";
constexpr std::string_view errNewer = "store.json stammt von einer neueren Version";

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

#pragma once
// JSON as this system writes and reads it.
//
// Out: build an ordered_json with record keys in declaration order and maps inserted in sorted
// order, then encode with jsonCompact (API answers, agent lines) or jsonIndented (store.json).
// Both escape < > & U+2028 U+2029 and replace invalid UTF-8 with U+FFFD.
//
// In: parse with parseJson into a plain nlohmann::json, then read record fields with readField:
// keys match without regard to case (an exact match wins), unknown keys are ignored, a null or
// missing key leaves the field as it was, a wrong type is an error.
//
// A record states its keys once: `constexpr auto jsonFields(const R&)` beside the type returns a
// tuple of `field`s, and readJson and toJson below are then its reader and writer. A field may
// be left out when empty, or read and written by functions of its own where its member is not
// simply its value. A record that needs more writes its own readJson/toJson, which, not being a
// template, wins over these.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/time.hpp"

namespace zorna {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

// One line of compact JSON without a line feed.
std::string jsonCompact(const ojson& value);
std::string jsonCompact(const json& value);
// Two-space indentation, no final line feed.
std::string jsonIndented(const ojson& value);

// Parses a complete JSON text; the error carries the parser's description.
Result<json> parseJson(std::string_view text);
// The same for text from a less trusted side: more than `maxDepth` arrays and objects inside one
// another, or more than `maxValues` values (counted by their separators), are an error, found
// before anything is built.
Result<json> parseJson(std::string_view text, int maxDepth, size_t maxValues);

// The member of `object` named `key`: exact match first, else the first whose name equals it
// without regard to ASCII case. nullptr when absent or when `object` is not an object.
const json* findKey(const json& object, std::string_view key);
json* findKey(json& object, std::string_view key);

// Readers for the value types that records hold. Each leaves `out` unchanged for null.
Result<> readValue(const json& v, std::string& out);
Result<> readValue(const json& v, bool& out);
Result<> readValue(const json& v, int64_t& out);
Result<> readValue(const json& v, int& out);
Result<> readValue(const json& v, double& out);
Result<> readValue(const json& v, Time& out);
Result<> readValue(const json& v, json& out); // any value, kept as parsed

template <class T>
concept HasEmpty = requires(const T& v) {
    v.empty();
};
template <class T>
concept Optional = requires(const T& v) {
    v.has_value();
};
template <class T>
concept CanBeEmpty = HasEmpty<T> || Optional<T>;

// One member of record R under its JSON key, with its options.
template <class R, class T> struct Field {
    std::string_view key;
    T R::*member;
    bool skipEmpty = false;
    // Reads the key's value (never null) in place of readValue into the member.
    Result<> (*reader)(const json& value, R& out) = nullptr;
    // Writes the key's value in place of the member's; nullopt leaves the key out.
    std::optional<ojson> (*writer)(const R& record) = nullptr;

    // Left out of the output while the member is empty: no text, an empty list or map, an
    // absent optional.
    constexpr Field omitWhenEmpty() const {
        static_assert(CanBeEmpty<T>, "only a text, list, map or optional can be empty");
        Field f = *this;
        f.skipEmpty = true;
        return f;
    }
    constexpr Field readBy(Result<> (*read)(const json& value, R& out)) const {
        Field f = *this;
        f.reader = read;
        return f;
    }
    constexpr Field writeBy(std::optional<ojson> (*write)(const R& record)) const {
        Field f = *this;
        f.writer = write;
        return f;
    }
};

template <class R, class T> constexpr Field<R, T> field(std::string_view key, T R::*member) {
    return {key, member};
}

template <class R>
concept FieldRecord = requires(const R& r) {
    jsonFields(r);
};

template <FieldRecord R> Result<> readJson(const json& object, R& out);
template <FieldRecord R> ojson toJson(const R& record);

template <class T> Result<> readValue(const json& v, std::vector<T>& out);
template <class T> Result<> readValue(const json& v, std::map<std::string, T>& out);

// Records provide `Result<> readJson(const json& object, Record& out)`: through their field list
// or written next to their type, found by argument-dependent lookup.
template <class T>
requires requires(const json& j, T& t) {
    readJson(j, t);
}
Result<> readValue(const json& v, T& out) {
    if (v.is_null())
        return {};
    if (!v.is_object())
        return fail("Objekt erwartet");
    return readJson(v, out);
}

// An optional of a readable type: null leaves it as it was, any other value is read as its T.
template <class T>
requires requires(const json& j, T& t) {
    readValue(j, t);
}
Result<> readValue(const json& v, std::optional<T>& out) {
    if (v.is_null())
        return {};
    T value{};
    TRY(readValue(v, value));
    out = std::move(value);
    return {};
}

template <class T> Result<> readField(const json& object, std::string_view key, T& out) {
    const json* v = findKey(object, key);
    if (!v)
        return {};
    auto r = readValue(*v, out);
    if (!r)
        return std::unexpected(wrap("{}: {}", r.error(), std::string(key)));
    return {};
}

template <class T> Result<> readValue(const json& v, std::vector<T>& out) {
    if (v.is_null())
        return {};
    if (!v.is_array())
        return fail("Liste erwartet");
    std::vector<T> items;
    items.reserve(v.size());
    for (const json& item : v) {
        T value{};
        TRY(readValue(item, value));
        items.push_back(std::move(value));
    }
    out = std::move(items);
    return {};
}

template <class T> Result<> readValue(const json& v, std::map<std::string, T>& out) {
    if (v.is_null())
        return {};
    if (!v.is_object())
        return fail("Objekt erwartet");
    std::map<std::string, T> items;
    for (const auto& [key, item] : v.items()) {
        T value{};
        TRY(readValue(item, value));
        items.insert_or_assign(key, std::move(value));
    }
    out = std::move(items);
    return {};
}

// Output of record members: times as RFC 3339 text, records through their `toJson` (found by
// argument-dependent lookup), lists as arrays, maps as objects in ascending key order, an absent
// optional as null.
inline ojson toJson(const Time& t) {
    return formatRFC3339(t);
}

template <class T> ojson writeValue(const T& v) {
    if constexpr (requires { toJson(v); })
        return toJson(v);
    else
        return ojson(v);
}

template <class T> ojson writeValue(const std::vector<T>& v) {
    ojson out = ojson::array();
    out.get_ref<ojson::array_t&>().reserve(v.size());
    for (const T& item : v)
        out.push_back(writeValue(item));
    return out;
}

template <class T> ojson writeValue(const std::optional<T>& v) {
    return v ? writeValue(*v) : ojson(nullptr);
}

template <class T> ojson writeValue(const std::map<std::string, T>& v) {
    ojson out = ojson::object();
    auto& members = out.get_ref<ojson::object_t&>();
    members.reserve(v.size());
    // A std::map is already in ascending byte order and its keys are distinct: appended without
    // the search ordered_json's operator[] makes, which would be quadratic in the map's size.
    for (const auto& [key, item] : v)
        members.emplace_back(key, writeValue(item));
    return out;
}

template <class T> constexpr bool isEmpty(const T& v) {
    if constexpr (Optional<T>)
        return !v.has_value();
    else if constexpr (HasEmpty<T>)
        return v.empty();
    else
        return false; // omitWhenEmpty refuses such a member
}

// A member readValue can read; one it cannot is read by its field's reader alone.
template <class T>
concept Readable = requires(const json& v, T& out) {
    readValue(v, out);
};

template <class R, class T> Result<> readMember(const json& object, R& out, const Field<R, T>& f) {
    if constexpr (Readable<T>) {
        if (!f.reader)
            return readField(object, f.key, out.*f.member);
    }
    const json* v = findKey(object, f.key);
    if (!v || v->is_null() || !f.reader)
        return {};
    auto r = f.reader(*v, out);
    if (!r)
        return std::unexpected(wrap("{}: {}", r.error(), std::string(f.key)));
    return {};
}

template <class R, class T>
void writeMember(ojson::object_t& members, const R& record, const Field<R, T>& f) {
    if (f.writer) {
        if (std::optional<ojson> value = f.writer(record))
            members.emplace_back(std::string(f.key), std::move(*value));
        return;
    }
    if (f.skipEmpty && isEmpty(record.*f.member))
        return;
    members.emplace_back(std::string(f.key), writeValue(record.*f.member));
}

// Each field in order; the first error ends it.
template <class R, class... T>
Result<> readFields(const json& object, R& out, const std::tuple<Field<R, T>...>& fields) {
    Result<> read;
    std::apply([&](const auto&... f) { (void)((read = readMember(object, out, f)) && ...); },
               fields);
    return read;
}

// An object with the fields in the order of the list.
template <class R, class... T>
ojson writeFields(const R& record, const std::tuple<Field<R, T>...>& fields) {
    ojson out = ojson::object();
    auto& members = out.get_ref<ojson::object_t&>();
    members.reserve(sizeof...(T));
    // The keys of one list are distinct: appended without the search operator[] makes.
    std::apply([&](const auto&... f) { (writeMember(members, record, f), ...); }, fields);
    return out;
}

template <FieldRecord R> Result<> readJson(const json& object, R& out) {
    return readFields(object, out, jsonFields(std::as_const(out)));
}

template <FieldRecord R> ojson toJson(const R& record) {
    return writeFields(record, jsonFields(record));
}

// For data that must not be lost to one bad member: every field that reads is kept, one that
// does not stays at its default, and a list of records is read item by item the same way (an
// item that is no object is a default record). Nothing is reported.
template <FieldRecord R> void readKept(const json& object, R& out);

template <class T> void readKeptValue(const json& v, T& out) {
    (void)readValue(v, out);
}

template <FieldRecord T> void readKeptValue(const json& v, std::vector<T>& out) {
    if (!v.is_array())
        return;
    std::vector<T> items;
    items.reserve(v.size());
    for (const json& item : v)
        readKept(item, items.emplace_back());
    out = std::move(items);
}

template <FieldRecord R> void readKept(const json& object, R& out) {
    std::apply(
        [&](const auto&... f) {
            auto one = [&](const auto& f1) {
                const json* v = findKey(object, f1.key);
                if (!v || v->is_null())
                    return;
                if (f1.reader)
                    (void)f1.reader(*v, out);
                else if constexpr (Readable<std::remove_cvref_t<decltype(out.*f1.member)>>)
                    readKeptValue(*v, out.*f1.member);
            };
            (one(f), ...);
        },
        jsonFields(std::as_const(out)));
}

} // namespace zorna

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
// A record whose members map one to one onto keys states that list once, as a tuple of `field`s,
// and its reader and writer are readFields and writeFields over it.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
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

template <class T> Result<> readValue(const json& v, std::vector<T>& out);
template <class T> Result<> readValue(const json& v, std::optional<std::vector<T>>& out);
template <class T> Result<> readValue(const json& v, std::map<std::string, T>& out);

// Records provide `Result<> readJson(const json& object, Record& out)` next to their type,
// found by argument-dependent lookup; they call readField for each member.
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

template <class T> Result<> readValue(const json& v, std::optional<std::vector<T>>& out) {
    if (v.is_null())
        return {};
    std::vector<T> items;
    TRY(readValue(v, items));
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
// argument-dependent lookup), lists as arrays, an absent optional as null.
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

// One member of record R under its JSON key.
template <class R, class T> struct Field {
    std::string_view key;
    T R::*member;
};

template <class R, class T> constexpr Field<R, T> field(std::string_view key, T R::*member) {
    return {key, member};
}

// readField for each field in order; the first error ends it.
template <class R, class... T>
Result<> readFields(const json& object, R& out, const std::tuple<Field<R, T>...>& fields) {
    Result<> read;
    std::apply(
        [&](const auto&... f) { (void)((read = readField(object, f.key, out.*f.member)) && ...); },
        fields);
    return read;
}

// An object with every field, in the order of the list.
template <class R, class... T>
ojson writeFields(const R& record, const std::tuple<Field<R, T>...>& fields) {
    ojson out = ojson::object();
    auto& members = out.get_ref<ojson::object_t&>();
    members.reserve(sizeof...(T));
    // The keys of one list are distinct: appended without the search operator[] makes.
    std::apply(
        [&](const auto&... f) {
            (members.emplace_back(std::string(f.key), writeValue(record.*f.member)), ...);
        },
        fields);
    return out;
}

} // namespace zorna

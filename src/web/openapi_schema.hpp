#pragma once
// JSON Schemas (2020-12, as OpenAPI 3.1 takes them) of the values the API answers with, made
// from the records' own field lists so that a member added to a record is in its schema too.
// A record's schema lists every key it writes as required, except those left out while empty,
// and allows no others. A record that writes itself (a toJson of its own) has no field list to
// read: its schema is written by hand below, beside the others, as a specialisation of `of`.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/json.hpp"
#include "core/time.hpp"
#include "web/answers.hpp"

namespace zorna::web::schema {

inline ojson typed(std::string_view type) {
    return ojson{{"type", type}};
}
inline ojson text() {
    return typed("string");
}
inline ojson time() {
    return ojson{{"type", "string"}, {"format", "date-time"}};
}
inline ojson nullable(ojson schema) {
    return ojson{{"anyOf", ojson::array({std::move(schema), typed("null")})}};
}
inline ojson anyOf(ojson a, ojson b) {
    return ojson{{"anyOf", ojson::array({std::move(a), std::move(b)})}};
}
inline ojson listOf(ojson items) {
    return ojson{{"type", "array"}, {"items", std::move(items)}};
}
inline ojson mapOf(ojson values) {
    return ojson{{"type", "object"}, {"additionalProperties", std::move(values)}};
}
inline ojson oneOfTexts(std::initializer_list<std::string_view> values) {
    ojson out = text();
    out["enum"] = ojson::array();
    for (std::string_view v : values)
        out["enum"].push_back(v);
    return out;
}
// An object of exactly these members, `required` of them always there.
ojson object(ojson properties, const std::vector<std::string>& required);
// A request body: the members a handler reads. Keys match without regard to case there and
// unknown ones are ignored, so nothing beyond the types is promised.
ojson body(ojson properties, const std::vector<std::string>& required = {});

template <class T> struct IsOptional : std::false_type {};
template <class T> struct IsOptional<std::optional<T>> : std::true_type { using Inner = T; };
template <class T> struct IsVector : std::false_type {};
template <class T> struct IsVector<std::vector<T>> : std::true_type { using Inner = T; };
template <class T> struct IsTextMap : std::false_type {};
template <class T> struct IsTextMap<std::map<std::string, T>> : std::true_type { using Inner = T; };
template <class> inline constexpr bool unsupported = false;

template <class T> ojson of();

template <class R, class M>
void addMember(ojson& properties, ojson& required, const Field<R, M>& f) {
    // A member written by a function of its own is described by its member's type: the
    // function changes the form (a time's offset), not the kind of value.
    if constexpr (IsOptional<M>::value) {
        properties[std::string(f.key)] =
            f.skipEmpty ? of<typename IsOptional<M>::Inner>() : of<M>();
    } else {
        properties[std::string(f.key)] = of<M>();
    }
    if (!f.skipEmpty && !f.writer)
        required.push_back(f.key);
}

template <FieldRecord R> ojson record() {
    ojson properties = ojson::object();
    ojson required = ojson::array();
    std::apply([&](const auto&... f) { (addMember(properties, required, f), ...); },
               jsonFields(R{}));
    ojson out{{"type", "object"}, {"properties", std::move(properties)}};
    if (!required.empty())
        out["required"] = std::move(required);
    out["additionalProperties"] = false;
    return out;
}

template <class T> ojson of() {
    if constexpr (std::is_same_v<T, std::string>)
        return text();
    else if constexpr (std::is_same_v<T, bool>)
        return typed("boolean");
    else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>)
        return ojson{{"type", "integer"}, {"minimum", 0}};
    else if constexpr (std::is_integral_v<T>)
        return typed("integer");
    else if constexpr (std::is_floating_point_v<T>)
        return typed("number");
    else if constexpr (std::is_same_v<T, Time>)
        return time();
    else if constexpr (std::is_same_v<T, ojson> || std::is_same_v<T, json>)
        return ojson::object(); // any value
    else if constexpr (IsOptional<T>::value)
        return nullable(of<typename IsOptional<T>::Inner>());
    else if constexpr (IsVector<T>::value)
        return listOf(of<typename IsVector<T>::Inner>());
    else if constexpr (IsTextMap<T>::value)
        return mapOf(of<typename IsTextMap<T>::Inner>());
    else if constexpr (FieldRecord<T>)
        return record<T>();
    else
        static_assert(unsupported<T>, "a record without a field list needs a schema of its own");
}

// The records that write themselves.
template <> ojson of<proto::PhpSettings>();
template <> ojson of<DomainDetail>();
template <> ojson of<SftpAccess>();
template <> ojson of<MetricSeries>();

} // namespace zorna::web::schema

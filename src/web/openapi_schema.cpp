#include "web/openapi_schema.hpp"

#include "proto/site.hpp"
#include "web/metrics.hpp"

namespace zorna::web::schema {

ojson object(ojson properties, const std::vector<std::string>& required) {
    ojson out{{"type", "object"}, {"properties", std::move(properties)}};
    if (!required.empty())
        out["required"] = required;
    out["additionalProperties"] = false;
    return out;
}

ojson body(ojson properties, const std::vector<std::string>& required) {
    ojson out{{"type", "object"}, {"properties", std::move(properties)}};
    if (!required.empty())
        out["required"] = required;
    return out;
}

namespace {

// A record's schema with further members after its own, all of them required.
ojson extended(ojson base, std::initializer_list<std::pair<std::string_view, ojson>> members) {
    for (const auto& [key, value] : members) {
        base["properties"][std::string(key)] = value;
        base["required"].push_back(key);
    }
    return base;
}

} // namespace

// Only the values that are set, each within the bounds both sides check.
template <> ojson of<proto::PhpSettings>() {
    ojson properties = ojson::object();
    for (const proto::PhpLimit& limit : proto::phpLimits)
        properties[std::string(limit.name)] = {
            {"type", "integer"}, {"minimum", limit.min}, {"maximum", limit.max}};
    properties[std::string(proto::phpDisplayErrors)] = typed("boolean");
    return object(std::move(properties), {});
}

template <> ojson of<DomainDetail>() {
    return extended(record<DomainEntry>(),
                    {{"sftp", typed("boolean")}, {"php_settings", of<proto::PhpSettings>()}});
}

template <> ojson of<SftpAccess>() {
    return extended(record<proto::SftpState>(), {{"host", text()}});
}

// One list of step means per figure, null for a step without a sample.
template <> ojson of<MetricSeries>() {
    ojson properties = ojson::object();
    std::vector<std::string> required;
    for (std::string_view name : figureNames) {
        properties[std::string(name)] = listOf(nullable(typed("number")));
        required.emplace_back(name);
    }
    return object(std::move(properties), required);
}

} // namespace zorna::web::schema

#include "proto/records.hpp"

namespace zorna::proto {

// The parsed value has lost the sender's key order. A package job's result is rebuilt through
// its record, so it is written again in declaration order, as the agent sent it; any other
// value comes back with its object keys sorted.
Result<> readJobResult(const json& value, Job& out) {
    if (out.type == "apt.check" || out.type == "apt.upgrade") {
        AptResult apt;
        if (value.is_object() && readJson(value, apt)) {
            out.result = toJson(apt);
            return {};
        }
    }
    out.result = ojson::parse(value.dump(-1, ' ', false, json::error_handler_t::replace));
    return {};
}

ojson toJson(const ServiceActionParams& params) {
    return writeFields(params, std::tuple{field("Name", &ServiceActionParams::name),
                                          field("Op", &ServiceActionParams::op)});
}

} // namespace zorna::proto

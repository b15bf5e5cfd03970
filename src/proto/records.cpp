#include "proto/records.hpp"

namespace zorna::proto {
namespace {

// The parsed value has lost the sender's key order. A package job's result is rebuilt through
// its record, so it is written again in declaration order, as the agent sent it; any other
// value comes back with its object keys sorted.
ojson readResult(const std::string& type, const json& value) {
    if (type == "apt.check" || type == "apt.upgrade") {
        AptResult apt;
        if (value.is_object() && readJson(value, apt))
            return toJson(apt);
    }
    return ojson::parse(value.dump(-1, ' ', false, json::error_handler_t::replace));
}

} // namespace

ojson toJson(const Job& job) {
    ojson out = ojson::object();
    out["id"] = job.id;
    out["type"] = job.type;
    out["title"] = job.title;
    out["status"] = job.status;
    out["started"] = toJson(job.started);
    out["ended"] = toJson(job.ended);
    if (!job.error.empty())
        out["error"] = job.error;
    if (job.result)
        out["result"] = *job.result;
    if (!job.log.empty())
        out["log"] = job.log;
    return out;
}

Result<> readJson(const json& object, Job& out) {
    TRY(readField(object, "id", out.id));
    TRY(readField(object, "type", out.type));
    TRY(readField(object, "title", out.title));
    TRY(readField(object, "status", out.status));
    TRY(readField(object, "started", out.started));
    TRY(readField(object, "ended", out.ended));
    TRY(readField(object, "error", out.error));
    if (const json* result = findKey(object, "result"); result && !result->is_null())
        out.result = readResult(out.type, *result);
    TRY(readField(object, "log", out.log));
    return {};
}

ojson toJson(const ServiceActionParams& v) {
    ojson out = ojson::object();
    out["Name"] = v.name;
    out["Op"] = v.op;
    return out;
}

} // namespace zorna::proto

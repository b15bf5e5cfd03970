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

namespace {

constexpr std::tuple jobStartedFields{field("job", &JobStarted::job)};
constexpr std::tuple serviceFields{field("name", &ServiceInfo::name),
                                   field("active", &ServiceInfo::active),
                                   field("enabled", &ServiceInfo::enabled)};
constexpr std::tuple packageFields{field("name", &Package::name), field("from", &Package::from),
                                   field("to", &Package::to),
                                   field("security", &Package::security)};
constexpr std::tuple aptResultFields{field("packages", &AptResult::packages),
                                     field("reboot_required", &AptResult::rebootRequired),
                                     field("checked", &AptResult::checked)};
constexpr std::tuple jobGetFields{field("id", &JobGetParams::id)};
constexpr std::tuple serviceActionFields{field("name", &ServiceActionParams::name),
                                         field("op", &ServiceActionParams::op)};
constexpr std::tuple pongFields{field("version", &Pong::version)};
constexpr std::tuple updateFields{field("file", &UpdateParams::file)};
constexpr std::tuple updateStartedFields{field("unit", &UpdateStarted::unit)};
constexpr std::tuple updateLogFields{field("log", &UpdateLog::log)};

} // namespace

Result<> readJson(const json& o, JobStarted& out) {
    return readFields(o, out, jobStartedFields);
}
Result<> readJson(const json& o, ServiceInfo& out) {
    return readFields(o, out, serviceFields);
}
Result<> readJson(const json& o, Package& out) {
    return readFields(o, out, packageFields);
}
Result<> readJson(const json& o, AptResult& out) {
    return readFields(o, out, aptResultFields);
}
Result<> readJson(const json& o, JobGetParams& out) {
    return readFields(o, out, jobGetFields);
}
Result<> readJson(const json& o, ServiceActionParams& out) {
    return readFields(o, out, serviceActionFields);
}
Result<> readJson(const json& o, Pong& out) {
    return readFields(o, out, pongFields);
}
Result<> readJson(const json& o, UpdateParams& out) {
    return readFields(o, out, updateFields);
}
Result<> readJson(const json& o, UpdateStarted& out) {
    return readFields(o, out, updateStartedFields);
}
Result<> readJson(const json& o, UpdateLog& out) {
    return readFields(o, out, updateLogFields);
}

ojson toJson(const JobStarted& v) {
    return writeFields(v, jobStartedFields);
}
ojson toJson(const ServiceInfo& v) {
    return writeFields(v, serviceFields);
}
ojson toJson(const Package& v) {
    return writeFields(v, packageFields);
}
ojson toJson(const AptResult& v) {
    return writeFields(v, aptResultFields);
}
ojson toJson(const JobGetParams& v) {
    return writeFields(v, jobGetFields);
}
ojson toJson(const ServiceActionParams& v) {
    ojson out = ojson::object();
    out["Name"] = v.name;
    out["Op"] = v.op;
    return out;
}
ojson toJson(const Pong& v) {
    return writeFields(v, pongFields);
}
ojson toJson(const UpdateParams& v) {
    return writeFields(v, updateFields);
}
ojson toJson(const UpdateStarted& v) {
    return writeFields(v, updateStartedFields);
}
ojson toJson(const UpdateLog& v) {
    return writeFields(v, updateLogFields);
}

} // namespace zorna::proto

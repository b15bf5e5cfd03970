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

ojson toJson(const JobStarted& started) {
    ojson out = ojson::object();
    out["job"] = started.job;
    return out;
}

ojson toJson(const ServiceInfo& service) {
    ojson out = ojson::object();
    out["name"] = service.name;
    out["active"] = service.active;
    out["enabled"] = service.enabled;
    return out;
}

ojson toJson(const Package& package) {
    ojson out = ojson::object();
    out["name"] = package.name;
    out["from"] = package.from;
    out["to"] = package.to;
    out["security"] = package.security;
    return out;
}

ojson toJson(const AptResult& result) {
    ojson packages = ojson::array();
    for (const Package& p : result.packages)
        packages.push_back(toJson(p));
    ojson out = ojson::object();
    out["packages"] = std::move(packages);
    out["reboot_required"] = result.rebootRequired;
    out["checked"] = toJson(result.checked);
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

Result<> readJson(const json& object, JobStarted& out) {
    return readField(object, "job", out.job);
}

Result<> readJson(const json& object, ServiceInfo& out) {
    TRY(readField(object, "name", out.name));
    TRY(readField(object, "active", out.active));
    TRY(readField(object, "enabled", out.enabled));
    return {};
}

Result<> readJson(const json& object, Package& out) {
    TRY(readField(object, "name", out.name));
    TRY(readField(object, "from", out.from));
    TRY(readField(object, "to", out.to));
    TRY(readField(object, "security", out.security));
    return {};
}

Result<> readJson(const json& object, AptResult& out) {
    TRY(readField(object, "packages", out.packages));
    TRY(readField(object, "reboot_required", out.rebootRequired));
    TRY(readField(object, "checked", out.checked));
    return {};
}

} // namespace zorna::proto

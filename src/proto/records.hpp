#pragma once
// The job, system and panel-update records of the agent's actions, the parameters the panel
// sends and the answers it decodes. Encoding keeps the members in declaration order; decoding
// follows the common rules of core/json.hpp.
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/time.hpp"

namespace zorna::proto {

// The record hooks of core/json, also under this module's name: its own readJson/toJson
// overloads would otherwise hide them.
using zorna::readJson;
using zorna::toJson;

inline constexpr std::string_view jobRunning = "running";
inline constexpr std::string_view jobDone = "done";
inline constexpr std::string_view jobFailed = "failed";

// One background job of the agent.
struct Job {
    std::string id;
    std::string type;   // the action that started it: "ssl.issue", "apt.check", "apt.upgrade"
    std::string title;  // German, shown in the browser
    std::string status; // "running", then "done" or "failed"
    Time started;
    Time ended;                  // zero while running; always encoded
    std::string error;           // left out when empty
    std::optional<ojson> result; // the work's value of a "done" job; left out when absent
    std::string log;             // only in answers of "job.get"; left out when empty
};

// The result of a job read back: a package job's through its record, so that it is written
// again in the agent's key order.
Result<> readJobResult(const json& value, Job& out);

constexpr auto jsonFields(const Job&) {
    return std::tuple{field("id", &Job::id),
                      field("type", &Job::type),
                      field("title", &Job::title),
                      field("status", &Job::status),
                      field("started", &Job::started),
                      field("ended", &Job::ended),
                      field("error", &Job::error).omitWhenEmpty(),
                      field("result", &Job::result).omitWhenEmpty().readBy(readJobResult),
                      field("log", &Job::log).omitWhenEmpty()};
}

// The answer of every job-starting action: {"job": <identifier>}.
struct JobStarted {
    std::string job;
};

constexpr auto jsonFields(const JobStarted&) {
    return std::tuple{field("job", &JobStarted::job)};
}

// Parameters of "job.get".
struct JobGetParams {
    std::string id;
};

constexpr auto jsonFields(const JobGetParams&) {
    return std::tuple{field("id", &JobGetParams::id)};
}

// The answer of "ping".
struct Pong {
    std::string version;
};

constexpr auto jsonFields(const Pong&) {
    return std::tuple{field("version", &Pong::version)};
}

// One allow-listed system service as the service manager reports it.
struct ServiceInfo {
    std::string name; // without ".service"
    std::string active;
    std::string enabled; // may be empty
};

constexpr auto jsonFields(const ServiceInfo&) {
    return std::tuple{field("name", &ServiceInfo::name), field("active", &ServiceInfo::active),
                      field("enabled", &ServiceInfo::enabled)};
}

// Parameters of "service.action"; the agent checks both against its allow-list.
struct ServiceActionParams {
    std::string name;
    std::string op; // "start", "stop", "restart" or "reload"
};

constexpr auto jsonFields(const ServiceActionParams&) {
    return std::tuple{field("name", &ServiceActionParams::name),
                      field("op", &ServiceActionParams::op)};
}

// The one record written with capitalised keys: "Name" and "Op". The agent reads them, like every
// key, without regard to case (an exact "name" or "op" would win over them).
ojson toJson(const ServiceActionParams& params);

// One upgradable Debian package.
struct Package {
    std::string name;
    std::string from; // installed version
    std::string to;   // candidate version
    bool security = false;
};

constexpr auto jsonFields(const Package&) {
    return std::tuple{field("name", &Package::name), field("from", &Package::from),
                      field("to", &Package::to), field("security", &Package::security)};
}

// The outcome of a package check or upgrade.
struct AptResult {
    std::vector<Package> packages; // encoded as a list, also when empty
    bool rebootRequired = false;
    Time checked;
};

constexpr auto jsonFields(const AptResult&) {
    return std::tuple{field("packages", &AptResult::packages),
                      field("reboot_required", &AptResult::rebootRequired),
                      field("checked", &AptResult::checked)};
}

// Parameters of "panel.update": the file name of an uploaded package.
struct UpdateParams {
    std::string file;
};

constexpr auto jsonFields(const UpdateParams&) {
    return std::tuple{field("file", &UpdateParams::file)};
}

// The answer of "panel.update": the transient service that runs the installation.
struct UpdateStarted {
    std::string unit;
};

constexpr auto jsonFields(const UpdateStarted&) {
    return std::tuple{field("unit", &UpdateStarted::unit)};
}

// The answer of "panel.updatelog": the end of the update log.
struct UpdateLog {
    std::string log;
};

constexpr auto jsonFields(const UpdateLog&) {
    return std::tuple{field("log", &UpdateLog::log)};
}

} // namespace zorna::proto

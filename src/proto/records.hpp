#pragma once
// The job, system and panel-update records of the agent's actions, the parameters the panel
// sends and the answers it decodes. Encoding keeps the members in declaration order; decoding
// follows the common rules of core/json.hpp.
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/time.hpp"

namespace zorna::proto {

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

// The answer of every job-starting action: {"job": <identifier>}.
struct JobStarted {
    std::string job;
};

// Parameters of "job.get".
struct JobGetParams {
    std::string id;
};

// The answer of "ping".
struct Pong {
    std::string version;
};

// One allow-listed system service as the service manager reports it.
struct ServiceInfo {
    std::string name; // without ".service"
    std::string active;
    std::string enabled; // may be empty
};

// Parameters of "service.action"; the agent checks both against its allow-list.
struct ServiceActionParams {
    std::string name;
    std::string op; // "start", "stop", "restart" or "reload"
};

// One upgradable Debian package.
struct Package {
    std::string name;
    std::string from; // installed version
    std::string to;   // candidate version
    bool security = false;
};

// The outcome of a package check or upgrade.
struct AptResult {
    std::vector<Package> packages; // encoded as a list, also when empty
    bool rebootRequired = false;
    Time checked;
};

// Parameters of "panel.update": the file name of an uploaded package.
struct UpdateParams {
    std::string file;
};

// The answer of "panel.update": the transient service that runs the installation.
struct UpdateStarted {
    std::string unit;
};

// The answer of "panel.updatelog": the end of the update log.
struct UpdateLog {
    std::string log;
};

ojson toJson(const Job& job);
ojson toJson(const JobStarted& started);
ojson toJson(const ServiceInfo& service);
ojson toJson(const Package& package);
ojson toJson(const AptResult& result);
ojson toJson(const JobGetParams& params);
ojson toJson(const Pong& pong);
// The one record written with capitalised keys: "Name" and "Op". The agent reads them, like every
// key, without regard to case (an exact "name" or "op" would win over them).
ojson toJson(const ServiceActionParams& params);
ojson toJson(const UpdateParams& params);
ojson toJson(const UpdateStarted& started);
ojson toJson(const UpdateLog& log);

Result<> readJson(const json& object, Job& out);
Result<> readJson(const json& object, JobStarted& out);
Result<> readJson(const json& object, ServiceInfo& out);
Result<> readJson(const json& object, Package& out);
Result<> readJson(const json& object, AptResult& out);
Result<> readJson(const json& object, JobGetParams& out);
Result<> readJson(const json& object, Pong& out);
Result<> readJson(const json& object, ServiceActionParams& out);
Result<> readJson(const json& object, UpdateParams& out);
Result<> readJson(const json& object, UpdateStarted& out);
Result<> readJson(const json& object, UpdateLog& out);

} // namespace zorna::proto

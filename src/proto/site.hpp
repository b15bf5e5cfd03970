#pragma once
// A site's own settings as both sides of the agent socket see them: its PHP values and its
// scheduled tasks, with the records of the "task." actions. The agent checks every value itself.
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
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

// A site's PHP values; an absent one is PHP's own default, as in a pool without it. Sizes in
// MiB, the time in seconds. Sent as {"memory_limit": 256, "display_errors": true, …}.
struct PhpSettings {
    std::optional<int64_t> memoryLimit{};       // "memory_limit", 32–2048
    std::optional<int64_t> uploadMaxFilesize{}; // "upload_max_filesize", 1–2048
    std::optional<int64_t> postMaxSize{};      // "post_max_size", 1–2048, ≥ upload_max_filesize
    std::optional<int64_t> maxExecutionTime{}; // "max_execution_time", 1–3600
    std::optional<int64_t> maxInputVars{};     // "max_input_vars", 1000–100000
    std::optional<bool> displayErrors{};       // "display_errors"

    bool empty() const {
        return !memoryLimit && !uploadMaxFilesize && !postMaxSize && !maxExecutionTime &&
               !maxInputVars && !displayErrors;
    }
    auto operator<=>(const PhpSettings&) const = default;
};

// The numeric PHP values with their bounds, in the order the pool lists them; display_errors
// follows them. Both sides check against this one table.
struct PhpLimit {
    std::string_view name;
    std::optional<int64_t> PhpSettings::*member;
    int64_t min;
    int64_t max;
};

inline constexpr std::array<PhpLimit, 5> phpLimits{{
    {"memory_limit", &PhpSettings::memoryLimit, 32, 2048},
    {"upload_max_filesize", &PhpSettings::uploadMaxFilesize, 1, 2048},
    {"post_max_size", &PhpSettings::postMaxSize, 1, 2048},
    {"max_execution_time", &PhpSettings::maxExecutionTime, 1, 3600},
    {"max_input_vars", &PhpSettings::maxInputVars, 1000, 100000},
}};
inline constexpr std::string_view phpDisplayErrors = "display_errors";

// Strict, since the agent must not trust the panel: a member of another name (names match
// exactly) or of the wrong type is refused with "ungültige PHP-Einstellung <name>"; null is an
// absent value. The bounds are checked apart, so that each side answers in its own words.
Result<> readJson(const json& object, PhpSettings& out);
// Only the values that are set, in the table's order.
ojson toJson(const PhpSettings& settings);

// The panel's check: "<name> muss zwischen <min> und <max> liegen", and "post_max_size muss
// mindestens so groß sein wie upload_max_filesize"; ErrorKind::refused.
Result<> checkPhpSettings(const PhpSettings& settings);
// The agent's check of the same: a value out of its bounds is "ungültige PHP-Einstellung
// <name>"; ErrorKind::refused.
Result<> checkPhpSettingsSent(const PhpSettings& settings);

inline constexpr std::string_view taskKindPhp = "php";
inline constexpr std::string_view taskKindUrl = "url";
inline constexpr size_t maxTasks = 50;
inline constexpr size_t maxTaskArgs = 20;
inline constexpr size_t maxTaskArgBytes = 200;

// One scheduled task of a site as the panel defines it. The id is the panel's, [a-z0-9]{8}.
struct TaskSpec {
    std::string id;
    std::string kind;   // taskKindPhp: a script below public/ or private/; taskKindUrl: a path
    std::string target; // relative to Root ("public/cron.php"), or the URL's path ("/wp-cron.php")
    std::vector<std::string> args; // the script's arguments; none for a URL
    std::string schedule;          // a systemd calendar expression, normalised once applied
    bool enabled = false;
    bool operator==(const TaskSpec&) const = default;
};

constexpr auto jsonFields(const TaskSpec&) {
    return std::tuple{field("id", &TaskSpec::id),
                      field("kind", &TaskSpec::kind),
                      field("target", &TaskSpec::target),
                      field("args", &TaskSpec::args),
                      field("schedule", &TaskSpec::schedule),
                      field("enabled", &TaskSpec::enabled)};
}

// Parameters of "task.apply": the domain and the task's members, in one flat object.
struct TaskApplyParams {
    std::string domain;
    std::string id;
    std::string kind;
    std::string target;
    std::vector<std::string> args;
    std::string schedule;
    bool enabled = false;
};

constexpr auto jsonFields(const TaskApplyParams&) {
    return std::tuple{field("domain", &TaskApplyParams::domain),
                      field("id", &TaskApplyParams::id),
                      field("kind", &TaskApplyParams::kind),
                      field("target", &TaskApplyParams::target),
                      field("args", &TaskApplyParams::args),
                      field("schedule", &TaskApplyParams::schedule),
                      field("enabled", &TaskApplyParams::enabled)};
}

// The answer of "task.apply": the schedule as systemd normalised it and its next run.
struct TaskApplied {
    std::string schedule;
    Time next;
};

constexpr auto jsonFields(const TaskApplied&) {
    return std::tuple{field("schedule", &TaskApplied::schedule), field("next", &TaskApplied::next)};
}

// Parameters of "task.delete", "task.run" and "task.log".
struct TaskIdParams {
    std::string domain;
    std::string id;
};

constexpr auto jsonFields(const TaskIdParams&) {
    return std::tuple{field("domain", &TaskIdParams::domain), field("id", &TaskIdParams::id)};
}

// Parameters of "task.status".
struct TaskDomainParams {
    std::string domain;
};

constexpr auto jsonFields(const TaskDomainParams&) {
    return std::tuple{field("domain", &TaskDomainParams::domain)};
}

// What systemd knows of a task's units; null where it has nothing (never run, or collected).
struct TaskRunState {
    std::optional<Time> lastStart;     // "last_start"
    std::optional<std::string> result; // "result": systemd's Result, "success", "exit-code" …
    std::optional<int64_t> status;     // "status": the main process's exit status
    std::optional<Time> next;          // "next": the timer's next elapse
};

constexpr auto jsonFields(const TaskRunState&) {
    return std::tuple{field("last_start", &TaskRunState::lastStart),
                      field("result", &TaskRunState::result),
                      field("status", &TaskRunState::status), field("next", &TaskRunState::next)};
}

// The answer of "task.status": every task of the site by its id.
struct TaskStatusList {
    std::map<std::string, TaskRunState> tasks;
};

constexpr auto jsonFields(const TaskStatusList&) {
    return std::tuple{field("tasks", &TaskStatusList::tasks)};
}

// The answer of "task.log": the last lines of the task's journal, oldest first.
struct TaskLog {
    std::vector<std::string> lines;
};

constexpr auto jsonFields(const TaskLog&) {
    return std::tuple{field("lines", &TaskLog::lines)};
}

} // namespace zorna::proto

#pragma once
// A site's scheduled tasks: one systemd timer and one hardened oneshot service per task, run as
// the site's user. The panel names what to run only as one of the site's own PHP scripts (below
// public/ or private/, checked through descriptors) or a path of the site's own website; the
// program, the user and every line of the units are the agent's, so the panel gains no way to
// run code of its choosing as a site's user.
//
// The tasks themselves are kept in the site's state file (agent/site_state.hpp); the units are
// what systemd runs. A domain's deletion removes every unit of its user, found by name.
//
// Lock order: the changing actions hold the domain's lock (agent/domains.hpp) and take nothing
// else; the domain's deletion removes the units under the lock it already holds.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/site_layout.hpp"
#include "core/error.hpp"
#include "core/time.hpp"
#include "proto/protocol.hpp"
#include "proto/site.hpp"

namespace zorna::agent {

// PANEL_SYSTEMD_DIR, "/etc/systemd/system": where the task units are written.
std::string taskUnitDir();
// "<slug>-task-<user>-<id>": the system user, not the domain, keeps it within systemd's limit.
std::string taskUnitName(const std::string& user, const std::string& id);

// One word of an ExecStart= line: in double quotes, with \ " % $ escaped for systemd, so that
// neither its quoting and C escapes, nor its specifiers, nor its variables change the word.
std::string systemdWord(std::string_view word);

// What "systemd-analyze calendar --iterations=2" prints of one expression: its normalised form
// and the first two elapses, in UTC (its "(in UTC)" lines where the local zone is another).
// Absent elapses: "never", or a single one.
struct CalendarRuns {
    std::string normalized;
    std::optional<Time> next;
    std::optional<Time> second;
};
Result<CalendarRuns> parseCalendarOutput(std::string_view output);
// The schedule systemd would store, with its next run; refused ("ungültiger Zeitplan") where it
// never elapses or its first two runs lie less than minTaskInterval apart.
inline constexpr int64_t minTaskIntervalSeconds = 5 * 60;
Result<proto::TaskApplied> judgeCalendar(const CalendarRuns& runs);
// Asks systemd-analyze (also in test mode: it changes nothing) and judges its answer.
Result<proto::TaskApplied> checkSchedule(std::string_view expression);

// A PHP task's script: `target` relative to `root`, below public/ or private/, naming a regular
// file that is reached from Root's descriptor one component at a time without following any link.
// Answers the script's absolute path; refused "Skript nicht gefunden: <target>". `checkFile`
// false looks at the path alone (test mode).
Result<std::string> checkTaskScript(const std::string& root, std::string_view target,
                                    bool checkFile = true);
// A URL task's path on the site's own website: beginning with one "/" (neither a scheme nor a
// host), printable characters of a URL path and query only; refused "nur Pfade der eigenen
// Website".
Result<> checkTaskUrlPath(std::string_view target);

// The program and its arguments as the service runs them.
struct TaskSite {
    SiteLayout layout;
    std::string php;  // the site's PHP version, for a PHP task
    bool ssl = false; // the vhost serves TLS: a URL task fetches https:// on port 443
};
std::vector<std::string> taskCommand(const TaskSite& site, const proto::TaskSpec& task,
                                     const std::string& scriptPath);
std::string renderTaskTimer(const SiteLayout& site, const proto::TaskSpec& task);
std::string renderTaskService(const SiteLayout& site, const proto::TaskSpec& task,
                              const std::vector<std::string>& command);

// What "systemctl show --timestamp=unix -p ExecMainStartTimestamp,Result,ExecMainStatus,
// NextElapseUSecRealtime" says of the service and of the timer. Without a start systemd knows
// nothing of a last run: its result and status are null then too.
proto::TaskRunState parseTaskShow(std::string_view serviceShow, std::string_view timerShow);

// The actions "task.apply", "task.delete", "task.run", "task.status" and "task.log". The domain
// is trimmed and lower-cased; every parameter is checked here, whatever the panel checked.
Result<proto::TaskApplied> taskApply(const proto::TaskApplyParams& p);
Result<proto::NoData> taskDelete(const proto::TaskIdParams& p);
Result<proto::NoData> taskRun(const proto::TaskIdParams& p);
Result<proto::TaskStatusList> taskStatus(const proto::TaskDomainParams& p);
Result<proto::TaskLog> taskLog(const proto::TaskIdParams& p);

// A step of a domain's deletion, under the domain's lock, before its user goes: every task unit
// of the site's user (those its state names and those found in taskUnitDir()) is stopped,
// disabled and removed, so none runs for a later owner of the name.
Result<> removeSiteTasks(const std::string& domain);

} // namespace zorna::agent

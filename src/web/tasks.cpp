// The scheduled-task endpoints of a site: list, create, change, delete, run now, and the last
// run's output. The agent writes and runs the units and checks every value; the panel makes the
// ids and keeps a copy of each task in the domain's record, for its answers. Every endpoint looks
// the domain (and the task) up in the store before the agent is asked, and calls the agent
// outside the store's lock. An agent's error answers with its kind's status, the rest with 400,
// as the domain endpoints answer.
#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/crypto.hpp"
#include "proto/actions.hpp"
#include "store/store.hpp"
#include "web/answers.hpp"
#include "web/domains.hpp"
#include "web/endpoint.hpp"
#include "web/panel.hpp"

namespace zorna::web {
namespace {

constexpr std::string_view errTaskNotFound = "Geplante Aufgabe nicht gefunden";
constexpr std::string_view taskIdAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
constexpr size_t taskIdLength = 8;

std::string tooManyTasks() {
    return fmt::format("höchstens {} geplante Aufgaben je Website", proto::maxTasks);
}

// POST and PUT: the task's members. A PUT starts from the stored task, so a member it leaves
// out keeps its value ({"enabled": false} switches a task off).
struct TaskBody {
    std::string kind;
    std::string target;
    std::vector<std::string> args;
    std::string schedule;
    bool enabled = false;

    static TaskBody of(const store::Task& task) {
        return {task.kind, task.target, task.args, task.schedule, task.enabled};
    }
    store::Task task(std::string id) const {
        return {.id = std::move(id),
                .kind = kind,
                .target = target,
                .args = args,
                .schedule = schedule,
                .enabled = enabled};
    }
};
constexpr auto jsonFields(const TaskBody&) {
    return std::tuple{field("kind", &TaskBody::kind), field("target", &TaskBody::target),
                      field("args", &TaskBody::args), field("schedule", &TaskBody::schedule),
                      field("enabled", &TaskBody::enabled)};
}

std::vector<store::Task>::iterator taskIn(store::Domain& domain, std::string_view id) {
    return std::ranges::find(domain.tasks, id, &store::Task::id);
}

// The stored domain named by the path and its task named by {id}, copied in one View; without
// them the answer is 404 and nullopt comes back.
struct SiteTask {
    store::Domain domain;
    store::Task task;
};

std::optional<SiteTask> findTaskOrAnswer404(PanelState& panel, http::Request& request,
                                            http::Response& response) {
    auto domain = findOrAnswer404(panel, request, response);
    if (!domain)
        return std::nullopt;
    auto it = taskIn(*domain, request.param("id"));
    if (it == domain->tasks.end()) {
        writeError(response, 404, errTaskNotFound);
        return std::nullopt;
    }
    store::Task task = *it;
    return SiteTask{std::move(*domain), std::move(task)};
}

// One of the actions that name a task by its site and id.
template <class A>
auto callOnTask(const proto::Action<proto::TaskIdParams, A>& action, const SiteTask& found) {
    return proto::call(action,
                       proto::TaskIdParams{.domain = found.domain.name, .id = found.task.id});
}

// A new id, [a-z0-9]{8}, that none of the site's tasks has.
Result<std::string> newTaskId(const std::vector<store::Task>& tasks) {
    for (;;) {
        std::string id = TRY(randomText(taskIdAlphabet, taskIdLength));
        if (std::ranges::find(tasks, id, &store::Task::id) == tasks.end())
            return id;
    }
}

Result<proto::TaskApplied> applyTask(const std::string& domain, const store::Task& task) {
    return proto::call(proto::actions::taskApply, proto::TaskApplyParams{.domain = domain,
                                                                         .id = task.id,
                                                                         .kind = task.kind,
                                                                         .target = task.target,
                                                                         .args = task.args,
                                                                         .schedule = task.schedule,
                                                                         .enabled = task.enabled});
}

// What a changed task answers with: its next run as the agent computed it (none while the timer
// is off), and the last run as systemd knows it where asked for.
TaskEntry appliedEntry(const store::Task& task, const proto::TaskApplied& applied,
                       proto::TaskRunState run = {}) {
    run.next = task.enabled && !applied.next.isZero() ? std::optional(applied.next) : std::nullopt;
    return TaskEntry::of(task, run);
}

std::string taskText(const std::string& target, const std::string& domain, std::string_view what) {
    return "Geplante Aufgabe " + target + " für " + domain + " " + std::string(what);
}

void listTasks(PanelState& panel, http::Request& request, http::Response& response) {
    auto domain = findOrAnswer404(panel, request, response);
    if (!domain)
        return;
    auto status =
        proto::call(proto::actions::taskStatus, proto::TaskDomainParams{.domain = domain->name});
    if (!status)
        return writeError(response, 400, status.error());
    TaskList list;
    for (const store::Task& task : domain->tasks) {
        auto run = status->tasks.find(task.id);
        list.tasks.push_back(
            TaskEntry::of(task, run == status->tasks.end() ? proto::TaskRunState{} : run->second));
    }
    writeJson(response, 200, toJson(list));
}

void createTask(PanelState& panel, http::Request& request, http::Response& response) {
    auto domain = findOrAnswer404(panel, request, response);
    if (!domain)
        return;
    TaskBody body;
    if (auto r = readJsonBody(request, body); !r)
        return writeError(response, 400, r.error());
    if (domain->tasks.size() >= proto::maxTasks)
        return writeError(response, 400, tooManyTasks());
    auto id = newTaskId(domain->tasks);
    if (!id)
        return writeError(response, 500, id.error());
    store::Task task = body.task(std::move(*id));
    auto applied = applyTask(domain->name, task);
    if (!applied)
        return writeError(response, 400, applied.error());
    task.schedule = applied->schedule;

    // A domain deleted while the agent worked took its tasks' units along.
    const std::string& name = domain->name;
    const std::string user = currentUser(request);
    bool stored = false;
    auto saved = panel.st.update([&](store::Data& d) {
        int i = store::findDomain(d, name);
        if (i < 0)
            return store::Commit::skip;
        (*d.domains)[static_cast<size_t>(i)].tasks.push_back(task);
        store::logActivity(d, user, taskText(task.target, name, "angelegt"));
        stored = true;
        return store::Commit::save;
    });
    if (!saved)
        logUnsaved(taskText(task.target, name, "angelegt"), saved.error());
    if (!stored)
        return writeError(response, 404, errDomainNotFound);
    writeJson(response, 201, toJson(appliedEntry(task, *applied)));
}

void changeTask(PanelState& panel, http::Request& request, http::Response& response) {
    auto found = findTaskOrAnswer404(panel, request, response);
    if (!found)
        return;
    TaskBody body = TaskBody::of(found->task);
    if (auto r = readJsonBody(request, body); !r)
        return writeError(response, 400, r.error());
    store::Task task = body.task(found->task.id);
    auto applied = applyTask(found->domain.name, task);
    if (!applied)
        return writeError(response, 400, applied.error());
    task.schedule = applied->schedule;

    const std::string& name = found->domain.name;
    const std::string user = currentUser(request);
    bool stored = false;
    auto saved = panel.st.update([&](store::Data& d) {
        int i = store::findDomain(d, name);
        if (i < 0)
            return store::Commit::skip;
        store::Domain& domain = (*d.domains)[static_cast<size_t>(i)];
        auto it = taskIn(domain, task.id);
        if (it == domain.tasks.end())
            return store::Commit::skip;
        *it = task;
        store::logActivity(d, user, taskText(task.target, name, "geändert"));
        stored = true;
        return store::Commit::save;
    });
    if (!saved)
        logUnsaved(taskText(task.target, name, "geändert"), saved.error());
    if (!stored) {
        // Deleted while the agent applied it: the units just written must not run unseen.
        (void)proto::call(proto::actions::taskDelete,
                          proto::TaskIdParams{.domain = name, .id = task.id});
        return writeError(response, 404, errTaskNotFound);
    }
    // The last run is systemd's; without an answer the change still stands.
    proto::TaskRunState run;
    if (auto status = proto::call(proto::actions::taskStatus, proto::TaskDomainParams{name}))
        if (auto it = status->tasks.find(task.id); it != status->tasks.end())
            run = it->second;
    writeJson(response, 200, toJson(appliedEntry(task, *applied, std::move(run))));
}

void deleteTask(PanelState& panel, http::Request& request, http::Response& response) {
    auto found = findTaskOrAnswer404(panel, request, response);
    if (!found)
        return;
    if (auto r = callOnTask(proto::actions::taskDelete, *found); !r)
        return writeError(response, 400, r.error());

    const std::string& name = found->domain.name;
    const std::string user = currentUser(request);
    auto saved = panel.st.update([&](store::Data& d) -> Result<> {
        if (int i = store::findDomain(d, name); i >= 0) {
            store::Domain& domain = (*d.domains)[static_cast<size_t>(i)];
            if (auto it = taskIn(domain, found->task.id); it != domain.tasks.end())
                domain.tasks.erase(it);
        }
        store::logActivity(d, user, taskText(found->task.target, name, "gelöscht"));
        return {};
    });
    if (!saved)
        logUnsaved(taskText(found->task.target, name, "gelöscht"), saved.error());
    writeJson(response, 200, toJson(Done{}));
}

void runTask(PanelState& panel, http::Request& request, http::Response& response) {
    auto found = findTaskOrAnswer404(panel, request, response);
    if (!found)
        return;
    if (auto r = callOnTask(proto::actions::taskRun, *found); !r)
        return writeError(response, 400, r.error());
    logAct(panel, currentUser(request),
           taskText(found->task.target, found->domain.name, "gestartet"));
    writeJson(response, 202, toJson(Done{}));
}

void taskOutput(PanelState& panel, http::Request& request, http::Response& response) {
    auto found = findTaskOrAnswer404(panel, request, response);
    if (!found)
        return;
    auto log = callOnTask(proto::actions::taskLog, *found);
    if (!log)
        return writeError(response, 400, log.error());
    writeJson(response, 200, proto::toJson(*log));
}

} // namespace

void registerTaskRoutes(PanelState& panel, http::Router& router) {
    addAuthRoute(panel, router, "GET", "/api/domains/{name}/tasks", listTasks);
    addAuthRoute(panel, router, "POST", "/api/domains/{name}/tasks", createTask);
    addAuthRoute(panel, router, "PUT", "/api/domains/{name}/tasks/{id}", changeTask);
    addAuthRoute(panel, router, "DELETE", "/api/domains/{name}/tasks/{id}", deleteTask);
    addAuthRoute(panel, router, "POST", "/api/domains/{name}/tasks/{id}/run", runTask);
    addAuthRoute(panel, router, "GET", "/api/domains/{name}/tasks/{id}/log", taskOutput);
}

} // namespace zorna::web

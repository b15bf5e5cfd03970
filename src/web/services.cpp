// Service states and actions, the package jobs and the job state the browser polls.
#include <optional>
#include <vector>

#include "proto/actions.hpp"
#include "store/store.hpp"
#include "web/answers.hpp"
#include "web/endpoint.hpp"
#include "web/jobs.hpp"
#include "web/panel.hpp"

namespace zorna::web {
namespace {

// Asks the agent afresh on each request and keeps nothing in the store. A failed call answers 502
// here, while serviceAction answers 400.
void services(PanelState&, http::Request&, http::Response& response) {
    auto list = proto::call(proto::actions::servicesList);
    if (!list)
        return writeError(response, 502, list.error().message());
    writeJson(response, 200, writeValue(*list));
}

void serviceAction(PanelState& panel, http::Request& request, http::Response& response) {
    // The body is the agent's record; name and operation are the agent's to check against its
    // allow-list.
    proto::ServiceActionParams body;
    if (auto r = readJsonBody(request, body); !r)
        return writeError(response, 400, r.error().message());
    if (auto r = proto::call(proto::actions::serviceAction, body); !r)
        return writeError(response, 400, r.error().message());
    // Reached only once the agent has accepted the action, so a refused one leaves no activity
    // entry.
    logAct(panel, currentUser(request), "Dienst " + body.name + ": " + body.op);
    writeJson(response, 200, toJson(Done{}));
}

// The two views must refer to text that outlives the route handler and the watcher's callback,
// since both hold copies of the row; the literals in aptJobs do.
struct AptJob {
    proto::Action<proto::NoParams, proto::JobStarted> action;
    std::string_view path;
    std::string_view doneText;
};
constexpr AptJob aptJobs[] = {
    {proto::actions::aptCheck, "/api/updates/apt-check", "Paketquellen geprüft"},
    {proto::actions::aptUpgrade, "/api/updates/apt-upgrade", "Systempakete aktualisiert"},
};

// Runs in the watcher's thread once the package job has ended.
void recordAptJob(store::Store& st, const std::string& user, std::string_view doneText,
                  const proto::Job& job) {
    // The result and its activity entry go into one update, so they are saved together. A failed
    // job adds only the entry and leaves the previous stored result in place.
    auto saved = st.update([&](store::Data& d) -> Result<> {
        if (job.status == proto::jobDone) {
            // A finished job without a result stores an empty string, which replaces an older
            // result.
            d.settings[std::string(store::settingAptResult)] =
                job.result ? jsonCompact(*job.result) : std::string();
            store::logActivity(d, user, doneText);
        } else {
            store::logActivity(d, user, "Systemupdate fehlgeschlagen: " + job.error);
        }
        return {};
    });
    // The request was answered long before, so a failed write can only be logged.
    if (!saved)
        logUnsaved("Ergebnis von Job " + job.id, saved.error());
}

// Builds the handler for one table row. The row is captured by copy, the panel by reference, so
// the panel must outlive the router's handlers.
http::Handler aptJob(PanelState& panel, const AptJob& row) {
    return [&panel, row](http::Request& request, http::Response& response) {
        auto started = proto::callForObject(row.action);
        if (!started)
            return writeError(response, 502, started.error().message());
        // Taken now and copied into the callback, because the request is gone by the time the
        // watcher's thread reports the end of the job.
        std::string user = currentUser(request);
        panel.watcher.watch(started->record.job,
                            [&st = panel.st, user, row](const proto::Job& job) {
                                recordAptJob(st, user, row.doneText, job);
                            });
        // 202 because the job has only been started; the browser follows it through jobState.
        writeJson(response, 202, ojson(started->strings));
    };
}

void jobState(PanelState&, http::Request& request, http::Response& response) {
    auto job =
        proto::call(proto::actions::jobGet, proto::JobGetParams{std::string(request.param("id"))});
    // Every failed call answers 404, whatever the reason for the failure.
    if (!job)
        return writeError(response, 404, job.error().message());
    writeJson(response, 200, proto::toJson(*job));
}

} // namespace

void registerServiceRoutes(PanelState& panel, http::Router& router) {
    addAuthRoute(panel, router, "GET", "/api/services", services);
    addAuthRoute(panel, router, "POST", "/api/services/action", serviceAction);
    addAuthRoute(panel, router, "GET", "/api/jobs/{id}", jobState);
    for (const AptJob& row : aptJobs)
        addAuthRoute(panel, router, "POST", row.path, aptJob(panel, row));
}

} // namespace zorna::web

// The backup endpoints: the state of the backups, a run started now, the schedule and retention,
// and a site's snapshots with their restore. The repository and everything about reaching it are
// root's: no request names one, and what the panel sends the agent is the domain, a snapshot id
// and the settings alone. The agent checks all of it again. An agent's error answers with its
// kind's status (not set up and busy are conflicts: 409), the rest with 400, as the domain
// endpoints answer. Agent calls are made outside the store's lock.
#include <optional>
#include <string>
#include <string_view>

#include "proto/actions.hpp"
#include "store/store.hpp"
#include "web/domains.hpp"
#include "web/endpoint.hpp"
#include "web/jobs.hpp"
#include "web/panel.hpp"

namespace zorna::web {
namespace {

// restic's short id, as the snapshot list gives it. Anything else ("latest" included, which
// restic would take) is no snapshot of the list and never reaches the agent.
bool validSnapshotId(std::string_view id) {
    if (id.size() != 8)
        return false;
    for (char c : id)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    return true;
}

void getStatus(PanelState&, http::Request&, http::Response& response) {
    auto status = proto::call(proto::actions::backupStatus);
    if (!status)
        return writeError(response, 400, status.error());
    writeJson(response, 200, proto::toJson(*status));
}

// Runs in the watcher's thread once the backup job has ended.
void recordRun(store::Store& st, const std::string& user, const proto::Job& job) {
    auto saved = st.update([&](store::Data& d) -> Result<> {
        store::logActivity(d, user,
                           job.status == proto::jobDone ? "Sicherung abgeschlossen"
                                                        : "Sicherung fehlgeschlagen: " + job.error);
        return {};
    });
    if (!saved)
        logUnsaved("Ergebnis von Job " + job.id, saved.error());
}

void runBackup(PanelState& panel, http::Request& request, http::Response& response) {
    auto started = proto::call(proto::actions::backupRun);
    if (!started)
        return writeError(response, 400, started.error());
    const std::string user = currentUser(request);
    logAct(panel, user, "Sicherung gestartet");
    panel.watcher.watch(
        started->job, [&st = panel.st, user](const proto::Job& job) { recordRun(st, user, job); });
    writeJson(response, 202, proto::toJson(*started));
}

// The settings a PUT asks for: members it leaves out keep their current values, and a schedule
// sent as null switches the automatic backup off.
Result<proto::BackupSettingsParams> requestedSettings(http::Request& request,
                                                      const proto::BackupStatus& current) {
    json body = TRY(readJsonBody(request));
    proto::BackupSettingsParams settings{current.schedule, current.keep};
    if (!body.is_object() || !readValue(body, settings))
        return fail(ErrorKind::refused, std::string(errBadRequest));
    if (const json* schedule = findKey(body, "schedule"); schedule && schedule->is_null())
        settings.schedule.reset();
    return settings;
}

void changeSettings(PanelState& panel, http::Request& request, http::Response& response) {
    // The floor is root's and only the agent knows it; the agent checks the settings again.
    auto current = proto::call(proto::actions::backupStatus);
    if (!current)
        return writeError(response, 400, current.error());
    if (!current->repository)
        return writeError(response, 409, proto::errBackupNotSetUp);
    auto settings = requestedSettings(request, *current);
    if (!settings)
        return writeError(response, 400, settings.error());
    if (auto r = proto::checkBackupSettings(*settings, current->floor); !r)
        return writeError(response, 400, r.error());
    auto status = proto::call(proto::actions::backupSettings, *settings);
    if (!status)
        return writeError(response, 400, status.error());
    logAct(panel, currentUser(request), "Sicherungseinstellungen geändert");
    writeJson(response, 200, proto::toJson(*status));
}

void listSnapshots(PanelState& panel, http::Request& request, http::Response& response) {
    auto domain = findOrAnswer404(panel, request, response);
    if (!domain)
        return;
    auto list =
        proto::call(proto::actions::backupSnapshots, proto::BackupDomainParams{domain->name});
    if (!list)
        return writeError(response, 400, list.error());
    writeJson(response, 200, proto::toJson(*list));
}

// The outcome names where the state before the restore was kept. The new passwords of databases
// made again are the browser's alone (through the job's result): never the store's.
std::string restoreOutcome(const std::string& name, const proto::Job& job) {
    if (job.status != proto::jobDone)
        return "Wiederherstellung von " + name + " fehlgeschlagen: " + job.error;
    proto::BackupRestored restored;
    if (job.result && proto::readJson(json(*job.result), restored) && !restored.kept.empty())
        return "Wiederherstellung von " + name + " abgeschlossen, vorheriger Stand in " +
               restored.kept;
    return "Wiederherstellung von " + name + " abgeschlossen";
}

void recordRestore(store::Store& st, const std::string& user, const std::string& name,
                   const proto::Job& job) {
    auto saved = st.update([&](store::Data& d) -> Result<> {
        store::logActivity(d, user, restoreOutcome(name, job));
        return {};
    });
    if (!saved)
        logUnsaved("Ergebnis von Job " + job.id, saved.error());
}

void restoreSnapshot(PanelState& panel, http::Request& request, http::Response& response) {
    auto domain = findOrAnswer404(panel, request, response);
    if (!domain)
        return;
    const std::string id(request.param("id"));
    if (!validSnapshotId(id))
        return writeError(response, 404, proto::errBackupSnapshotNotFound);
    auto started = proto::call(proto::actions::backupRestore,
                               proto::BackupRestoreParams{.domain = domain->name, .snapshot = id});
    if (!started)
        return writeError(response, 400, started.error());
    const std::string user = currentUser(request);
    logAct(panel, user, "Wiederherstellung von " + domain->name + " gestartet");
    panel.watcher.watch(started->job,
                        [&st = panel.st, user, name = domain->name](const proto::Job& job) {
                            recordRestore(st, user, name, job);
                        });
    writeJson(response, 202, proto::toJson(*started));
}

} // namespace

void registerBackupRoutes(PanelState& panel, http::Router& router) {
    addAuthRoute(panel, router, "GET", "/api/backups", getStatus);
    addAuthRoute(panel, router, "POST", "/api/backups/run", runBackup);
    addAuthRoute(panel, router, "PUT", "/api/backups/settings", changeSettings);
    addAuthRoute(panel, router, "GET", "/api/domains/{name}/backups", listSnapshots);
    addAuthRoute(panel, router, "POST", "/api/domains/{name}/backups/{id}/restore",
                 restoreSnapshot);
}

} // namespace zorna::web

// The agent's action table: adding an action is its records in proto/actions.hpp, one handler
// and one row here.
#include "proto/actions.hpp"
#include "agent/backup.hpp"
#include "agent/certs.hpp"
#include "agent/databases.hpp"
#include "agent/domains.hpp"
#include "agent/jobs.hpp"
#include "agent/logs.hpp"
#include "agent/packages.hpp"
#include "agent/panel_update.hpp"
#include "agent/server.hpp"
#include "agent/services.hpp"
#include "agent/sftp.hpp"
#include "agent/tasks.hpp"
#include "paths/paths.hpp"

namespace zorna::agent {
namespace {

// Takes no parameters and touches nothing on the system, so an answer shows only that the agent
// runs and which version it is.
Result<proto::Pong> ping() {
    return proto::Pong{std::string(build::version)};
}

} // namespace

// Built on the first call and kept for the life of the process, so the returned reference stays
// valid. Each row ties an action's record to its handler through on.
const std::vector<ActionEntry>& actionTable() {
    namespace a = proto::actions;
    static const std::vector<ActionEntry> table = {
        on(a::ping, ping),
        on(a::domainApply, domainApply),
        on(a::domainDelete, domainDelete),
        on(a::sslIssue, sslIssue),
        on(a::servicesList, servicesList),
        on(a::serviceAction, serviceAction),
        on(a::phpVersions, phpVersionsAction),
        on(a::jobGet, jobGet),
        on(a::aptCheck, aptCheck),
        on(a::aptUpgrade, aptUpgrade),
        on(a::panelUpdate, panelUpdate),
        on(a::panelUpdateLog, panelUpdateLog),
        on(a::dbList, dbList),
        on(a::dbCreate, dbCreate),
        on(a::dbPassword, dbPassword),
        on(a::dbDelete, dbDelete),
        on(a::sftpGet, sftpGet),
        on(a::sftpSet, sftpSet),
        on(a::sftpKeyAdd, sftpKeyAdd),
        on(a::sftpKeyDelete, sftpKeyDelete),
        on(a::sftpPassword, sftpPasswordSet),
        on(a::sftpPasswordDelete, sftpPasswordDelete),
        on(a::taskApply, taskApply),
        on(a::taskDelete, taskDelete),
        on(a::taskRun, taskRun),
        on(a::taskStatus, taskStatus),
        on(a::taskLog, taskLog),
        on(a::logTail, logTail),
        on(a::backupStatus, backupStatus),
        on(a::backupRun, backupRun),
        on(a::backupSnapshots, backupSnapshots),
        on(a::backupRestore, backupRestore),
        on(a::backupSettings, backupSettings),
    };
    return table;
}

// Walks the same table that runAction searches, so one new row is enough to make an action
// reachable both ways.
void registerAllActions() {
    for (const ActionEntry& row : actionTable())
        registerAction(std::string(row.name), row.handler);
}

// Runs an action straight from the table, without needing registerAllActions first. The name must
// match a row exactly, and the first match wins. The handler runs through safeCall, and its result
// or error is passed on unchanged.
Result<ojson> runAction(std::string_view action, const json& params) {
    for (const ActionEntry& row : actionTable())
        if (row.name == action)
            return safeCall(row.handler, params);
    // Reached only when no row has the name, so no handler has run.
    return failf("unbekannte Aktion: {}", action);
}

} // namespace zorna::agent

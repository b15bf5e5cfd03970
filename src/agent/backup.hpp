#pragma once
// Backups of every site and of the panel with restic, into root's repository (agent/
// backup_config.hpp), as agent jobs; the restore of one site from one of its snapshots; the
// schedule as a systemd timer. The panel chooses no repository, path or option: every action
// reads root's configuration afresh and checks its parameters itself.
//
// Lock order: one backup or restore at a time (a second is refused with errBackupBusy, never
// waited for). The state file's lock is taken alone, for each read-change-write; a restore takes
// the domain's lock (agent/domains.hpp) over the swap of the site's files and databases.
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "proto/backup.hpp"
#include "proto/protocol.hpp"
#include "proto/records.hpp"

namespace zorna::agent {

// What a snapshot made by this agent added, from restic's summary: restic 0.14 keeps no figures.
struct BackupFigures {
    int64_t size = 0;
    int64_t files = 0;
    double seconds = 0;
};

constexpr auto jsonFields(const BackupFigures&) {
    return std::tuple{field("size", &BackupFigures::size), field("files", &BackupFigures::files),
                      field("seconds", &BackupFigures::seconds)};
}

// The agent's backup state, <siteStateDir>/backup.json (root's, 0600, replaced whole).
struct BackupState {
    std::string schedule; // "HH:MM", empty: no automatic backup
    proto::BackupKeep keep;
    std::optional<proto::BackupLast> last;
    std::map<std::string, BackupFigures> snapshots; // by short id
    // Each site's databases at its last snapshot: a site that had none is backed up also while
    // the database server is down.
    std::map<std::string, std::vector<std::string>> databases;
};

constexpr auto jsonFields(const BackupState&) {
    return std::tuple{field("schedule", &BackupState::schedule), field("keep", &BackupState::keep),
                      field("last", &BackupState::last),
                      field("snapshots", &BackupState::snapshots),
                      field("databases", &BackupState::databases)};
}

std::string backupStatePath();
// The state; without a file the defaults: schedule "03:30" and keep counts at `floor`.
Result<BackupState> readBackupState(const proto::BackupKeep& floor);

// "<slug>-backup": the timer and its service in taskUnitDir().
std::string backupUnitName();
// The timer: daily at `schedule` ("HH:MM"), caught up after a downtime, spread by 15 minutes.
std::string renderBackupTimer(const std::string& schedule);
// The oneshot service that runs `<program> backup run`.
std::string renderBackupService(const std::string& program);

// The keep counts in force: the kept ones, none below root's floor.
proto::BackupKeep keepAtLeast(const proto::BackupKeep& keep, const proto::BackupKeep& floor);

// The actions "backup.status", "backup.run", "backup.snapshots", "backup.restore" and
// "backup.settings". All but status answer errBackupNotSetUp (conflict) while root has set up
// no repository; run and restore answer errBackupBusy (conflict) while another one runs.
Result<proto::BackupStatus> backupStatus();
Result<proto::JobStarted> backupRun();
Result<proto::BackupSnapshotList> backupSnapshots(const proto::BackupDomainParams& p);
Result<proto::JobStarted> backupRestore(const proto::BackupRestoreParams& p);
Result<proto::BackupStatus> backupSettings(const proto::BackupSettingsParams& p);

} // namespace zorna::agent

#pragma once
// Backups as both sides of the agent socket see them: the records of the "backup." actions, the
// shared check of a schedule and its keep counts, and the texts the panel passes on. The
// repository, its credentials and restic's options are root's alone: no action carries them,
// and the agent checks every parameter itself.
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
#include "proto/database.hpp"

namespace zorna::proto {

// The record hooks of core/json, also under this module's name: its own readJson/toJson
// overloads would otherwise hide them.
using zorna::readJson;
using zorna::toJson;

inline constexpr std::string_view errBackupNotSetUp =
    "Sicherungen sind noch nicht eingerichtet: als root `zorna backup init` ausführen";
inline constexpr std::string_view errBackupBusy =
    "Es läuft bereits eine Sicherung oder Wiederherstellung";
inline constexpr std::string_view errBackupBadTime = "ungültige Uhrzeit";
inline constexpr std::string_view errBackupSnapshotNotFound = "Sicherung nicht gefunden";

inline constexpr std::string_view backupResultOk = "ok";
inline constexpr std::string_view backupResultFailed = "failed";

// How many daily, weekly and monthly snapshots a retention run keeps.
struct BackupKeep {
    int64_t daily = 0;
    int64_t weekly = 0;
    int64_t monthly = 0;
};

constexpr auto jsonFields(const BackupKeep&) {
    return std::tuple{field("daily", &BackupKeep::daily), field("weekly", &BackupKeep::weekly),
                      field("monthly", &BackupKeep::monthly)};
}

// root's floor when its limits file names none, and the keep counts of a new repository.
inline constexpr BackupKeep defaultBackupFloor{7, 4, 6};
inline constexpr std::string_view defaultBackupSchedule = "03:30";
// The largest keep count either side accepts: about thirty years of monthly snapshots.
inline constexpr int64_t maxBackupKeep = 1000;

// The outcome of the last run: every site by its domain with "ok" or its error; "panel" has the
// key "panel".
struct BackupLast {
    Time started;
    Time ended;
    std::string result; // "ok" or "failed"
    std::map<std::string, std::string> sites;
};

constexpr auto jsonFields(const BackupLast&) {
    return std::tuple{field("started", &BackupLast::started), field("ended", &BackupLast::ended),
                      field("result", &BackupLast::result), field("sites", &BackupLast::sites)};
}

// The answer of "backup.status" and "backup.settings".
struct BackupStatus {
    std::optional<std::string> repository; // its location without credentials; null: not set up
    std::optional<std::string> schedule;   // "HH:MM", null: no automatic backup
    BackupKeep keep;
    BackupKeep floor;
    std::optional<BackupLast> last;
    std::optional<Time> next; // the timer's next elapse
};

constexpr auto jsonFields(const BackupStatus&) {
    return std::tuple{field("repository", &BackupStatus::repository),
                      field("schedule", &BackupStatus::schedule),
                      field("keep", &BackupStatus::keep),
                      field("floor", &BackupStatus::floor),
                      field("last", &BackupStatus::last),
                      field("next", &BackupStatus::next)};
}

// Parameters of "backup.settings".
struct BackupSettingsParams {
    std::optional<std::string> schedule; // "HH:MM", null: no automatic backup
    BackupKeep keep;
};

constexpr auto jsonFields(const BackupSettingsParams&) {
    return std::tuple{field("schedule", &BackupSettingsParams::schedule),
                      field("keep", &BackupSettingsParams::keep)};
}

// Refuses a schedule that is not "HH:MM" within 00:00–23:59 (errBackupBadTime) and a keep
// count below root's floor ("keep-daily muss mindestens 7 sein") or above maxBackupKeep.
Result<> checkBackupSettings(const BackupSettingsParams& settings, const BackupKeep& floor);

// Parameters of "backup.snapshots".
struct BackupDomainParams {
    std::string domain;
};

constexpr auto jsonFields(const BackupDomainParams&) {
    return std::tuple{field("domain", &BackupDomainParams::domain)};
}

// One snapshot of a site. Size (bytes added to the repository) and files are null for
// snapshots this panel did not make.
struct BackupSnapshot {
    std::string id; // restic's short id, 8 hex digits
    Time time;
    std::optional<int64_t> size;
    std::optional<int64_t> files;
};

constexpr auto jsonFields(const BackupSnapshot&) {
    return std::tuple{field("id", &BackupSnapshot::id), field("time", &BackupSnapshot::time),
                      field("size", &BackupSnapshot::size), field("files", &BackupSnapshot::files)};
}

// The answer of "backup.snapshots", newest first.
struct BackupSnapshotList {
    std::vector<BackupSnapshot> snapshots;
};

constexpr auto jsonFields(const BackupSnapshotList&) {
    return std::tuple{field("snapshots", &BackupSnapshotList::snapshots)};
}

// Parameters of "backup.restore".
struct BackupRestoreParams {
    std::string domain;
    std::string snapshot; // an id of that site's "backup.snapshots"
};

constexpr auto jsonFields(const BackupRestoreParams&) {
    return std::tuple{field("domain", &BackupRestoreParams::domain),
                      field("snapshot", &BackupRestoreParams::snapshot)};
}

// The result of a done restore job: where the state before it was kept, and the databases that
// had to be made again, each with its new password (shown once).
struct BackupRestored {
    std::string kept; // the directory below PANEL_WWW/.deleted
    std::vector<DbCredentials> databases;
};

constexpr auto jsonFields(const BackupRestored&) {
    return std::tuple{field("kept", &BackupRestored::kept),
                      field("databases", &BackupRestored::databases)};
}

// The result of a done backup job: the run's outcome per site.
using BackupRunResult = BackupLast;

} // namespace zorna::proto

#pragma once
// What the backup and the restore jobs share: root's configuration as one call finds it, the one
// slot for a running backup or restore, and restic run with root's repository.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/backup_config.hpp"
#include "agent/restic_json.hpp"
#include "agent/runner.hpp"
#include "core/error.hpp"

namespace zorna::agent {

struct BackupSetup {
    std::string dir; // backupConfigDir()
    BackupConfig config;
};

// root's configuration, or errBackupNotSetUp (conflict) when there is none.
Result<BackupSetup> requireBackupSetUp();

// Held by a running backup or restore; a second one is refused with errBackupBusy (conflict).
class BackupSlot {
public:
    static Result<std::shared_ptr<BackupSlot>> take();
    ~BackupSlot();
    BackupSlot(const BackupSlot&) = delete;
    BackupSlot& operator=(const BackupSlot&) = delete;

private:
    BackupSlot() = default;
};

// Runs restic with `args` against root's repository: each whole line of its output goes to
// `onLine`, lines that are not JSON also to `log` (when given). Answers the whole output; a
// failure names restic's last lines that are not JSON. Test mode only logs the command.
Result<std::string> runRestic(const BackupSetup& setup, const std::vector<std::string>& args,
                              ProgressWriter* log,
                              const std::function<void(std::string_view line)>& onLine = {});

// The snapshots with `tag` (every one without), oldest first as restic lists them.
Result<std::vector<ResticSnapshot>> listSnapshots(const BackupSetup& setup, const std::string& tag);

// "site:<domain>".
std::string siteTag(const std::string& domain);
// backupCacheDir()/staging/<domain>/db: the database dumps of a site's snapshot.
std::string stagingDbDir(const std::string& domain);
// Creates dir and its parents up to backupCacheDir() root's alone, 0700.
Result<> makeRootDir(const std::string& dir);

} // namespace zorna::agent

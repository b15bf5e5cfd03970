#pragma once
// root's backup configuration in etcDir()/backup (root 0700, every file 0600) and the restic
// command line made of it. Only root's commands write it; the agent reads it afresh for every
// action, and no action of the panel names a repository, a path or an option.
//
//   repository  one line: restic's repository ("/var/backups/zorna", "sftp:user@host:/path",
//               "rest:https://user:secret@host:8000/", "s3:…")
//   password    the repository's password, one line
//   env         NAME=value lines handed to restic (AWS_ACCESS_KEY_ID=…); blank and # lines skipped
//   options     one restic -o value per line ("sftp.command=ssh -i … -o UserKnownHostsFile=…")
//   limits      name=value lines: keep-daily, keep-weekly, keep-monthly (root's floor) and
//               exclude-larger-than (bytes, or with a K/M/G/T suffix as restic takes it)
//   known_hosts the remote's pinned host key, id_ed25519 the key restic's ssh logs in with
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "proto/backup.hpp"

namespace zorna::agent {

inline constexpr std::string_view defaultBackupRepository = "/var/backups/zorna";
inline constexpr int64_t defaultExcludeLargerThan = int64_t(4) << 30; // 4 GiB

struct BackupLimits {
    proto::BackupKeep floor = proto::defaultBackupFloor;
    int64_t excludeLargerThan = defaultExcludeLargerThan;
};

struct BackupConfig {
    std::string repository; // as restic takes it; may hold credentials
    std::vector<std::pair<std::string, std::string>> env;
    std::vector<std::string> options;
    BackupLimits limits;
};

// etcDir()/backup.
std::string backupConfigDir();
// PANEL_BACKUP_CACHE, "/var/cache/zorna-backup": restic's cache in restic/, the databases'
// dumps in staging/<domain>/db/ (root 0700).
std::string backupCacheDir();

// The configuration, or nullopt when there is no repository file (not set up). The directory
// and its files must belong to root and be open to neither group nor others (for a process
// running as root), otherwise an error naming the file; so is a line of env, options or limits
// that does not parse, and a missing or empty password file.
Result<std::optional<BackupConfig>> readBackupConfig(const std::string& dir);

// env, options and limits as they stand, with the same rules, also before there is a
// repository: root may write env (a remote's credentials) before `init`. repository stays empty.
Result<BackupConfig> readBackupFiles(const std::string& dir);

// Writes every file of `config` and the password into `dir` (created root 0700; each file 0600,
// replaced atomically). Existing known_hosts and id_ed25519 are kept.
Result<> writeBackupConfig(const std::string& dir, const BackupConfig& config,
                           std::string_view password);

// The repository as the panel may show it: a URL's user and password taken out
// ("rest:https://host:8000/"), everything else as it stands.
std::string backupLocation(std::string_view repository);

// restic's program, arguments and environment for one call: `--repository-file` (a URL's
// credentials stay out of the process list), `--password-file`, every `-o`, `--cache-dir`, then
// `args`; the environment holds the env file's variables and nothing of the caller's but PATH,
// HOME and LANG=C.
struct ResticCall {
    std::vector<std::string> argv; // argv[0] is "restic", found on PATH
    std::vector<std::string> env;  // NAME=value
};
ResticCall resticCall(const std::string& dir, const BackupConfig& config,
                      std::vector<std::string> args);

} // namespace zorna::agent

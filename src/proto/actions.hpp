#pragma once
// Every action of the agent with the records of its parameters and its answer: the contract
// the panel calls and the agent's action table serves.
#include <string>

#include "proto/backup.hpp"
#include "proto/database.hpp"
#include "proto/domain.hpp"
#include "proto/logs.hpp"
#include "proto/protocol.hpp"
#include "proto/records.hpp"
#include "proto/sftp.hpp"
#include "proto/site.hpp"

namespace zorna::proto::actions {

inline constexpr Action<NoParams, Pong> ping{"ping"};

inline constexpr Action<DomainSpec, DomainApplied> domainApply{"domain.apply"};
inline constexpr Action<DeleteParams, DomainDeleted> domainDelete{"domain.delete"};

// Answers with JobStarted, as the two apt actions do; jobGet is the action that answers with a
// Job.
inline constexpr Action<SslIssueParams, JobStarted> sslIssue{"ssl.issue"};
inline constexpr Action<NoParams, ListOrNull<ServiceInfo>> servicesList{"services.list"};
inline constexpr Action<ServiceActionParams, NoData> serviceAction{"service.action"};
inline constexpr Action<NoParams, ListOrNull<std::string>> phpVersions{"php.versions"};
inline constexpr Action<JobGetParams, Job> jobGet{"job.get"};
inline constexpr Action<NoParams, JobStarted> aptCheck{"apt.check"};
inline constexpr Action<NoParams, JobStarted> aptUpgrade{"apt.upgrade"};

inline constexpr Action<UpdateParams, UpdateStarted> panelUpdate{"panel.update"};
inline constexpr Action<NoParams, UpdateLog> panelUpdateLog{"panel.updatelog"};

inline constexpr Action<NoParams, DbList> dbList{"db.list"};
inline constexpr Action<DbCreateParams, DbCredentials> dbCreate{"db.create"};
// Answers with the same record as dbCreate.
inline constexpr Action<DbNameParams, DbCredentials> dbPassword{"db.password"};
inline constexpr Action<DbNameParams, DbDeleted> dbDelete{"db.delete"};

inline constexpr Action<SftpDomainParams, SftpState> sftpGet{"sftp.get"};
inline constexpr Action<SftpSetParams, SftpState> sftpSet{"sftp.set"};
inline constexpr Action<SftpKeyAddParams, SftpKey> sftpKeyAdd{"sftp.key.add"};
// Answers the key removed, for the activity entry that names its fingerprint.
inline constexpr Action<SftpKeyDeleteParams, SftpKey> sftpKeyDelete{"sftp.key.delete"};
inline constexpr Action<SftpDomainParams, SftpPassword> sftpPassword{"sftp.password"};
inline constexpr Action<SftpDomainParams, NoData> sftpPasswordDelete{"sftp.password.delete"};

inline constexpr Action<TaskApplyParams, TaskApplied> taskApply{"task.apply"};
inline constexpr Action<TaskIdParams, NoData> taskDelete{"task.delete"};
inline constexpr Action<TaskIdParams, NoData> taskRun{"task.run"};
inline constexpr Action<TaskDomainParams, TaskStatusList> taskStatus{"task.status"};
inline constexpr Action<TaskIdParams, TaskLog> taskLog{"task.log"};

inline constexpr Action<LogTailParams, LogTail> logTail{"log.tail"};

inline constexpr Action<NoParams, BackupStatus> backupStatus{"backup.status"};
// A job whose result is a BackupRunResult; it fails when any part failed.
inline constexpr Action<NoParams, JobStarted> backupRun{"backup.run"};
inline constexpr Action<BackupDomainParams, BackupSnapshotList> backupSnapshots{"backup.snapshots"};
// A job whose result is a BackupRestored.
inline constexpr Action<BackupRestoreParams, JobStarted> backupRestore{"backup.restore"};
inline constexpr Action<BackupSettingsParams, BackupStatus> backupSettings{"backup.settings"};

} // namespace zorna::proto::actions

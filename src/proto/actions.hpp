/*
 * Ties each action name to the record types of its parameters and its answer, as typed constants.
 * Code that uses a constant gets name and types together, so changing a type here affects both the
 * calling and the serving side at compile time. The names are the link between the two, so both
 * sides have to be built with the same ones.
 */
#pragma once
// Every action of the agent with the records of its parameters and its answer: the contract
// the panel calls and the agent's action table serves.
#include <string>

#include "proto/database.hpp"
#include "proto/domain.hpp"
#include "proto/protocol.hpp"
#include "proto/records.hpp"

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

} // namespace zorna::proto::actions

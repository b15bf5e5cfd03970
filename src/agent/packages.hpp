#pragma once
// Debian package checks and upgrades, run as background jobs one at a time.
//
// Lock: the package lock is held by a package job for its whole work; it is taken inside the
// job's thread, never while the job table's lock is held.
#include <string>
#include <string_view>
#include <vector>

#include "agent/runner.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "proto/records.hpp"

namespace zorna::agent {

// Extra environment of every package command: no questions, English output for the parser.
const std::vector<std::string>& aptEnv();

// The packages in "apt list --upgradable" output (stdout and stderr together), in its order.
std::vector<proto::Package> parseUpgradable(std::string_view output);

// Runs "apt list --upgradable" quietly, writes the count line to `w`; test mode: two samples.
Result<proto::AptResult> listUpgradable(ProgressWriter& w);

// Actions "apt.check" and "apt.upgrade": start the job.
Result<proto::JobStarted> aptCheck();
Result<proto::JobStarted> aptUpgrade();

} // namespace zorna::agent

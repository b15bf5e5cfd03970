#pragma once
// Helpers of the job, service and package tests: environment overrides, temporary trees,
// stand-in programs placed first in PATH, and waiting for a job to end.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "../scoped_env.hpp"
#include "../temp_dir.hpp"
#include "agent/jobs.hpp"
#include "agent/site_tree.hpp"
#include "agent/system_paths.hpp"
#include "core/file.hpp"

namespace zorna::agent::testing {

using EnvOverride = zorna::test_support::ScopedEnv;

using ScratchDir = zorna::test_support::TempDir;

// A directory of shell scripts that stand in for system programs, put first in PATH.
class FakeBin {
public:
    // Neither sbin nor the server's socket: a domain's deletion would ask the machine's MariaDB
    // for the site's databases.
    FakeBin()
        : path_("PATH", (dir_.path + ":/usr/bin:/bin").c_str()),
          dbSocket_("PANEL_DB_SOCKET", dir_.file("mysqld.sock").c_str()) {}
    void add(const std::string& name, const std::string& body) {
        const std::string path = dir_.file(name);
        ASSERT_TRUE(writeFileAtomic(path, "#!/bin/sh\n" + body + "\n", {.mode = 0755}));
        ::chmod(path.c_str(), 0755);
    }
    std::string dir() const { return dir_.path; }

private:
    ScratchDir dir_;
    EnvOverride path_;
    EnvOverride dbSocket_;
};

// The job once it has left "running"; fails the test after `limit`.
inline proto::Job waitForEnd(const std::string& id,
                             std::chrono::seconds limit = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        auto job = jobSnapshot(id);
        EXPECT_TRUE(job) << id;
        if (!job)
            return {};
        if (job->status != proto::jobRunning)
            return *job;
        if (std::chrono::steady_clock::now() > end) {
            ADD_FAILURE() << "job " << id << " still running";
            return *job;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// The counter part of a job identifier.
inline long jobCounterOf(const std::string& id) {
    return std::stol(id.substr(id.find('-') + 1));
}

// Points the system paths at a scratch tree for one test and restores them afterwards.
class SystemPathsOverride {
public:
    explicit SystemPathsOverride(SystemPaths paths) : old_(systemPaths()) {
        setSystemPathsForTest(std::move(paths));
    }
    ~SystemPathsOverride() { setSystemPathsForTest(old_); }

private:
    SystemPaths old_;
};

// Stands in for the account database for one test, so no real user is ever created.
class AccountLookupOverride {
public:
    explicit AccountLookupOverride(AccountLookup lookup) {
        setAccountLookupForTest(std::move(lookup));
    }
    ~AccountLookupOverride() { setAccountLookupForTest({}); }
};

// Owner of a scratch site: the spare account "nobody" as root, the test's own otherwise.
inline SiteAccount scratchAccount(std::string home) {
    if (::geteuid() == 0)
        return {65534, 65534, std::move(home)};
    return {::getuid(), ::getgid(), std::move(home)};
}
// www-data's stand-in: a group of no account as root.
inline gid_t scratchWebGroup() {
    return ::geteuid() == 0 ? 65533 : ::getgid();
}

} // namespace zorna::agent::testing

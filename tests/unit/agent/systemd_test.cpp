// The service-manager calls against a stand-in systemctl/systemd-run first in PATH, which records
// its arguments and behaves as the file "mode" in its directory says.
#include "agent/systemd.hpp"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <unistd.h>

#include "../scoped_env.hpp"
#include "../temp_dir.hpp"
#include "core/file.hpp"

namespace zorna::agent {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Runs the real calls against one shell script installed under both program names; a test picks
// the script's behaviour with mode() and reads what was run with calls().
class SystemdTest : public testing::Test {
protected:
    void SetUp() override {
        // The call is recorded before the mode is looked at, so failing and hanging calls are
        // logged as well. A missing or empty mode file matches no branch and ends in exit 0.
        const std::string fake = "#!/bin/sh\n"
                                 "echo \"$(/usr/bin/basename \"$0\") $*\" >> " +
                                 dir +
                                 "/calls\n"
                                 "case \"$(/bin/cat " +
                                 dir +
                                 "/mode 2>/dev/null)\" in\n"
                                 "fail) echo 'Failed to do it.' >&2; exit 3;;\n"
                                 "show) echo LoadState=loaded; echo ActiveState=active; "
                                 "echo noise >&2; exit 1;;\n"
                                 "hang) echo LoadState=loaded; exec /bin/sleep 30;;\n"
                                 "esac\n"
                                 "exit 0\n";
        AtomicWriteOptions exe;
        exe.mode = 0755;
        for (const char* name : {"systemctl", "systemd-run"})
            ASSERT_TRUE(writeFileAtomic(dir + "/" + name, fake, exe));
    }
    void mode(const std::string& m) { ASSERT_TRUE(writeFileAtomic(dir + "/mode", m)); }
    // Removes the record after reading it, so each use sees just the calls made since the previous
    // one; no record gives an empty string.
    std::string calls() {
        auto text = readFile(dir + "/calls");
        fs::remove(dir + "/calls");
        return text ? *text : "";
    }

    test_support::TempDir scratch{"zorna-systemd"};
    // Has to stand after scratch and before path, because members are initialised in this order
    // and each needs the one above.
    const std::string dir = scratch.path;
    test_support::ScopedEnv path{"PATH", test_support::pathWith(dir).c_str()};
    test_support::ScopedEnv dryRun{"PANEL_DRYRUN", nullptr};
};

TEST_F(SystemdTest, DirectCallsForTheLoginCommand) {
    EXPECT_TRUE(systemd::isActive("zorna"));
    mode("fail");
    EXPECT_FALSE(systemd::isActive("zorna"));
    systemd::stop("zorna");
    systemd::start("zorna");
    // All four calls are recorded, although the last three ran in mode "fail": stop and start hand
    // back nothing to check here.
    EXPECT_EQ(calls(), "systemctl is-active --quiet zorna\nsystemctl is-active --quiet zorna\n"
                       "systemctl stop zorna\nsystemctl start zorna\n");
    // A missing systemctl counts as "not active"; test mode does not change direct calls.
    dryRun.set("PANEL_DRYRUN", "1");
    mode("");
    EXPECT_TRUE(systemd::isActive("zorna"));
    path.set("PATH", "/nonexistent");
    EXPECT_FALSE(systemd::isActive("zorna"));
}

TEST_F(SystemdTest, ReloadAndServiceActionsGoThroughTheRunner) {
    EXPECT_EQ(systemd::phpFpmUnit("8.2"), "php8.2-fpm");
    EXPECT_TRUE(systemd::reload(nullptr, "nginx").ok());
    EXPECT_TRUE(systemd::serviceAction("restart", "php8.2-fpm").ok());
    // reload passes the name as given, while serviceAction appends ".service".
    EXPECT_EQ(calls(), "systemctl reload nginx\nsystemctl restart php8.2-fpm.service\n");
    mode("fail");
    RunResult r = systemd::serviceAction("stop", "nginx");
    ASSERT_TRUE(r.error);
    // Through the runner, the error is the program's name and its message without the line feed;
    // the exit status 3 does not appear.
    EXPECT_EQ(r.error->message(), "systemctl: Failed to do it.");

    dryRun.set("PANEL_DRYRUN", "1");
    EXPECT_TRUE(systemd::reload(nullptr, "nginx").ok());
    EXPECT_TRUE(calls().find("reload nginx") == std::string::npos);
}

TEST_F(SystemdTest, ShowReadsOnlyStandardOutputAndGivesUpAtTheLimit) {
    mode("show");
    auto out = systemd::showService("nginx");
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, "LoadState=loaded\nActiveState=active\n");
    EXPECT_EQ(calls(),
              "systemctl show nginx.service -p LoadState -p ActiveState -p UnitFileState\n");

    // Cut off at the limit, what it printed so far is no answer.
    mode("hang");
    const auto start = Clock::now();
    EXPECT_FALSE(systemd::showService("nginx", std::chrono::seconds(1)));
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
}

TEST_F(SystemdTest, PanelRestartAndTransientUpdateUnit) {
    EXPECT_TRUE(systemd::restartPanelUnits());
    mode("fail");
    auto r = systemd::restartPanelUnits();
    ASSERT_FALSE(r);
    // Unlike the runner's errors, this one carries the exit status and the output as it came, line
    // feed included.
    EXPECT_EQ(r.error().message(), "exit status 3: Failed to do it.\n");
    EXPECT_EQ(calls(),
              "systemctl restart zorna-agent zorna\nsystemctl restart zorna-agent zorna\n");

    mode("");
    EXPECT_TRUE(systemd::startUpdateUnit("zorna-update-1700000000", "/var/log/zorna/update.log",
                                         "/opt/zorna/zorna", "/tmp/p.zip")
                    .ok());
    // --collect makes systemd unload the transient unit even after a failure, so no failed unit
    // stays behind. Both output streams are appended to the same log.
    EXPECT_EQ(calls(), "systemd-run --unit=zorna-update-1700000000 --collect "
                       "--property=StandardOutput=append:/var/log/zorna/update.log "
                       "--property=StandardError=append:/var/log/zorna/update.log "
                       "/opt/zorna/zorna update /tmp/p.zip\n");
}

} // namespace
} // namespace zorna::agent

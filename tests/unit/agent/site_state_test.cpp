// The per-site state file: its record, its modes, its strict reading and test mode's restraint.
#include "agent/site_state.hpp"

#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/file.hpp"
#include "job_fixtures.hpp"

namespace zorna::agent {
namespace {

namespace fs = std::filesystem;

// Exercises the site state functions against a real directory tree, mostly by writing a record,
// reading it back and checking both the bytes and the permission bits on disk. The fixture gives
// each test its own scratch directory and points PANEL_AGENT_STATE at a folder inside it, so paths
// are resolved from the environment at run time. One test then overrides those variables again to
// see what happens without that redirection.
mode_t modeOf(const std::string& path) {
    struct stat st {};
    // lstat looks at the entry itself rather than a symlink's target. A missing path gives 0,
    // which fails the 0700 and 0600 comparisons.
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

class SiteStateTest : public ::testing::Test {
protected:
    testing::ScratchDir scratch{"zorna-site-state"};
    // Declaration order matters: this needs scratch.path, and stateDir below needs this string.
    const std::string dir = scratch.path + "/agent";
    testing::EnvOverride dryRun{"PANEL_DRYRUN", nullptr};
    testing::EnvOverride stateDir{"PANEL_AGENT_STATE", dir.c_str()};
};

TEST_F(SiteStateTest, WrittenAsRootsAloneAndReadBack) {
    // With no file yet, reading succeeds and gives a default record.
    EXPECT_EQ(readSiteState("example.com"), SiteState{});
    SiteState state;
    state.phpSettings = {.memoryLimit = 256, .displayErrors = false};
    state.tasks = {{.id = "abcd1234",
                    .kind = "php",
                    .target = "private/cron.php",
                    .args = {"a b"},
                    .schedule = "*-*-* 03:00:00",
                    .enabled = true}};
    ASSERT_TRUE(writeSiteState("example.com", state));
    const std::string path = dir + "/sites/example.com.json";
    EXPECT_EQ(siteStatePath("example.com"), path);
    EXPECT_EQ(modeOf(dir), 0700u);
    EXPECT_EQ(modeOf(dir + "/sites"), 0700u);
    EXPECT_EQ(modeOf(path), 0600u);
    EXPECT_EQ(readSiteState("example.com"), state);
    // Parsing and printing compactly makes the comparison independent of the file's whitespace.
    // PHP options that were not set must be absent.
    EXPECT_EQ(jsonCompact(*parseJson(*readFile(path))),
              R"({"php_settings":{"display_errors":false,"memory_limit":256},)"
              R"("tasks":[{"args":["a b"],"enabled":true,"id":"abcd1234","kind":"php",)"
              R"("schedule":"*-*-* 03:00:00","target":"private/cron.php"}]})");

    // A directory left open by someone else is closed again before the next write.
    ASSERT_EQ(::chmod((dir + "/sites").c_str(), 0755), 0);
    // Only the tasks go; the PHP settings stay, so the record is not empty and the 256 is still
    // there for the check further down.
    ASSERT_TRUE(updateSiteState("example.com", [](SiteState& s) -> Result<> {
        s.tasks.clear();
        return {};
    }));
    EXPECT_EQ(modeOf(dir + "/sites"), 0700u);
    EXPECT_EQ(readSiteState("example.com")->tasks.size(), 0u);

    // A refused change writes nothing.
    EXPECT_FALSE(updateSiteState("example.com", [](SiteState& s) -> Result<> {
        // The change is made before the failure, so reading 256 afterwards proves the edited copy
        // was dropped.
        s.phpSettings = {};
        return fail("nein");
    }));
    EXPECT_EQ(readSiteState("example.com")->phpSettings.memoryLimit, 256);

    // Nothing left to keep: no file.
    ASSERT_TRUE(writeSiteState("example.com", SiteState{}));
    EXPECT_FALSE(pathExists(path));
    ASSERT_TRUE(writeSiteState("example.com", state));
    ASSERT_TRUE(removeSiteState("example.com"));
    EXPECT_FALSE(pathExists(path));
    EXPECT_TRUE(removeSiteState("example.com")) << "a missing file is no error";
}

TEST_F(SiteStateTest, AFileThatIsNoSuchRecordIsAnError) {
    // Wrong top-level type, unknown keys at two levels, and wrong value types, including a number
    // as a task id.
    const char* wrong[] = {
        "",
        "[]",
        R"({"php_settings": {"memory_limit": 256}, "owner": "x"})",
        R"({"php_settings": {"short_open_tag": true}})",
        R"({"php_settings": {"memory_limit": "256M"}})",
        R"({"tasks": {}})",
        R"({"tasks": [{"id": 5}]})",
    };
    const std::string path = dir + "/sites/example.com.json";
    // The text is written directly, bypassing writeSiteState, so the folder must be made by hand.
    fs::create_directories(dir + "/sites");
    for (const char* text : wrong) {
        SCOPED_TRACE(text);
        ASSERT_TRUE(writeFileAtomic(path, text));
        auto state = readSiteState("example.com");
        ASSERT_FALSE(state);
        EXPECT_TRUE(state.error().message().starts_with("Zustandsdatei " + path + " ungültig: "))
            << state.error().message();
    }
}

TEST_F(SiteStateTest, DomainIsCheckedBeforeItNamesAFile) {
    // Unchecked, "../etc.de" would resolve to etc.de.json beside the sites folder instead of
    // inside it.
    for (const char* domain : {"../etc.de", "a/b.de", "", "Example.com"}) {
        SCOPED_TRACE(domain);
        EXPECT_FALSE(readSiteState(domain));
        // A non-default record is needed here, since writing a default one leaves no file anyway.
        EXPECT_FALSE(writeSiteState(domain, {.phpSettings = {.memoryLimit = 64}}));
        EXPECT_FALSE(removeSiteState(domain));
    }
    // Not even the state directory may appear, so rejection must come before any folder is
    // created.
    EXPECT_FALSE(pathExists(dir));
}

TEST_F(SiteStateTest, TestModeKeepsStateOnlyWhereTheTestSaysSo) {
    testing::EnvOverride on{"PANEL_DRYRUN", "1"};
    const SiteState state{.phpSettings = {.maxInputVars = 5000}};
    ASSERT_TRUE(writeSiteState("example.com", state));
    EXPECT_EQ(readSiteState("example.com"), state);

    testing::EnvOverride unset{"PANEL_AGENT_STATE", nullptr};
    EXPECT_EQ(siteStateDir(), "/var/lib/zorna-agent");
    // The machine running the test may have this file already, so the check compares before and
    // after instead of expecting absence.
    const bool existed = pathExists(siteStatePath("example.com"));
    ASSERT_TRUE(writeSiteState("example.com", state));
    EXPECT_EQ(pathExists(siteStatePath("example.com")), existed);
    // The write reported success but kept nothing, and the read gives defaults whatever existed
    // was.
    EXPECT_EQ(readSiteState("example.com"), SiteState{});
}

} // namespace
} // namespace zorna::agent

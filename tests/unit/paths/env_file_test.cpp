/*
 * Checks how an env file is loaded into the process environment, and the path functions that read
 * it. The loader's second argument picks the rule: false reads what can be read, true demands that
 * root alone could have written the file and the directories above it. EnvFile clears the
 * variables before a test; RootEnvFile adds a small directory tree that a case damages in one
 * place before loading. The tests work on the real environment, so they can't share a process with
 * parallel threads that use it.
 */
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../scoped_env.hpp"
#include "../temp_dir.hpp"
#include "paths/paths.hpp"

namespace zorna::paths {
namespace {

namespace fs = std::filesystem;

// SetUp clears these names, and ScopedEnv restores them afterwards. A test that uses a further
// variable has to add it here, or a value from outside could decide the result.
constexpr const char* names[] = {"PANEL_ZT_A",     "PANEL_ZT_B", "PANEL_ZT_C", "PANEL_ZT_D",
                                 "PANEL_ZT_E",     "PANEL_ZT_F", "PANEL_ZT_G", "PANEL_ZT_LONG",
                                 "PANEL_ZT_AFTER", "ZT_OTHER",   "LD_PRELOAD"};

// The marker keeps an unset variable apart from one that is set but empty.
std::string get(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "<unset>";
}

void writeText(const std::string& path, const std::string& content) {
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the loader opens the file.
    std::ofstream(path, std::ios::binary) << content;
}

class EnvFile : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* name : names)
            cleared_.set(name, nullptr);
    }
    std::string write(const std::string& content) {
        writeText(path_, content);
        return path_;
    }
    const test_support::TempDir scratch_{"zorna-env-test"};
    // Built from scratch_, which therefore has to be declared first.
    const std::string path_ = scratch_.file("panel.env");

private:
    test_support::ScopedEnv cleared_;
};

TEST_F(EnvFile, AppliesTheLineRules) {
    // A value already in the environment wins over the file, but an empty one counts as unset: B
    // keeps "from-env", while C takes the file's value.
    setenv("PANEL_ZT_B", "from-env", 1);
    setenv("PANEL_ZT_C", "", 1);
    // Blanks around name and value go, and so does the carriage return before a line feed. The
    // name ends at the first equals sign, so F is "a=b". Double quotes are stripped from both ends
    // however many there are, while one inside stays: "x"y" becomes x"y. Single quotes and a hash
    // sign after the value belong to the value.
    ASSERT_TRUE(loadEnvFile(write("  PANEL_ZT_A = plain value  \n"
                                  "PANEL_ZT_B=from-file\n"
                                  "PANEL_ZT_C=\"\":9443\"\"\n"
                                  "   # PANEL_ZT_D=comment\n"
                                  "no equals sign\n"
                                  "PANEL_ZT_E='single' # kept\n"
                                  "PANEL_ZT_F=a=b\r\n"
                                  "PANEL_ZT_G=\"x\"y\"\n"),
                            false));
    EXPECT_EQ(get("PANEL_ZT_A"), "plain value");
    EXPECT_EQ(get("PANEL_ZT_B"), "from-env");
    EXPECT_EQ(get("PANEL_ZT_C"), ":9443");
    EXPECT_EQ(get("PANEL_ZT_D"), "<unset>");
    EXPECT_EQ(get("PANEL_ZT_E"), "'single' # kept");
    EXPECT_EQ(get("PANEL_ZT_F"), "a=b");
    EXPECT_EQ(get("PANEL_ZT_G"), "x\"y");
}

TEST_F(EnvFile, OnlyPanelNamesAreTakenEachOtherWithOneLogLine) {
    testing::internal::CaptureStderr();
    ASSERT_TRUE(loadEnvFile(write("LD_PRELOAD=/tmp/evil.so\n"
                                  "PANEL_ZT_A=1\n"
                                  " ZT_OTHER = 2\n"
                                  "panel_zt_b=3\n"
                                  "# LD_PRELOAD=comment\n"),
                            false));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(get("PANEL_ZT_A"), "1");
    EXPECT_EQ(get("LD_PRELOAD"), "<unset>");
    EXPECT_EQ(get("ZT_OTHER"), "<unset>");
    // One line each for LD_PRELOAD, ZT_OTHER and panel_zt_b, as the prefix is matched with regard
    // to case. The commented line adds none.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 3) << log;
    EXPECT_THAT(log, testing::HasSubstr("panel.env: LD_PRELOAD wird übergangen, nur "
                                        "PANEL_-Variablen werden übernommen\n"));
    EXPECT_THAT(log, testing::HasSubstr(" ZT_OTHER wird übergangen"));
    EXPECT_THAT(log, testing::HasSubstr(" panel_zt_b wird übergangen"));
    EXPECT_THAT(log, testing::Not(testing::HasSubstr("evil"))); // values are never logged
}

TEST_F(EnvFile, LineOverLimitEndsReadingAndKeepsEarlierLines) {
    // The long line has 70014 characters. Loading still reports success, but nothing from that
    // line on is applied, even though the line after it is well formed.
    ASSERT_TRUE(loadEnvFile(
        write("PANEL_ZT_A=1\nPANEL_ZT_LONG=" + std::string(70000, 'x') + "\nPANEL_ZT_AFTER=2\n"),
        false));
    EXPECT_EQ(get("PANEL_ZT_A"), "1");
    EXPECT_EQ(get("PANEL_ZT_LONG"), "<unset>");
    EXPECT_EQ(get("PANEL_ZT_AFTER"), "<unset>");
}

TEST_F(EnvFile, MissingOrUnreadableFileIsIgnoredByThePlainRule) {
    EXPECT_TRUE(loadEnvFile("/nonexistent/panel.env", false));
    EXPECT_TRUE(loadEnvFile("/nonexistent/panel.env", true));
    // A directory in the file's place is as good as missing for the panel's own processes.
    EXPECT_TRUE(loadEnvFile(fs::temp_directory_path().string(), false));
}

// ---- the root rule, in a directory that root alone can write, below /run ----

constexpr uid_t nobody = 65534;

class RootEnvFile : public EnvFile {
public:
    void SetUp() override {
        // Changing owners takes root. After a skip here the test body doesn't run, and scratch
        // stays empty, which TearDown's reset allows.
        if (::geteuid() != 0)
            GTEST_SKIP() << "ownership checks need root";
        EnvFile::SetUp();
        // Below /run because the strict rule also looks at the directories above the file; below a
        // /tmp that others can write, even the undamaged tree would be refused.
        base = scratch.emplace("zorna-paths-test", "/run").path;
        ASSERT_EQ(::mkdir(outer().c_str(), 0755), 0);
        ASSERT_EQ(::mkdir(etc().c_str(), 0750), 0);
        writeText(file(), "PANEL_ZT_A=from-file\n");
        // Set explicitly, since the mode a new file gets depends on the umask.
        ASSERT_EQ(::chmod(file().c_str(), 0640), 0);
    }
    void TearDown() override {
        scratch.reset();
    }
    // The path helpers are public because the case table below calls them through a reference to
    // this class, which protected access would not allow from the derived test class.
    std::string outer() const { return base + "/outer"; }
    std::string etc() const { return base + "/outer/etc"; }
    std::string file() const { return etc() + "/panel.env"; }

    std::optional<test_support::TempDir> scratch;
    std::string base;
};

TEST_F(RootEnvFile, ReadsAFileThatOnlyRootCanChange) {
    ASSERT_TRUE(loadEnvFile(file(), true));
    EXPECT_EQ(get("PANEL_ZT_A"), "from-file");
    // The group may own and read them: the panel's group reads its configuration.
    ASSERT_EQ(::chown(file().c_str(), 0, nobody), 0);
    ASSERT_EQ(::chown(etc().c_str(), 0, nobody), 0);
    ::unsetenv("PANEL_ZT_A");
    // PANEL_ZT_A was unset just before because a value in the environment wins: left over from the
    // first load, it would satisfy the check without a second read.
    ASSERT_TRUE(loadEnvFile(file(), true));
    EXPECT_EQ(get("PANEL_ZT_A"), "from-file");
}

TEST_F(RootEnvFile, MissingDirectoryOrFileStaysSilent) {
    // The directory stays and only the file goes, so the two loads below cover a missing file and
    // a missing directory in turn.
    fs::remove(file());
    testing::internal::CaptureStderr();
    EXPECT_TRUE(loadEnvFile(file(), true));
    EXPECT_TRUE(loadEnvFile(base + "/nothing/panel.env", true));
    // Missing, even where a present file would be refused.
    EXPECT_TRUE(
        loadEnvFile((fs::temp_directory_path() / "zorna-no-such/panel.env").string(), true));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(RootEnvFile, RefusesWhatAnotherUserCouldHaveWritten) {
    using T = RootEnvFile;
    // arrange damages one thing in a fresh tree, and reason gives the end of the expected message.
    // reason is a function because the scratch path is only known once the tree for that case
    // exists.
    struct Case {
        const char* what;
        std::function<void(T&)> arrange;
        std::function<std::string(const T&)> reason;
    };
    const std::string writable = " ist für Gruppe oder andere beschreibbar";
    const std::vector<Case> cases = {
        {"file of another user", [](T& t) { ASSERT_EQ(::chown(t.file().c_str(), nobody, 0), 0); },
         [](const T& t) { return t.file() + " gehört nicht root"; }},
        {"file writable by the group", [](T& t) { ASSERT_EQ(::chmod(t.file().c_str(), 0660), 0); },
         [&](const T& t) { return t.file() + writable; }},
        {"file writable by others", [](T& t) { ASSERT_EQ(::chmod(t.file().c_str(), 0642), 0); },
         [&](const T& t) { return t.file() + writable; }},
        {"directory of another user",
         [](T& t) { ASSERT_EQ(::chown(t.etc().c_str(), nobody, nobody), 0); },
         [](const T& t) { return t.etc() + " gehört nicht root"; }},
        {"directory writable by the group",
         [](T& t) { ASSERT_EQ(::chmod(t.etc().c_str(), 0770), 0); },
         [&](const T& t) { return t.etc() + writable; }},
        {"directory writable by others", [](T& t) { ASSERT_EQ(::chmod(t.etc().c_str(), 0757), 0); },
         [&](const T& t) { return t.etc() + writable; }},
        {"directory above of another user",
         [](T& t) { ASSERT_EQ(::chown(t.outer().c_str(), nobody, 0), 0); },
         [](const T& t) { return t.outer() + " gehört nicht root"; }},
        {"directory two above writable by others, sticky",
         [](T& t) { ASSERT_EQ(::chmod(t.base.c_str(), 01777), 0); },
         [&](const T& t) { return t.base + writable; }},
        {"file is a link to a trusted file",
         [](T& t) {
             // Renaming keeps owner and mode, so the link's target would pass by itself and the
             // link alone is the cause of the refusal.
             fs::rename(t.file(), t.outer() + "/real.env");
             fs::create_symlink(t.outer() + "/real.env", t.file());
         },
         [](const T& t) { return t.file() + " ist ein symbolischer Link"; }},
        {"file is a dangling link",
         [](T& t) {
             // A missing file counts as success, so a link to nothing must not be mistaken for
             // one.
             fs::remove(t.file());
             fs::create_symlink(t.base + "/nothing", t.file());
         },
         [](const T& t) { return t.file() + " ist ein symbolischer Link"; }},
        {"directory is a link to a trusted directory",
         [](T& t) {
             fs::rename(t.etc(), t.outer() + "/real");
             fs::create_symlink(t.outer() + "/real", t.etc());
         },
         [](const T& t) { return t.etc() + " ist ein symbolischer Link"; }},
        {"file is a directory",
         [](T& t) {
             fs::remove(t.file());
             fs::create_directory(t.file());
         },
         [](const T& t) { return t.file() + " ist keine reguläre Datei"; }},
        {"file is a FIFO", // and opening it does not wait for a writer
         [](T& t) {
             // Opening a FIFO for reading normally blocks until a writer comes, so a loader that
             // did that would hang here instead of failing.
             fs::remove(t.file());
             ASSERT_EQ(::mkfifo(t.file().c_str(), 0600), 0);
         },
         [](const T& t) { return t.file() + " ist keine reguläre Datei"; }},
    };
    for (const Case& c : cases) {
        // The tree is rebuilt by hand for each case, as the one before left it damaged. SetUp also
        // clears PANEL_ZT_A, which the plain load at the end of the previous round may have set.
        TearDown();
        SetUp();
        c.arrange(*this);
        auto r = loadEnvFile(file(), true);
        ASSERT_FALSE(r) << c.what;
        // The message names the file first and then the path at fault, which may be a directory
        // above it.
        EXPECT_EQ(r.error().message(), file() + " wird nicht gelesen: " + c.reason(*this))
            << c.what;
        EXPECT_EQ(get("PANEL_ZT_A"), "<unset>") << c.what;
        // The plain rule of the panel's own processes still reads what is a readable file.
        if (fs::is_regular_file(file())) {
            // The check before this follows links, so the case with a link to a real file is read
            // here too. The variable is still unset after the refusal, so the value must come from
            // this load.
            EXPECT_TRUE(loadEnvFile(file(), false)) << c.what;
            EXPECT_EQ(get("PANEL_ZT_A"), "from-file") << c.what;
        }
    }
}

TEST_F(RootEnvFile, TheSystemTemporaryDirectoryIsNoPlaceForRootsConfiguration) {
    struct stat st {};
    ASSERT_EQ(::stat("/tmp", &st), 0);
    // Without write permission for others on /tmp, the refusal expected below would have no cause.
    if ((st.st_mode & S_IWOTH) == 0)
        GTEST_SKIP() << "/tmp is not writable by others here";
    const test_support::TempDir scratchTmp("zorna-paths-test", "/tmp");
    const std::string& dir = scratchTmp.path;
    writeText(dir + "/panel.env", "PANEL_ZT_A=1\n");
    auto r = loadEnvFile(dir + "/panel.env", true);
    ASSERT_FALSE(r);
    // The path at fault is /tmp, the parent of the scratch directory, so a private directory below
    // it doesn't help.
    EXPECT_EQ(r.error().message(),
              dir + "/panel.env wird nicht gelesen: /tmp ist für Gruppe oder andere beschreibbar");
    EXPECT_EQ(get("PANEL_ZT_A"), "<unset>");
}

TEST(PathFunctions, DefaultsEmptyValuesAndDryRun) {
    // Set but empty gives the default, just as if the variable were unset.
    test_support::ScopedEnv env("PANEL_DATA", "");
    EXPECT_EQ(dataDir(), "/var/lib/zorna");
    env.set("PANEL_RUN", "/tmp/r/");
    // The trailing slash of the variable is not doubled when the socket name is joined on.
    EXPECT_EQ(agentSocket(), "/tmp/r/agent.sock");
    env.set("PANEL_RUN", nullptr);
    EXPECT_EQ(agentSocket(), "/run/zorna/agent.sock");
    // Of these values just the exact text "1" turns the dry run on; "true" and "01" leave it off.
    for (auto [value, on] : {std::pair{"1", true}, {"true", false}, {"01", false}, {"", false}}) {
        env.set("PANEL_DRYRUN", value);
        EXPECT_EQ(dryRun(), on) << value;
    }
    env.set("PANEL_DRYRUN", nullptr);
    EXPECT_FALSE(dryRun());
    EXPECT_EQ(listenAddress(), ":8443");
}

} // namespace
} // namespace zorna::paths

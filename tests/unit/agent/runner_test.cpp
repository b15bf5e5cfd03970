/*
 * Runs real shell commands and file operations through the agent's runner and compares output,
 * error text, transcript and timing with exact expectations. Tests that start programs or touch
 * files first pin PANEL_DRYRUN with a ScopedEnv, because that variable decides whether run,
 * writeFile and removeFile act or only log. Most commands go through the sh helper, and a
 * RecordingWriter passed as options.progress shows what was streamed meanwhile. runDirect is
 * checked separately, since it acts even with the variable set and hands output back untrimmed.
 */
#include "agent/runner.hpp"

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include "../scoped_env.hpp"
#include "../temp_dir.hpp"
#include "core/file.hpp"
#include "paths/paths.hpp"

namespace zorna::agent {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Records every piece with the moment it arrived.
class RecordingWriter final : public ProgressWriter {
public:
    void write(std::string_view piece) override {
        // One lock covers both members, so text and times stay in step even if pieces come from
        // different threads. The tests read them without it, but only after run has returned.
        std::lock_guard lock(mutex);
        text += piece;
        times.push_back(Clock::now());
    }
    std::mutex mutex;
    std::string text;
    std::vector<Clock::time_point> times;
};

using zorna::test_support::ScopedEnv;
using zorna::test_support::TempDir;

// The whole script is one argument to sh -c. That is why expected errors start with "sh: " and the
// transcript line reads "$ sh -c " followed by the unquoted script.
RunResult sh(const std::string& script, RunOptions options = {}) {
    return run(options, "sh", {"-c", script});
}

// Used in assertion messages, where the error may be absent and must not be read through.
std::string errorText(const RunResult& r) {
    return r.error ? r.error->message() : "<kein Fehler>";
}

TEST(Run, BothStreamsInArrivalOrderAndTheSameBytesToTheWriter) {
    ScopedEnv live("PANEL_DRYRUN", nullptr);
    RecordingWriter w;
    RunOptions options;
    options.progress = &w;
    const std::string script = "echo out1; echo err1 >&2; echo out2; echo err2 >&2";
    RunResult r = sh(script, options);
    EXPECT_TRUE(r.ok()) << errorText(r);
    // The result loses its final newline, while the writer below still gets it, after a first line
    // holding the command.
    EXPECT_EQ(r.output, "out1\nerr1\nout2\nerr2");
    EXPECT_EQ(w.text, "$ sh -c " + script + "\nout1\nerr1\nout2\nerr2\n");
}

TEST(Run, FailureTexts) {
    ScopedEnv live("PANEL_DRYRUN", nullptr);
    struct Case {
        std::string script;
        std::string output;
        std::string error;
    };
    // With no output, the status text stands in for it and also follows "sh: " in the error. With
    // output, the error joins at most the last six lines and leaves the status out: of eight
    // lines, line3 to line8 remain and "exit status 3" appears nowhere.
    const Case cases[] = {
        {"exit 1", "exit status 1", "sh: exit status 1"},
        {"exit 7", "exit status 7", "sh: exit status 7"},
        {"for i in 1 2 3 4 5 6 7 8; do echo line$i; done; exit 3",
         "line1\nline2\nline3\nline4\nline5\nline6\nline7\nline8",
         "sh: line3 | line4 | line5 | line6 | line7 | line8"},
        // Trailing blank lines and spaces go before the last lines are picked.
        {"printf 'a\\nb\\n\\n   \\n\\n'; exit 2", "a\nb", "sh: a | b"},
        {"echo only >&2; exit 1", "only", "sh: only"},
        {"kill -TERM $$", "signal: terminated", "sh: signal: terminated"},
    };
    for (const Case& c : cases) {
        RunResult r = sh(c.script);
        // Must be an ASSERT, because the message is read through r.error two lines further on.
        ASSERT_TRUE(r.error) << c.script;
        EXPECT_EQ(r.output, c.output) << c.script;
        EXPECT_EQ(r.error->message(), c.error) << c.script;
    }
}

TEST(Run, MissingAndNotExecutablePrograms) {
    ScopedEnv live("PANEL_DRYRUN", nullptr);
    RunResult missing = run("zorna-no-such-program", {"x"});
    ASSERT_TRUE(missing.error);
    EXPECT_EQ(missing.output,
              "exec: \"zorna-no-such-program\": executable file not found in $PATH");
    // A failed lookup puts its text in output as well, so the message is that text with the
    // program name in front.
    EXPECT_EQ(missing.error->message(), "zorna-no-such-program: " + missing.output);

    TempDir dir;
    const std::string file = dir.path + "/plain";
    AtomicWriteOptions plain;
    // No execute bit is set for anyone, so starting the file is denied even when the tests run as
    // root.
    plain.mode = 0644;
    ASSERT_TRUE(writeFileAtomic(file, "#!/bin/sh\necho hi\n", plain));
    // The name contains slashes, so PATH is not searched and the failure comes from the attempt to
    // execute the file itself.
    RunResult notExec = run(file, {});
    ASSERT_TRUE(notExec.error);
    EXPECT_EQ(notExec.error->message(), file + ": fork/exec " + file + ": Permission denied");

    // A non-executable file of that name in PATH is passed over, like a missing one.
    ScopedEnv path("PATH", (dir.path + ":/usr/bin:/bin").c_str());
    RunResult skipped = run("plain", {});
    ASSERT_TRUE(skipped.error);
    EXPECT_EQ(skipped.output, "exec: \"plain\": executable file not found in $PATH");
}

TEST(Run, TimeLimitKillsTheProgramAndWhatItStarted) {
    ScopedEnv live("PANEL_DRYRUN", nullptr);
    RunOptions options;
    // The limit applies to each run separately, so the three runs below get one second each.
    options.limit = std::chrono::seconds(1);
    const auto start = Clock::now();
    // The background sleep keeps the pipe open; only killing the whole group ends the read.
    RunResult r = sh("sleep 30 & sleep 30", options);
    const auto took = Clock::now() - start;
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->message(), "sh: signal: killed");
    EXPECT_EQ(r.output, "signal: killed");
    // Without the group kill the reader would wait out its grace period of another second.
    EXPECT_LT(took, std::chrono::milliseconds(1800));

    // A program that writes without pause is stopped at the limit too.
    RunResult flood = sh("while :; do echo x; done", options);
    ASSERT_TRUE(flood.error);
    // Captured output takes precedence over the signal text: the message shows the last six lines
    // and does not mention the kill.
    EXPECT_EQ(flood.error->message(), "sh: x | x | x | x | x | x");

    RunResult talkative = sh("echo started; sleep 30", options);
    ASSERT_TRUE(talkative.error);
    EXPECT_EQ(talkative.error->message(), "sh: started");
}

TEST(Run, TranscriptGrowsWhileTheProgramRuns) {
    ScopedEnv live("PANEL_DRYRUN", nullptr);
    RecordingWriter w;
    RunOptions options;
    options.progress = &w;
    RunResult r = sh("echo first; sleep 1; echo second", options);
    const auto ended = Clock::now();
    ASSERT_TRUE(r.ok()) << errorText(r);
    ASSERT_GE(w.times.size(), 3u); // command line, then at least two pieces of output
    // times[0] is the command line and times[1] the first output, due about one second before the
    // end. Output held back until exit would put times[1] next to ended; the half second leaves
    // room for a slow machine.
    EXPECT_LT(w.times[1], ended - std::chrono::milliseconds(500));
}

TEST(Run, EnvironmentInputAndDescriptors) {
    ScopedEnv live("PANEL_DRYRUN", nullptr);
    // The agent's own LC_ALL differs from the one in options.env, so the child must see a replaced
    // entry. If both were passed on, grep would count 2 instead of 1.
    ScopedEnv lc("LC_ALL", "de_DE.UTF-8");
    RunOptions options;
    options.env = {"LC_ALL=C", "ZORNA_EXTRA=1"};
    RunResult r = sh("env | grep -c '^LC_ALL='; echo $LC_ALL $ZORNA_EXTRA", options);
    EXPECT_EQ(r.output, "1\nC 1");

    // Standard input is empty, so a reader ends at once.
    RunResult in = sh("cat; echo done");
    EXPECT_EQ(in.output, "done");

    // A descriptor opened without close-on-exec elsewhere in the process stays with the agent.
    int leaked = ::open("/dev/null", O_RDONLY);
    // A number below 3 would be one of the standard streams, which the child has anyway, and the
    // check would prove nothing.
    ASSERT_GE(leaked, 3);
    // $$ is the shell's own process id, so the listing shows what the started program holds; an
    // inherited descriptor would add a line.
    RunResult fds = sh("ls /proc/$$/fd");
    ::close(leaked);
    EXPECT_EQ(fds.output, "0\n1\n2") << "leaked descriptor " << leaked;
}

TEST(Run, TestModeOnlyLogs) {
    ScopedEnv dry("PANEL_DRYRUN", "1");
    TempDir dir;
    const std::string target = dir.path + "/made";
    RecordingWriter w;
    RunOptions options;
    options.progress = &w;
    // The test mode line goes to stderr, so capturing has to start before run.
    testing::internal::CaptureStderr();
    RunResult r = run(options, "touch", {target});
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(r.output, "");
    EXPECT_EQ(w.text, "$ touch " + target + "\n");
    EXPECT_NE(log.find("[test] touch " + target + "\n"), std::string::npos) << log;
    EXPECT_FALSE(fs::exists(target));
}

TEST(RunDirect, IgnoresTestModeAndCapturesAsAsked) {
    ScopedEnv dry("PANEL_DRYRUN", "1");
    // The last echo prints an empty line. It survives here, whereas run would strip it.
    RunResult both = runDirect({}, "sh", {"-c", "echo out; echo err >&2; echo"});
    EXPECT_TRUE(both.ok());
    EXPECT_EQ(both.output, "out\nerr\n\n");
    DirectOptions stdoutOnly;
    stdoutOnly.capture = Capture::stdoutOnly;
    RunResult out = runDirect(stdoutOnly, "sh", {"-c", "echo out; echo err >&2; exit 4"});
    EXPECT_EQ(out.output, "out\n");
    ASSERT_TRUE(out.error);
    // Unlike run, runDirect puts neither the program name nor any output into the message.
    EXPECT_EQ(out.error->message(), "exit status 4");
    DirectOptions quiet;
    quiet.capture = Capture::none;
    EXPECT_EQ(runDirect(quiet, "sh", {"-c", "echo out"}).output, "");
}

TEST(LastLines, Table) {
    struct Case {
        std::string text;
        size_t n;
        std::string want;
    };
    // Only "\n" separates lines, so "\r" stays in the text. The empty piece after a final newline
    // counts as a line, which turns "a\n" into "a | "; run avoids this by trimming first.
    const Case cases[] = {
        {"one line", 6, "one line"}, {"", 6, ""},
        {"a\nb\nc", 2, "b | c"},     {"a\nb\nc", 3, "a | b | c"},
        {"a\r\nb", 6, "a\r | b"},    {"a\n", 6, "a | "},
    };
    for (const Case& c : cases)
        EXPECT_EQ(lastLines(c.text, c.n), c.want) << c.text;
}

TEST(WriteFile, CreatesParentsReplacesAndLeavesNoTemporary) {
    ScopedEnv live("PANEL_DRYRUN", nullptr);
    TempDir dir;
    // The mask is fixed so that the mode of the created parent directories is predictable: 0755
    // whatever the caller's mask was. It belongs to the whole process, hence the restore after the
    // writes.
    const mode_t oldMask = ::umask(022);
    const std::string target = dir.path + "/a/b/site.conf";
    ASSERT_TRUE(writeFile(target, "first", 0644));
    ASSERT_TRUE(writeFile(target, "second", 0644));
    ::umask(oldMask);
    EXPECT_EQ(*readFile(target), "second");
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    ASSERT_EQ(::stat((dir.path + "/a").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    // A temporary left behind would be a second entry beside site.conf.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path + "/a/b"), fs::directory_iterator()),
              1);
}

TEST(WriteFile, GoesThroughTheSlugTemporaryAndKeepsTheOldFileOnFailure) {
    ScopedEnv live("PANEL_DRYRUN", nullptr);
    TempDir dir;
    const std::string target = dir.path + "/pool.conf";
    ASSERT_TRUE(writeFile(target, "old", 0644));
    // This has to come after the first write, which needs the same temporary name. A directory in
    // that place cannot be opened for writing, so the second write fails before it reaches the
    // target.
    fs::create_directory(target + ".tmp-" + std::string(build::slug)); // blocks the temporary
    EXPECT_FALSE(writeFile(target, "new", 0644));
    EXPECT_EQ(*readFile(target), "old");
}

TEST(WriteFile, TestModeLogsTheSize) {
    ScopedEnv dry("PANEL_DRYRUN", "1");
    TempDir dir;
    const std::string target = dir.path + "/x/site.conf";
    testing::internal::CaptureStderr();
    EXPECT_TRUE(writeFile(target, std::string(657, 'x'), 0644));
    // In test mode this only logs, so the directory must still exist at the end.
    removeFile(dir.path);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("[test] schreibe " + target + " (657 Bytes)\n"), std::string::npos) << log;
    EXPECT_NE(log.find("[test] lösche " + dir.path + "\n"), std::string::npos) << log;
    // Not even the missing parent directory may be created in test mode.
    EXPECT_FALSE(fs::exists(dir.path + "/x"));
    EXPECT_TRUE(fs::exists(dir.path));
}

TEST(RemoveFile, RemovesAndIgnoresMissing) {
    ScopedEnv live("PANEL_DRYRUN", nullptr);
    TempDir dir;
    const std::string target = dir.path + "/f";
    ASSERT_TRUE(writeFile(target, "x", 0644));
    removeFile(target);
    EXPECT_FALSE(fs::exists(target));
    // Only the second removal is captured: a file that is already gone must not produce a message.
    testing::internal::CaptureStderr();
    removeFile(target);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

} // namespace
} // namespace zorna::agent

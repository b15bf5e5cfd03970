// The process runner's own choices: status texts, process groups, inherited descriptors and the
// program lookup. The agent's runner tests cover output capture and the limit through it.
#include "core/process.hpp"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <grp.h>
#include <optional>
#include <string>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "../scoped_env.hpp"
#include "core/file.hpp"

namespace zorna {
namespace {

using test_support::ScopedEnv;

// Each script runs in a fresh shell found by name, so these tests also need sh to be on the PATH.
ProcessResult sh(const std::string& script, ProcessOptions options = {}) {
    return runProcess("sh", {"-c", script}, options);
}

ProcessOptions capturing(Capture capture) {
    ProcessOptions options;
    options.capture = capture;
    return options;
}

TEST(RunProcess, StatusTexts) {
    struct Case {
        const char* script;
        const char* error; // empty: success
        bool signalled;
    };
    const Case cases[] = {
        {"exit 0", "", false},
        {"exit 3", "exit status 3", false},
        {"kill -KILL $$", "signal: killed", true},
        {"kill -HUP $$", "signal: hangup", true},
        {"kill -USR1 $$", "signal: user defined signal 1", true},
    };
    for (const Case& c : cases) {
        ProcessResult r = sh(c.script, capturing(Capture::none));
        EXPECT_EQ(r.error ? r.error->message() : "", c.error) << c.script;
        EXPECT_EQ(r.signalled, c.signalled) << c.script;
    }
}

TEST(RunProcess, OwnProcessGroupOnlyWhenAsked) {
    // Prints the shell's pid and its process group.
    const std::string script = "echo $$; cut -d' ' -f5 /proc/$$/stat";
    ProcessResult own = sh(script);
    ASSERT_TRUE(own.ok()) << own.output;
    const size_t lf = own.output.find('\n');
    ASSERT_NE(lf, std::string::npos) << own.output;
    // The fifth field of the stat line is the process group. A group leader's pid equals its
    // group, so the output is one number twice, such as "123\n123\n", and both halves around the
    // first line feed agree.
    EXPECT_EQ(own.output.substr(0, lf) + "\n", own.output.substr(lf + 1));

    ProcessOptions inCallersGroup;
    inCallersGroup.ownProcessGroup = false;
    ProcessResult shared = sh(script, inCallersGroup);
    ASSERT_TRUE(shared.ok()) << shared.output;
    // The leading line feed makes the whole second line count: without it, group 23 would also
    // match a line reading 123.
    EXPECT_TRUE(shared.output.ends_with("\n" + std::to_string(::getpgrp()) + "\n"))
        << shared.output;
}

TEST(RunProcess, InheritWritesToTheCallersOwnDescriptors) {
    // A memory file stands in for the terminal. Buffered test output is flushed before the switch,
    // or it would end up in this file later.
    const int file = ::memfd_create("stdout", MFD_CLOEXEC);
    ASSERT_GE(file, 0);
    (void)std::fflush(stdout);
    const int saved = ::dup(STDOUT_FILENO);
    ASSERT_GE(saved, 0);
    // The copy made by dup2 doesn't carry the close-on-exec flag of the original, so the child can
    // inherit it as its standard output.
    ASSERT_EQ(::dup2(file, STDOUT_FILENO), STDOUT_FILENO);
    std::string pieces;
    ProcessOptions inherit = capturing(Capture::inherit);
    inherit.onOutput = [&](std::string_view piece) { pieces += piece; };
    ProcessResult r = sh("echo to the terminal", inherit);
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    // The checks wait until the real stdout is back, since a failure message printed earlier would
    // go into the memory file.
    EXPECT_TRUE(r.ok());
    // Inherited output bypasses the runner, so neither the result nor the callback sees a byte of
    // it.
    EXPECT_EQ(r.output, "");
    EXPECT_EQ(pieces, "");
    EXPECT_EQ(readFile("/proc/self/fd/" + std::to_string(file)).value_or("?"), "to the terminal\n");
    ::close(file);
}

TEST(RunProcess, EveryPieceReachesOnOutputAsItIsCaptured) {
    std::string pieces;
    ProcessOptions options;
    options.onOutput = [&](std::string_view piece) { pieces += piece; };
    // Both streams arrive in one text in the order they were written, and a failing exit status
    // doesn't discard it.
    ProcessResult r = sh("echo one; echo two >&2; exit 1", options);
    EXPECT_EQ(r.output, "one\ntwo\n");
    EXPECT_EQ(pieces, r.output);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->message(), "exit status 1");
}

TEST(RunProcess, InputIsTheProgramsStandardInputWhole) {
    struct Case {
        const char* name;
        std::optional<std::string> input;
        std::string output; // what the program read
        bool ok;
    };
    const Case cases[] = {
        {"none: /dev/null", std::nullopt, "", true},
        {"one line", std::string("user:$6$salt$hash\n"), "user:$6$salt$hash\n", true},
        {"the pipe's capacity", std::string(65536, 'x'), std::string(65536, 'x'), true},
        {"more than the pipe holds", std::string(65537, 'x'), "", false},
    };
    for (const Case& c : cases) {
        ProcessOptions options;
        options.input = c.input;
        ProcessResult r = runProcess("cat", {}, options);
        EXPECT_EQ(r.ok(), c.ok) << c.name << ": " << (r.error ? r.error->message() : "");
        EXPECT_EQ(r.output, c.output) << c.name;
    }
}

TEST(RunProcess, EnvironmentInheritedWithReplacementsOrOnlyTheGivenOne) {
    ScopedEnv env("ZT_INHERITED", "from-caller");
    env.set("ZT_REPLACED", "old");
    ProcessOptions options;
    options.env = {"ZT_REPLACED=new"};
    ProcessResult inherited = runProcess("/usr/bin/env", {}, options);
    ASSERT_TRUE(inherited.ok());
    EXPECT_NE(inherited.output.find("\nZT_INHERITED=from-caller\n"), std::string::npos);
    EXPECT_EQ(inherited.output.find("ZT_REPLACED=old"), std::string::npos);
    EXPECT_TRUE(inherited.output.ends_with("\nZT_REPLACED=new\n"));

    options.inheritEnv = false;
    ProcessResult alone = runProcess("/usr/bin/env", {}, options);
    ASSERT_TRUE(alone.ok());
    EXPECT_EQ(alone.output, "ZT_REPLACED=new\n");
}

// The forked child's ids and group list, as raw numbers its body writes.
struct Ids {
    uid_t ruid, euid, suid;
    gid_t rgid, egid, sgid;
    int groups;
};

int writeIds(int out, const void*) {
    Ids ids{};
    ::getresuid(&ids.ruid, &ids.euid, &ids.suid);
    ::getresgid(&ids.rgid, &ids.egid, &ids.sgid);
    ids.groups = ::getgroups(0, nullptr);
    return ::write(out, &ids, sizeof ids) == sizeof ids ? 0 : 1;
}

TEST(RunForked, TheChildDropsToTheUserWithNoGroupsBeforeItsBody) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root";
    // A supplementary group of the caller's that the child must not keep.
    std::vector<gid_t> before(static_cast<size_t>(::getgroups(0, nullptr)));
    ::getgroups(static_cast<int>(before.size()), before.data());
    const gid_t extra = 54323;
    ASSERT_EQ(::setgroups(1, &extra), 0);
    ProcessResult r = runForked(writeIds, nullptr, RunAs{54321, 54322});
    ::setgroups(before.size(), before.data());
    ASSERT_TRUE(r.ok()) << r.error->message();
    ASSERT_EQ(r.output.size(), sizeof(Ids));
    Ids ids{};
    std::memcpy(&ids, r.output.data(), sizeof ids);
    EXPECT_EQ(ids.ruid, 54321u);
    EXPECT_EQ(ids.euid, 54321u);
    EXPECT_EQ(ids.suid, 54321u); // no way back to root
    EXPECT_EQ(ids.rgid, 54322u);
    EXPECT_EQ(ids.egid, 54322u);
    EXPECT_EQ(ids.sgid, 54322u);
    EXPECT_EQ(ids.groups, 0);
}

int exitThree(int, const void*) {
    return 3;
}

TEST(RunForked, StatusAndFailedDrop) {
    EXPECT_EQ(runForked(exitThree, nullptr, std::nullopt).error->message(), "exit status 3");
    // Without root the drop fails, and the body never runs. Root is made a user first in a
    // process of its own, which answers 0 when it saw exactly that.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (::geteuid() == 0 && ::setresuid(65534, 65534, 65534) != 0)
            ::_exit(2);
        ProcessResult r = runForked(writeIds, nullptr, RunAs{54321, 54322});
        ::_exit(r.error && r.error->message() == "exit status 126" && r.output.empty() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(FindProgram, OnlyAbsolutePathEntriesAndExecutableFiles) {
    const std::filesystem::path before = std::filesystem::current_path();
    std::filesystem::current_path("/"); // so that "bin" would name /bin if it were searched
    struct Case {
        const char* path;
        const char* name;
        const char* found; // empty: not found
    };
    const Case cases[] = {
        {"/bin", "sh", "/bin/sh"},
        {"/nonexistent:/bin", "sh", "/bin/sh"},
        {"bin", "sh", ""},
        {":", "sh", ""},
        {"/etc", "passwd", ""}, // a file, but not executable
        {"/bin", "", ""},
        {"", "/bin/sh", "/bin/sh"}, // a name with a slash is taken as it is
    };
    for (const Case& c : cases) {
        // Lives for one round, so PATH is put back before the next case sets its own.
        ScopedEnv path("PATH", c.path);
        auto r = findProgram(c.name);
        EXPECT_EQ(r.value_or(""), c.found) << c.path << " " << c.name;
        if (!r) {
            EXPECT_EQ(r.error().message(),
                      fmt::format("exec: \"{}\": executable file not found in $PATH", c.name));
        }
    }
    // The working directory belongs to the whole process, so later tests would otherwise run in
    // the root directory.
    std::filesystem::current_path(before);
}

} // namespace
} // namespace zorna

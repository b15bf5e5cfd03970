#pragma once
// Starting a program and waiting for it: fork/exec through posix_spawn, never through a shell,
// one pipe for both streams, SIGKILL at the limit. Shared by the agent's runner and the
// installer, which may not use the agent.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "core/error.hpp"

namespace zorna {

// Where the program's standard output and error go. Its standard input is /dev/null unless
// ProcessOptions::input gives it one.
enum class Capture {
    both,       // one pipe for both, in arrival order
    stdoutOnly, // standard error is discarded
    none,       // both discarded
    inherit,    // the caller's own descriptors
};

struct ProcessOptions {
    Capture capture = Capture::both;
    std::vector<std::string> env;              // NAME=value entries that replace inherited ones
    bool inheritEnv = true;                    // false: `env` is the whole environment
    std::optional<std::chrono::seconds> limit; // none: wait as long as it takes
    // The limit's SIGKILL goes to the whole group, so it also reaches whatever the program
    // started. A child that shares the caller's terminal stays in the caller's group instead,
    // where job control and Ctrl-C reach it.
    bool ownProcessGroup = true;
    std::function<void(std::string_view)> onOutput; // each piece of captured output as it arrives
    // The program's standard input, whole in a pipe before it starts (at most the pipe's
    // capacity, 64 KiB; more fails the call): a secret for chpasswd stays out of its arguments.
    std::optional<std::string> input;
};

struct ProcessResult {
    std::string output; // the captured output, untrimmed
    // Set exactly when the program failed to start, failed or was killed: "exit status 1",
    // "signal: killed", or why it could not start.
    std::optional<Error> error;
    // Ended by a signal, the limit's SIGKILL included: cut off rather than finished.
    bool signalled = false;
    bool ok() const { return !error; }
};

// Who a forked child becomes before it does anything else: this uid and gid, and no
// supplementary groups, so nothing of root's or the caller's group memberships stays with it.
struct RunAs {
    uid_t uid = 0;
    gid_t gid = 0;
};

// The work of a forked child that does not exec. The caller is threaded, so between fork and
// _exit the body may call only async-signal-safe functions (openat, fstat, lseek, read, write,
// close) and must not allocate or lock; it writes its output to `out` and returns the exit
// status.
using ForkedBody = int (*)(int out, const void* context);

// Forks; the child drops to `as` where given (exit status 126 when it cannot) and runs `body`.
// Its output is collected as runProcess collects a program's, with `options.limit` and
// `options.onOutput`; the other options do not apply.
ProcessResult runForked(ForkedBody body, const void* context, const std::optional<RunAs>& as,
                        const ProcessOptions& options = {});

// Runs `name` (looked up with findProgram when it has no slash) with `args`.
ProcessResult runProcess(const std::string& name, const std::vector<std::string>& args,
                         const ProcessOptions& options = {});

// The program's path: `name` itself when it holds a slash, else the first executable file of
// that name in PATH. Empty and relative PATH entries are skipped, so a root process never runs
// something from whatever its working directory happens to be.
Result<std::string> findProgram(const std::string& name);

// A regular file that this process may execute.
bool isExecutableFile(const std::string& path);

} // namespace zorna

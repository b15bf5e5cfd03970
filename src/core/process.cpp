/*
 * Runs a program or a forked function as a child process, gathers what it writes to a pipe and
 * turns its wait status into a ProcessResult. runProcess looks up the path, prepares the pipes and
 * spawns, while runForked forks and calls a function; from there both use Child, which reads the
 * output first and reaps afterwards. The parent has to close its own copy of the write end before
 * reading, or the end of the output would never arrive. One deadline, set when Child is
 * constructed, covers both the reading and the waiting.
 */
#include "core/process.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <fmt/format.h>

#include "core/file.hpp"

extern char** environ;

namespace zorna {
namespace {

using Clock = std::chrono::steady_clock;

// "PATH=/bin" gives "PATH"; an entry without '=' is its own name, because substr accepts npos as
// the length.
std::string_view envName(std::string_view entry) {
    return entry.substr(0, entry.find('='));
}

// This process's environment with every name that `extra` sets left out, then `extra`; only
// `extra` when the caller's own is not to be inherited.
std::vector<std::string> childEnvironment(const std::vector<std::string>& extra, bool inherit) {
    std::vector<std::string> out;
    for (char** e = inherit ? environ : nullptr; e && *e; ++e) {
        std::string_view entry(*e);
        bool replaced = false;
        for (const std::string& x : extra)
            if (envName(x) == envName(entry)) {
                replaced = true;
                break;
            }
        if (!replaced)
            out.emplace_back(entry);
    }
    // Appended unfiltered, so a name that `extra` holds twice reaches the child twice.
    out.insert(out.end(), extra.begin(), extra.end());
    return out;
}

// Takes the raw status from waitpid, not an exit code: on Linux 256 reads "exit status 1" and 9
// reads "signal: killed".
std::string waitStatusText(int status) {
    if (WIFEXITED(status))
        return fmt::format("exit status {}", WEXITSTATUS(status));
    if (WIFSIGNALED(status)) {
        // strsignal's text for an unknown signal lives in a buffer that other threads share.
        const char* known = ::sigdescr_np(WTERMSIG(status));
        std::string name = known ? known : fmt::format("Unknown signal {}", WTERMSIG(status));
        if (!name.empty() && name[0] >= 'A' && name[0] <= 'Z')
            name[0] = static_cast<char>(name[0] - 'A' + 'a');
        std::string text = "signal: " + name;
        if (WCOREDUMP(status))
            text += " (core dumped)";
        return text;
    }
    return fmt::format("wait status {}", status);
}

// Owns both spawn structures for the length of one spawn. Copying is deleted because two owners
// would destroy the same structures twice.
struct SpawnActions {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    SpawnActions() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attr);
    }
    ~SpawnActions() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;
};

// The actions run in the child in the order added here. The closing of everything from 3 up has to
// stay last, since it also closes pipeEnd and inputEnd, which the dup2 steps still need. A
// negative inputEnd means /dev/null, and pipeEnd is used only by the two capturing modes.
void setStreams(SpawnActions& sa, Capture capture, int pipeEnd, int inputEnd) {
    if (inputEnd >= 0)
        posix_spawn_file_actions_adddup2(&sa.actions, inputEnd, 0);
    else
        posix_spawn_file_actions_addopen(&sa.actions, 0, "/dev/null", O_RDONLY, 0);
    switch (capture) {
    case Capture::none:
        posix_spawn_file_actions_addopen(&sa.actions, 1, "/dev/null", O_WRONLY, 0);
        // Copies the /dev/null just opened as 1, so it must follow that open.
        posix_spawn_file_actions_adddup2(&sa.actions, 1, 2);
        break;
    case Capture::both:
        posix_spawn_file_actions_adddup2(&sa.actions, pipeEnd, 1);
        posix_spawn_file_actions_adddup2(&sa.actions, pipeEnd, 2);
        break;
    case Capture::stdoutOnly:
        posix_spawn_file_actions_adddup2(&sa.actions, pipeEnd, 1);
        posix_spawn_file_actions_addopen(&sa.actions, 2, "/dev/null", O_WRONLY, 0);
        break;
    case Capture::inherit:
        break;
    }
    // Descriptors other threads opened without close-on-exec must not leak into the program.
    posix_spawn_file_actions_addclosefrom_np(&sa.actions, 3);
}

// Blocked and ignored signals would otherwise survive the exec, so the program starts with an
// empty mask and default handling.
void setAttributes(SpawnActions& sa, bool ownProcessGroup) {
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&sa.attr, &none);
    posix_spawnattr_setsigdefault(&sa.attr, &all);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (ownProcessGroup) {
        // Group 0 makes the child the leader of a new group whose id is its pid; Child::kill
        // relies on that when it signals -pid_.
        posix_spawnattr_setpgroup(&sa.attr, 0);
        flags |= POSIX_SPAWN_SETPGROUP;
    }
    // An attribute set above takes effect only if its flag is given here.
    posix_spawnattr_setflags(&sa.attr, flags);
}

// A started program and its limit.
class Child {
public:
    Child(pid_t pid, const ProcessOptions& options)
        : pid_(pid), ownGroup_(options.ownProcessGroup), limited_(options.limit.has_value()),
          deadline_(limited_ ? Clock::now() + *options.limit : Clock::time_point::max()) {}

    bool killed() const { return killed_; }
    bool pastDeadline() const { return limited_ && Clock::now() >= deadline_; }
    // Must run before waitpid has reaped the child, because the pid may be reused after that. Both
    // callers keep to this: collect comes before wait, and wait returns as soon as it has reaped.
    void kill() {
        if (ownGroup_)
            ::kill(-pid_, SIGKILL);
        ::kill(pid_, SIGKILL);
        killed_ = true;
    }
    // poll's timeout: up to the deadline, -1 without a limit.
    int msLeft() const {
        if (!limited_)
            return -1;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now());
        // The cap keeps the value within int; a limit of 300 s simply wakes poll after 60 s and
        // the loop computes the rest anew. Less than a millisecond left rounds down to 0, so poll
        // returns at once until the deadline is reached.
        return left.count() <= 0 ? 0 : static_cast<int>(std::min<int64_t>(left.count(), 60'000));
    }

    // Copies the program's output as it arrives until the pipe closes, killing at the limit.
    void collect(int readFd, ProcessResult& out, const ProcessOptions& options) {
        char buf[32768];
        auto graceEnd = Clock::time_point::max();
        for (;;) {
            // Checked on every turn: a program that never stops writing never lets poll time out.
            if (!killed_ && pastDeadline()) {
                kill();
                // Leaves up to a second to drain what is still in the pipe after the kill.
                graceEnd = Clock::now() + std::chrono::seconds(1);
            }
            if (killed_ && Clock::now() >= graceEnd)
                break; // something outside the group still holds the pipe; stop waiting for it
            pollfd p{readFd, POLLIN, 0};
            // After the kill msLeft would be 0 and the loop would spin, so it waits in steps of
            // 100 ms and still notices graceEnd.
            int n = ::poll(&p, 1, killed_ ? 100 : msLeft());
            if (n < 0 && errno != EINTR)
                break;
            // A timeout or an interrupted poll goes back to the top, where the limit is checked.
            if (n <= 0)
                continue;
            ssize_t got = ::read(readFd, buf, sizeof buf);
            if (got < 0 && (errno == EINTR || errno == EAGAIN))
                continue;
            // A read of 0 means every copy of the write end is closed, including those inherited
            // by processes the program started.
            if (got <= 0)
                break;
            std::string_view piece(buf, static_cast<size_t>(got));
            out.output.append(piece);
            // Runs on the calling thread between two reads, so the limit is not checked until it
            // returns.
            if (options.onOutput)
                options.onOutput(piece);
        }
    }

    // The exit status; kills at the limit, which a program without captured output can reach here.
    Result<int> wait() {
        int status = 0;
        for (;;) {
            // Blocking is fine without a limit or once SIGKILL is sent. Otherwise the child is
            // polled every 5 ms so that the deadline can be noticed.
            const bool block = killed_ || !limited_;
            pid_t r = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
            if (r == pid_)
                return status;
            if (r < 0 && errno != EINTR)
                return std::unexpected(errnoError(errno, "wait"));
            if (r == 0) {
                if (pastDeadline())
                    kill();
                else
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
    }

private:
    pid_t pid_;
    bool ownGroup_;
    // Has to stay declared before deadline_, whose initializer reads it.
    bool limited_;
    Clock::time_point deadline_;
    bool killed_ = false;
};

// Executes `path` but passes `name` as argv[0], so the program sees the name it was called by. The
// pointer arrays borrow from `name`, `args` and `env`, which must stay unchanged until posix_spawn
// returns.
Result<pid_t> spawn(const std::string& path, const std::string& name,
                    const std::vector<std::string>& args, const ProcessOptions& options,
                    int pipeEnd, int inputEnd) {
    SpawnActions sa;
    setStreams(sa, options.capture, pipeEnd, inputEnd);
    setAttributes(sa, options.ownProcessGroup);

    std::vector<std::string> env = childEnvironment(options.env, options.inheritEnv);
    std::vector<char*> argv, envp;
    argv.push_back(const_cast<char*>(name.c_str()));
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (std::string& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = -1;
    int err = ::posix_spawn(&pid, path.c_str(), &sa.actions, &sa.attr, argv.data(), envp.data());
    // posix_spawn returns the error number itself, so errno is not consulted.
    if (err != 0)
        return std::unexpected(errnoError(err, "fork/exec " + path));
    return pid;
}

// A pipe's read end that holds `input` whole, its write end already closed: the program reads
// it at its own pace and sees the end after it, and nothing here waits on a full pipe.
Result<UniqueFd> inputPipe(std::string_view input) {
    int fds[2] = {-1, -1};
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return std::unexpected(errnoError(errno, "pipe"));
    UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
    const int capacity = ::fcntl(writeEnd.get(), F_GETPIPE_SZ);
    // Nobody reads yet, so a write beyond the capacity would block forever. With a capacity of
    // 65536, an input of that size passes and one of 65537 is refused.
    if (capacity < 0 || input.size() > static_cast<size_t>(capacity))
        return failf("Eingabe von {} Bytes passt nicht in die Pipe", input.size());
    while (!input.empty()) {
        const ssize_t n = ::write(writeEnd.get(), input.data(), input.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return std::unexpected(errnoError(errno, "write pipe"));
        input.remove_prefix(static_cast<size_t>(n));
    }
    return readEnd;
}

// The child's first steps: groups first, while it still may change them, the uid last.
bool dropTo(const RunAs& as) {
    // Sets the real, effective and saved ids together, so no saved id remains to switch back to. A
    // failing step skips the later ones.
    return ::setgroups(0, nullptr) == 0 && ::setresgid(as.gid, as.gid, as.gid) == 0 &&
           ::setresuid(as.uid, as.uid, as.uid) == 0;
}

// The finished child's status as ProcessResult tells it.
void setOutcome(ProcessResult& out, Child& child) {
    // A killed child that still exited with 0 counts as signalled, while one that exited with 3 is
    // reported as "exit status 3". Only an exit with 0 without a kill leaves the error unset.
    auto status = child.wait();
    if (!status)
        out.error = status.error();
    else if (child.killed() && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) {
        out.error = Error("signal: killed"); // it finished just as the limit struck
        out.signalled = true;
    } else if (!(WIFEXITED(*status) && WEXITSTATUS(*status) == 0)) {
        out.error = Error(waitStatusText(*status));
        out.signalled = WIFSIGNALED(*status);
    }
}

} // namespace

bool isExecutableFile(const std::string& path) {
    struct stat st {};
    // stat follows symbolic links. The regular-file test is needed because X_OK also holds for
    // directories that may be searched.
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
}

Result<std::string> findProgram(const std::string& name) {
    // Returned unchecked; a path that does not exist shows up as the spawn's error.
    if (name.find('/') != std::string::npos)
        return name;
    const char* path = ::getenv("PATH");
    std::string_view dirs = path ? path : "";
    // `name` does not change in the loop, which ends at the last entry. A PATH of
    // "/usr/bin::bin:/bin" tries only /usr/bin and /bin.
    while (!name.empty()) { // an empty name is never found
        size_t colon = dirs.find(':');
        std::string_view dir = dirs.substr(0, colon);
        if (!dir.empty() && dir.front() == '/') {
            std::string candidate = joinPath(dir, name);
            if (isExecutableFile(candidate))
                return candidate;
        }
        if (colon == std::string_view::npos)
            break;
        dirs.remove_prefix(colon + 1);
    }
    return failf("exec: \"{}\": executable file not found in $PATH", name);
}

ProcessResult runForked(ForkedBody body, const void* context, const std::optional<RunAs>& as,
                        const ProcessOptions& options) {
    ProcessResult out;
    int fds[2] = {-1, -1};
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        out.error = errnoError(errno, "pipe");
        return out;
    }
    UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
    const pid_t pid = ::fork();
    if (pid < 0) {
        out.error = errnoError(errno, "fork");
        return out;
    }
    // The child leaves through _exit so that it neither runs the parent's exit handlers nor
    // flushes copies of its buffered output. Only the low 8 bits of the body's result survive: 256
    // would read as 0.
    if (pid == 0) {
        ::close(readEnd.get());
        if (as && !dropTo(*as))
            ::_exit(126);
        ::_exit(body(writeEnd.get(), context));
    }
    writeEnd.reset();
    ProcessOptions own = options;
    own.ownProcessGroup = false; // the child never leaves the caller's group
    Child child(pid, own);
    child.collect(readEnd.get(), out, own);
    setOutcome(out, child);
    return out;
}

ProcessResult runProcess(const std::string& name, const std::vector<std::string>& args,
                         const ProcessOptions& options) {
    ProcessResult out;
    auto path = findProgram(name);
    if (!path) {
        out.error = path.error();
        return out;
    }
    const bool captured = options.capture != Capture::none && options.capture != Capture::inherit;
    int fds[2] = {-1, -1};
    if (captured && ::pipe2(fds, O_CLOEXEC) != 0) {
        out.error = errnoError(errno, "pipe");
        return out;
    }
    // Without capture both ends hold -1, which makes them empty; the reading below is then skipped
    // and wait alone enforces the limit.
    UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
    UniqueFd inputEnd;
    if (options.input) {
        auto made = inputPipe(*options.input);
        if (!made) {
            out.error = made.error();
            return out;
        }
        inputEnd = std::move(*made);
    }
    auto pid = spawn(*path, name, args, options, writeEnd.get(), inputEnd ? inputEnd.get() : -1);
    // Closed even when the spawn failed; on success the child has its own copies.
    writeEnd.reset();
    inputEnd.reset();
    if (!pid) {
        out.error = pid.error();
        return out;
    }

    Child child(*pid, options);
    // Reading comes before waiting: a program that fills the pipe blocks until someone reads and
    // would not exit.
    if (readEnd)
        child.collect(readEnd.get(), out, options);
    setOutcome(out, child);
    return out;
}

} // namespace zorna

#include "agent/runner.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "core/file.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "paths/paths.hpp"

extern char** environ;

namespace zorna::agent {
namespace {

using Clock = std::chrono::steady_clock;

std::string commandText(const std::string& name, const std::vector<std::string>& args) {
    std::string text = name;
    for (const std::string& arg : args) {
        text += ' ';
        text += arg;
    }
    return text;
}

std::string_view envName(std::string_view entry) {
    return entry.substr(0, entry.find('='));
}

// The agent's environment with every name that `extra` sets left out, then `extra`.
std::vector<std::string> childEnvironment(const std::vector<std::string>& extra) {
    std::vector<std::string> out;
    for (char** e = environ; e && *e; ++e) {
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
    out.insert(out.end(), extra.begin(), extra.end());
    return out;
}

bool isExecutableFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
}

// The program's path: `name` itself when it holds a slash, else the first executable file of
// that name in the agent's PATH. Empty and relative PATH entries are skipped, so a root process
// never runs something from whatever its working directory happens to be.
Result<std::string> lookPath(const std::string& name) {
    if (name.find('/') != std::string::npos)
        return name;
    const char* path = ::getenv("PATH");
    std::string_view dirs = path ? path : "";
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

std::string waitStatusText(int status) {
    if (WIFEXITED(status))
        return fmt::format("exit status {}", WEXITSTATUS(status));
    if (WIFSIGNALED(status)) {
        // strsignal's text for an unknown signal lives in a buffer that other threads share.
        const char* known = ::sigdescr_np(WTERMSIG(status));
        std::string name = known ? known : fmt::format("Unknown signal {}", WTERMSIG(status));
        if (!name.empty())
            name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
        std::string text = "signal: " + name;
        if (WCOREDUMP(status))
            text += " (core dumped)";
        return text;
    }
    return fmt::format("wait status {}", status);
}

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

struct Outcome {
    std::string output;         // raw, untrimmed
    std::optional<Error> error; // the bare description of the failure
};

// Starts the program, copies its output as it arrives and waits for it. The child gets its own
// process group so that the limit's SIGKILL also reaches whatever it started and the pipe closes.
Outcome execute(const std::string& name, const std::vector<std::string>& args,
                const std::vector<std::string>& extraEnv, Capture capture,
                std::optional<std::chrono::seconds> limit, ProgressWriter* progress) {
    Outcome out;
    auto path = lookPath(name);
    if (!path) {
        out.error = path.error();
        return out;
    }

    int fds[2] = {-1, -1};
    if (capture != Capture::none && ::pipe2(fds, O_CLOEXEC) != 0) {
        out.error = errnoError(errno, "pipe");
        return out;
    }
    UniqueFd readEnd(fds[0]), writeEnd(fds[1]);

    SpawnActions sa;
    posix_spawn_file_actions_addopen(&sa.actions, 0, "/dev/null", O_RDONLY, 0);
    if (capture == Capture::none) {
        posix_spawn_file_actions_addopen(&sa.actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_adddup2(&sa.actions, 1, 2);
    } else {
        posix_spawn_file_actions_adddup2(&sa.actions, writeEnd.get(), 1);
        if (capture == Capture::both)
            posix_spawn_file_actions_adddup2(&sa.actions, writeEnd.get(), 2);
        else
            posix_spawn_file_actions_addopen(&sa.actions, 2, "/dev/null", O_WRONLY, 0);
    }
    // Descriptors other threads opened without close-on-exec must not leak into the program.
    posix_spawn_file_actions_addclosefrom_np(&sa.actions, 3);

    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&sa.attr, &none);
    posix_spawnattr_setsigdefault(&sa.attr, &all);
    posix_spawnattr_setpgroup(&sa.attr, 0);
    posix_spawnattr_setflags(&sa.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF |
                                           POSIX_SPAWN_SETPGROUP);

    std::vector<std::string> env = childEnvironment(extraEnv);
    std::vector<char*> argv, envp;
    argv.push_back(const_cast<char*>(name.c_str()));
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (std::string& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = -1;
    int err = ::posix_spawn(&pid, path->c_str(), &sa.actions, &sa.attr, argv.data(), envp.data());
    writeEnd.reset();
    if (err != 0) {
        out.error = errnoError(err, "fork/exec " + *path);
        return out;
    }

    const bool limited = limit.has_value();
    const auto deadline = limited ? Clock::now() + *limit : Clock::time_point::max();
    bool killed = false;
    auto killGroup = [&] {
        ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
        killed = true;
    };
    auto msLeft = [&]() -> int {
        if (!limited)
            return -1;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        return left.count() <= 0 ? 0 : static_cast<int>(std::min<int64_t>(left.count(), 60'000));
    };

    if (readEnd) {
        char buf[32768];
        auto graceEnd = Clock::time_point::max();
        for (;;) {
            // Checked on every turn: a program that never stops writing never lets poll time out.
            if (!killed && limited && Clock::now() >= deadline) {
                killGroup();
                graceEnd = Clock::now() + std::chrono::seconds(1);
            }
            if (killed && Clock::now() >= graceEnd)
                break; // something outside the group still holds the pipe; stop waiting for it
            pollfd p{readEnd.get(), POLLIN, 0};
            int n = ::poll(&p, 1, killed ? 100 : msLeft());
            if (n < 0 && errno != EINTR)
                break;
            if (n <= 0)
                continue;
            ssize_t got = ::read(readEnd.get(), buf, sizeof buf);
            if (got < 0 && (errno == EINTR || errno == EAGAIN))
                continue;
            if (got <= 0)
                break;
            std::string_view piece(buf, static_cast<size_t>(got));
            out.output.append(piece);
            if (progress)
                progress->write(piece);
        }
    }

    int status = 0;
    for (;;) {
        pid_t r = ::waitpid(pid, &status, killed ? 0 : WNOHANG);
        if (r == pid)
            break;
        if (r < 0 && errno != EINTR) {
            out.error = errnoError(errno, "wait");
            return out;
        }
        if (r == 0) {
            if (limited && Clock::now() >= deadline)
                killGroup();
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    if (killed && WIFEXITED(status) && WEXITSTATUS(status) == 0)
        out.error = Error("signal: killed"); // it finished just as the limit struck
    else if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0))
        out.error = Error(waitStatusText(status));
    return out;
}

} // namespace

RunResult run(const RunOptions& options, const std::string& name,
              const std::vector<std::string>& args) {
    const std::string text = commandText(name, args);
    if (options.progress)
        options.progress->write("$ " + text + "\n");
    if (paths::dryRun()) {
        logf("[test] {}", text);
        return {};
    }
    Outcome outcome =
        execute(name, args, options.env, Capture::both, options.limit, options.progress);
    RunResult result;
    result.output = std::string(trimSpace(outcome.output));
    if (outcome.error) {
        if (result.output.empty())
            result.output = outcome.error->message();
        result.error = Error(fmt::format("{}: {}", name, lastLines(result.output, 6)));
    }
    return result;
}

RunResult runDirect(const DirectOptions& options, const std::string& name,
                    const std::vector<std::string>& args) {
    Outcome outcome = execute(name, args, {}, options.capture, options.limit, nullptr);
    return RunResult{std::move(outcome.output), std::move(outcome.error)};
}

std::string lastLines(std::string_view text, size_t n) {
    std::vector<std::string_view> pieces;
    for (;;) {
        size_t lf = text.find('\n');
        pieces.push_back(text.substr(0, lf));
        if (lf == std::string_view::npos)
            break;
        text.remove_prefix(lf + 1);
    }
    size_t first = pieces.size() > n ? pieces.size() - n : 0;
    std::string out;
    for (size_t i = first; i < pieces.size(); ++i) {
        if (i > first)
            out += " | ";
        out += pieces[i];
    }
    return out;
}

Result<> writeFile(const std::string& path, std::string_view content, mode_t mode) {
    if (paths::dryRun()) {
        logf("[test] schreibe {} ({} Bytes)", path, content.size());
        return {};
    }
    TRY(makeDirs(dirName(path), 0755));
    AtomicWriteOptions options;
    options.mode = mode;
    options.tempSuffix = ".tmp-" + std::string(build::slug);
    return writeFileAtomic(path, content, options);
}

void removeFile(const std::string& path) {
    if (paths::dryRun()) {
        logf("[test] lösche {}", path);
        return;
    }
    ::unlink(path.c_str());
}

} // namespace zorna::agent

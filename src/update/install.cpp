#include "update/install.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "core/file.hpp"
#include "update/package.hpp"

extern char** environ;

namespace zorna::update {
namespace {

// ---- running the few programs the installer needs ----

enum class Output { inherit, discard, collect };

// Starts `program` (looked up in PATH when it has no slash) with `args` and waits for it.
// The error reads like the exit status: "exit status 1", "signal: killed", or why it could not
// start.
Result<> runProgram(const std::string& program, const std::vector<std::string>& args,
                    const std::vector<std::string>& extraEnv, Output output,
                    std::string* collected = nullptr) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string_view entry(*e);
        bool replaced = false;
        for (const std::string& extra : extraEnv)
            if (entry.substr(0, entry.find('=') + 1) == extra.substr(0, extra.find('=') + 1))
                replaced = true;
        if (!replaced)
            env.emplace_back(entry);
    }
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());

    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    envp.reserve(env.size() + 1);
    for (std::string& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    int pipeFds[2] = {-1, -1};
    if (output == Output::collect && ::pipe2(pipeFds, O_CLOEXEC) != 0)
        return std::unexpected(errnoError(errno, "pipe"));
    UniqueFd readEnd(pipeFds[0]), writeEnd(pipeFds[1]);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (output == Output::discard) {
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
    } else if (output == Output::collect) {
        posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), 1);
        posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), 2);
    }
    pid_t pid = 0;
    const int spawned =
        program.find('/') == std::string::npos
            ? posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data())
            : posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return std::unexpected(errnoError(spawned, "fork/exec " + program));

    if (output == Output::collect) {
        writeEnd.reset();
        char buf[4096];
        for (;;) {
            ssize_t n = ::read(readEnd.get(), buf, sizeof buf);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            collected->append(buf, static_cast<size_t>(n));
        }
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            return std::unexpected(errnoError(errno, "wait " + program));
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return {};
    if (WIFEXITED(status))
        return failf("exit status {}", WEXITSTATUS(status));
    std::string name = sigdescr_np(WTERMSIG(status)) ? sigdescr_np(WTERMSIG(status)) : "unknown";
    for (char& c : name)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return failf("signal: {}", name);
}

// ---- the steps ----

Result<> writeAll(int fd, std::string_view data, const std::string& path) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return std::unexpected(errnoError(errno, "write " + path));
        data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

std::string localTime(const char* format) {
    time_t now = ::time(nullptr);
    struct tm tm {};
    (void)localtime_r(&now, &tm);
    char buf[64];
    size_t n = std::strftime(buf, sizeof buf, format, &tm);
    return std::string(buf, n);
}

bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// The staging directory: created private to root, removed with everything in it at the end.
class Staging {
public:
    static Result<Staging> create() {
        const char* tmp = std::getenv("TMPDIR");
        std::string base = tmp && *tmp ? tmp : "/tmp";
        std::string pattern = joinPath(base, std::string(build::slug) + "-update-XXXXXX");
        if (!::mkdtemp(pattern.data()))
            return std::unexpected(errnoError(errno, "mkdtemp " + pattern));
        Staging s;
        s.path_ = pattern;
        return s;
    }
    Staging() = default;
    Staging(Staging&& other) noexcept : path_(std::exchange(other.path_, {})) {}
    Staging& operator=(Staging&&) = delete;
    ~Staging() {
        if (!path_.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(path_, ignored);
        }
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// Copies the package into the staging directory as a file without a name: nobody but this
// process can reach it, and no payload path can land on it.
Result<UniqueFd> copyPackage(const std::string& source, const std::string& staging) {
    // O_NONBLOCK keeps a FIFO planted in place of the package from blocking the open.
    UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    struct stat st {};
    if (!in || ::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return fail(std::string(errNotZip));
    const std::string name = joinPath(staging, "package.zip");
    UniqueFd out(::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!out)
        return std::unexpected(errnoError(errno, "open " + name));
    ::unlink(name.c_str());
    // Only the size seen at the open is copied, so a file that keeps growing cannot fill the disk.
    uint64_t left = static_cast<uint64_t>(st.st_size);
    char buf[64 * 1024];
    while (left > 0) {
        ssize_t n = ::read(in.get(), buf, std::min<uint64_t>(sizeof buf, left));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return std::unexpected(errnoError(errno, "read " + source));
        if (n == 0)
            break;
        TRY(writeAll(out.get(), std::string_view(buf, static_cast<size_t>(n)), name));
        left -= static_cast<uint64_t>(n);
    }
    return out;
}

// Held while an installation runs; a second one fails at once instead of waiting.
Result<UniqueFd> lockInstallation() {
    const std::string run = paths::runDir();
    (void)makeDirs(run, 0755);
    const std::string path = joinPath(run, "update.lock");
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd)
        return std::unexpected(errnoError(errno, "open " + path));
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK)
            return fail(std::string(errBusy));
        return std::unexpected(errnoError(errno, "flock " + path));
    }
    return fd;
}

Result<> writeStaged(Archive& archive, const std::string& staging, const File& file) {
    const std::string target = TRY(stagedPath(staging, file.path));
    (void)makeDirs(dirName(target), 0755);
    UniqueFd out(
        ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0755));
    if (!out)
        return std::unexpected(errnoError(errno, "open " + target));
    TRY(readEntry(archive, std::string(payloadPrefix) + file.path,
                  [&](std::string_view piece) { return writeAll(out.get(), piece, target); }));
    if (::close(out.release()) != 0)
        return std::unexpected(errnoError(errno, "close " + target));
    return {};
}

struct Installation {
    std::string program;   // the installed program file
    std::string stateFile; // store.json
    std::string backup;    // the backup directory
};

Error rollback(const Installation& inst, const Error& cause) {
    logProgress("FEHLER: {} – stelle alte Version wieder her …", cause.message());
    // A new panel that is still running would write its store over the restored one: it stops
    // first, and the restart below starts the old one.
    std::string output;
    if (auto r = runProgram("systemctl", {"stop", std::string(build::slug)}, {}, Output::collect,
                            &output);
        !r)
        logProgress("Anhalten des Panels fehlgeschlagen: {}: {}", r.error().message(), output);
    (void)copyFile(joinPath(inst.backup, build::slug), inst.program, 0755);
    const std::string savedState = joinPath(inst.backup, "store.json");
    if (exists(savedState)) {
        (void)copyFile(savedState, inst.stateFile, 0600);
        const std::string owner = std::string(build::slug) + ":" + std::string(build::slug);
        // -h: should the data directory's owner swap in a symbolic link, its target stays.
        (void)runProgram("chown", {"-h", owner, inst.stateFile}, {}, Output::discard);
    }
    if (auto r = restart(); !r)
        logProgress("Neustart nach Rollback fehlgeschlagen: {}", r.error().message());
    return wrap("Update abgebrochen, alte Version wiederhergestellt: {}", cause);
}

} // namespace

void progressLine(std::string_view message) {
    std::string line = localTime("%Y-%m-%d %H:%M:%S") + "  " + std::string(message) + "\n";
    // Written straight to the descriptor: the post-update script shares it.
    (void)std::fflush(stdout);
    for (std::string_view rest = line; !rest.empty();) {
        ssize_t n = ::write(STDOUT_FILENO, rest.data(), rest.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        rest.remove_prefix(static_cast<size_t>(n));
    }
}

std::string backupName(int64_t installed) {
    return fmt::format("stand-{}-{}", installed, localTime("%Y%m%d-%H%M%S"));
}

Result<std::string> stagedPath(const std::string& staging, std::string_view path) {
    std::string target = joinPath(staging, path);
    if (!target.starts_with(staging + "/"))
        return fail(std::string(errBadPath));
    return target;
}

Result<> copyFile(const std::string& source, const std::string& destination, mode_t mode) {
    UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!in)
        return std::unexpected(errnoError(errno, "open " + source));
    const std::string temp = destination + ".new";
    UniqueFd out(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode));
    if (!out)
        return std::unexpected(errnoError(errno, "open " + temp));
    char buf[64 * 1024];
    for (;;) {
        ssize_t n = ::read(in.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return std::unexpected(errnoError(errno, "read " + source));
        if (n == 0)
            break;
        TRY(writeAll(out.get(), std::string_view(buf, static_cast<size_t>(n)), temp));
    }
    if (::fsync(out.get()) != 0)
        return std::unexpected(errnoError(errno, "sync " + temp));
    if (::close(out.release()) != 0)
        return std::unexpected(errnoError(errno, "close " + temp));
    if (::rename(temp.c_str(), destination.c_str()) != 0)
        return std::unexpected(errnoError(errno, "rename " + temp + " " + destination));
    return {};
}

Result<> restart() {
    const std::string slug(build::slug);
    std::string output;
    auto r =
        runProgram("systemctl", {"restart", slug + "-agent", slug}, {}, Output::collect, &output);
    if (!r)
        return failf("{}: {}", r.error().message(), output);
    return {};
}

Result<> install(const std::string& path) {
    return install(path, InstallOptions{});
}

Result<> install(const std::string& path, const InstallOptions& options) {
    if (::geteuid() != 0)
        return fail(std::string(errNotRoot));
    UniqueFd lock = TRY(lockInstallation());
    logProgress("Prüfe {} …", baseName(path));

    Staging staging = TRY(Staging::create());
    UniqueFd package = TRY(copyPackage(path, staging.path()));
    Manifest manifest;
    {
        auto archive = Archive::adopt(::dup(package.get()));
        if (!archive)
            return fail(std::string(errNotZip));
        manifest = TRY(inspect(*archive, options.updateKey));
    }
    TRY(checkManifest(manifest));
    if (options.checked)
        options.checked();
    logProgress("Paket ok: {} {} (Stand {}, Typ {})", build::displayName, manifest.version,
                manifest.level, manifest.type);

    Archive archive = TRY(Archive::adopt(::dup(package.get())));
    for (const File& file : manifest.files)
        TRY(writeStaged(archive, staging.path(), file));
    const std::string programName = std::string(build::slug) + "-amd64";
    const std::string staged = joinPath(staging.path(), "bin/" + programName);
    if (!exists(staged))
        return failf("Paket enthält kein Programm für {}", "amd64");

    const int64_t installed = installedLevel();
    Installation inst{
        .program = joinPath(paths::optDir(), "bin/" + std::string(build::slug)),
        .stateFile = joinPath(paths::dataDir(), "store.json"),
        .backup = joinPath(paths::optDir(), "backup/" + backupName(installed)),
    };
    TRY(makeDirs(inst.backup, 0700));
    if (auto r = copyFile(inst.program, joinPath(inst.backup, build::slug), 0755); !r)
        return std::unexpected(wrap("Backup fehlgeschlagen: {}", r.error()));
    if (exists(inst.stateFile))
        if (auto r = copyFile(inst.stateFile, joinPath(inst.backup, "store.json"), 0600); !r)
            return std::unexpected(wrap("Backup fehlgeschlagen: {}", r.error()));
    logProgress("Backup angelegt: {}", inst.backup);

    // From here on the installed program may have changed: every failure restores the backup.
    if (auto r = copyFile(staged, inst.program, 0755); !r)
        return std::unexpected(rollback(inst, r.error()));
    const std::string script = joinPath(staging.path(), "hooks/post-update.sh");
    if (exists(script)) {
        logProgress("Führe post-update.sh aus …");
        auto r = runProgram("/bin/bash", {script},
                            {
                                "PANEL_SLUG=" + std::string(build::slug),
                                fmt::format("PANEL_OLD_LEVEL={}", installed),
                                fmt::format("PANEL_NEW_LEVEL={}", manifest.level),
                                "PANEL_NEW_VERSION=" + manifest.version,
                            },
                            Output::inherit);
        if (!r)
            return std::unexpected(rollback(inst, wrap("post-update.sh: {}", r.error())));
    }
    logProgress("Starte Dienste neu …");
    if (auto r = restart(); !r)
        return std::unexpected(rollback(inst, r.error()));
    if (!healthy(options.health))
        return std::unexpected(rollback(inst, Error(std::string(errNoAnswer))));
    logProgress("Fertig: {} {} (Stand {}) läuft.", build::displayName, manifest.version,
                manifest.level);
    return {};
}

} // namespace zorna::update

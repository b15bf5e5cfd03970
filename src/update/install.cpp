/*
 * Carries an installation from the lock to the health check, and back again when it goes wrong.
 * `install` copies the package into a nameless file and gives duplicates of that descriptor first
 * to the check, then to the extraction. The backup is complete before the installed program is
 * replaced; from that replacement on, failures leave through `rollback`, which reads the paths
 * fixed in `Installation`. The lock, the staging directory and the package descriptor belong to
 * local objects, so returning at any step lets go of them.
 */
#include "update/install.hpp"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "core/file.hpp"
#include "core/local_time.hpp"
#include "core/process.hpp"
#include "update/package.hpp"

namespace zorna::update {
namespace {

// The installer's programs stay in its process group: run from a terminal, Ctrl-C stops them
// together with the installer.
ProcessResult runProgram(const std::string& program, const std::vector<std::string>& args,
                         Capture capture, std::vector<std::string> env = {}) {
    ProcessOptions options;
    options.capture = capture;
    options.env = std::move(env);
    options.ownProcessGroup = false;
    return runProcess(program, args, options);
}

// The staging directory: created private to root, removed with everything in it at the end.
class Staging {
public:
    static Result<Staging> create() {
        const char* tmp = std::getenv("TMPDIR");
        std::string base = tmp && *tmp ? tmp : "/tmp";
        std::string pattern = joinPath(base, std::string(build::slug) + "-update-XXXXXX");
        // mkdtemp writes the generated characters into this buffer, so `pattern` holds the real
        // name only after the call; the directory gets mode 0700.
        if (!::mkdtemp(pattern.data()))
            return std::unexpected(errnoError(errno, "mkdtemp " + pattern));
        Staging s;
        s.path_ = pattern;
        return s;
    }
    Staging() = default;
    // Emptying the source leaves a single owner; otherwise the moved-from object's destructor
    // could delete the directory while it is still in use.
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
    // The file type is asked of the open descriptor rather than the path, so the answer holds for
    // the very file that is copied. A missing file and a directory end in the same refusal.
    if (!in || ::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return fail(std::string(errNotZip));
    const std::string name = joinPath(staging, "package.zip");
    UniqueFd out(::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!out)
        return std::unexpected(errnoError(errno, "open " + name));
    ::unlink(name.c_str());
    // Only the size seen at the open is copied, so a file that keeps growing cannot fill the disk.
    TRY(copyData(in.get(), source, out.get(), name, static_cast<uint64_t>(st.st_size)));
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
    // The lock hangs on the open descriptor, not on the file's existence: it ends when the
    // descriptor closes, even if the process is killed, and a leftover update.lock blocks nobody.
    // O_CLOEXEC keeps started programs from holding it on.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK)
            return fail(std::string(errBusy));
        return std::unexpected(errnoError(errno, "flock " + path));
    }
    return fd;
}

// Path "bin/x" is read from the entry "payload/bin/x" and lands at bin/x below `staging`. The path
// is checked before any directory is made, and a failed makeDirs surfaces as the error of the
// open.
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

// Fixed once before the first change: the backup name contains the time, so working it out again
// during a rollback could point to another directory.
struct Installation {
    std::string program;   // the installed program file
    std::string stateFile; // store.json
    std::string backup;    // the backup directory
};

// Restores in the order stop, program, store, restart. No step returns early, so the restart is
// attempted even when the stop failed, and the result wraps `cause`, the failure that led here.
Error rollback(const Installation& inst, const Error& cause) {
    logProgress("FEHLER: {} – stelle alte Version wieder her …", cause.message());
    // A new panel that is still running would write its store over the restored one: it stops
    // first, and the restart below starts the old one.
    if (ProcessResult r =
            runProgram("systemctl", {"stop", std::string(build::slug)}, Capture::both);
        r.error)
        logProgress("Anhalten des Panels fehlgeschlagen: {}: {}", r.error->message(), r.output);
    (void)copyFile(joinPath(inst.backup, build::slug), inst.program, 0755);
    const std::string savedState = joinPath(inst.backup, "store.json");
    if (pathExists(savedState)) {
        (void)copyFile(savedState, inst.stateFile, 0600);
        // copyFile put a new file created by root in place; with mode 0600 the panel's user could
        // not open it without this change of owner.
        const std::string owner = std::string(build::slug) + ":" + std::string(build::slug);
        // -h: should the data directory's owner swap in a symbolic link, its target stays.
        (void)runProgram("chown", {"-h", owner, inst.stateFile}, Capture::none);
    }
    if (auto r = restart(); !r)
        logProgress("Neustart nach Rollback fehlgeschlagen: {}", r.error().message());
    return wrap("Update abgebrochen, alte Version wiederhergestellt: {}", cause);
}

} // namespace

void progressLine(std::string_view message) {
    std::string line = formatLocalNow("%Y-%m-%d %H:%M:%S") + "  " + std::string(message) + "\n";
    // Written straight to the descriptor: the post-update script shares it.
    (void)std::fflush(stdout);
    (void)writeAll(STDOUT_FILENO, line, "stdout");
}

std::string backupName(int64_t installed) {
    return fmt::format("stand-{}-{}", installed, formatLocalNow("%Y%m%d-%H%M%S"));
}

Result<std::string> stagedPath(const std::string& staging, std::string_view path) {
    std::string target = joinPath(staging, path);
    // The trailing slash matters: with staging "/tmp/s", the path "../s2/x" gives "/tmp/s2/x",
    // which begins with "/tmp/s" but lies outside, and "." gives "/tmp/s" itself. Both are
    // refused.
    if (!target.starts_with(staging + "/"))
        return fail(std::string(errBadPath));
    return target;
}

Result<> copyFile(const std::string& source, const std::string& destination, mode_t mode) {
    UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!in)
        return std::unexpected(errnoError(errno, "open " + source));
    // The temporary file sits beside the destination because rename works only within one file
    // system.
    const std::string temp = destination + ".new";
    UniqueFd out(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode));
    if (!out)
        return std::unexpected(errnoError(errno, "open " + temp));
    TRY(copyData(in.get(), source, out.get(), temp));
    // The data must be on disk before the rename; otherwise a crash could leave the final name
    // pointing at an incomplete file.
    if (::fsync(out.get()) != 0)
        return std::unexpected(errnoError(errno, "sync " + temp));
    if (::close(out.release()) != 0)
        return std::unexpected(errnoError(errno, "close " + temp));
    // Until here the destination is untouched. The rename swaps the directory entry, so a program
    // still running from the old file keeps that file.
    if (::rename(temp.c_str(), destination.c_str()) != 0)
        return std::unexpected(errnoError(errno, "rename " + temp + " " + destination));
    return {};
}

Result<> restart() {
    const std::string slug(build::slug);
    // Restart also starts a stopped unit, which `rollback` relies on after its stop.
    ProcessResult r = runProgram("systemctl", {"restart", slug + "-agent", slug}, Capture::both);
    if (r.error)
        return failf("{}: {}", r.error->message(), r.output);
    return {};
}

Result<> install(const std::string& path) {
    return install(path, InstallOptions{});
}

Result<> install(const std::string& path, const InstallOptions& options) {
    if (::geteuid() != 0)
        return fail(std::string(errNotRoot));
    // Declared first and therefore destroyed last: the staging directory is cleared away before
    // another installation can take the lock.
    UniqueFd lock = TRY(lockInstallation());
    logProgress("Prüfe {} …", baseName(path));

    Staging staging = TRY(Staging::create());
    UniqueFd package = TRY(copyPackage(path, staging.path()));
    Manifest manifest;
    {
        // The archive owns and closes the descriptor it gets, so it receives a duplicate and
        // `package` stays open for the extraction. Duplicates share one file position; the block
        // ends this archive before the second one opens.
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
    // Nothing installed has been touched yet, so a package without this program is refused without
    // a rollback.
    if (!pathExists(staged))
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
    // Without a store there is nothing to save, and the absent backup file later tells `rollback`
    // to leave the store path alone.
    if (pathExists(inst.stateFile))
        if (auto r = copyFile(inst.stateFile, joinPath(inst.backup, "store.json"), 0600); !r)
            return std::unexpected(wrap("Backup fehlgeschlagen: {}", r.error()));
    logProgress("Backup angelegt: {}", inst.backup);

    // From here on the installed program may have changed: every failure restores the backup.
    if (auto r = copyFile(staged, inst.program, 0755); !r)
        return std::unexpected(rollback(inst, r.error()));
    const std::string script = joinPath(staging.path(), "hooks/post-update.sh");
    if (pathExists(script)) {
        logProgress("Führe post-update.sh aus …");
        // The script runs after the program file was swapped and before the services are restarted
        // below. Going from level 41 to 42, it sees PANEL_OLD_LEVEL=41 and PANEL_NEW_LEVEL=42.
        ProcessResult r = runProgram("/bin/bash", {script}, Capture::inherit,
                                     {
                                         "PANEL_SLUG=" + std::string(build::slug),
                                         fmt::format("PANEL_OLD_LEVEL={}", installed),
                                         fmt::format("PANEL_NEW_LEVEL={}", manifest.level),
                                         "PANEL_NEW_VERSION=" + manifest.version,
                                     });
        if (r.error)
            return std::unexpected(rollback(inst, wrap("post-update.sh: {}", *r.error)));
    }
    logProgress("Starte Dienste neu …");
    if (auto r = restart(); !r)
        return std::unexpected(rollback(inst, r.error()));
    // A successful systemctl call does not prove that the panel serves requests, so a missing 200
    // still leads to a rollback.
    if (!healthy(options.health))
        return std::unexpected(rollback(inst, Error(std::string(errNoAnswer))));
    logProgress("Fertig: {} {} (Stand {}) läuft.", build::displayName, manifest.version,
                manifest.level);
    return {};
}

} // namespace zorna::update

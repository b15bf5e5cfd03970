#include "agent/backup_restic.hpp"

#include <atomic>
#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

#include "core/file.hpp"
#include "core/log.hpp"
#include "core/process.hpp"
#include "paths/paths.hpp"
#include "proto/backup.hpp"

namespace zorna::agent {
namespace {

std::atomic<bool> slotTaken{false};

// Long enough for a first backup of a large site over a slow line; a hung restic ends sometime.
constexpr std::chrono::hours resticLimit{24};

bool isJsonLine(std::string_view line) {
    return line.starts_with('{') || line.starts_with('[');
}

// restic follows some errors with Go's stack trace: a function's name alone on its line, then
// its file indented by a tab. Neither says anything to the administrator.
bool isTraceLine(std::string_view line) {
    return line.starts_with('\t') || line.find(' ') == std::string_view::npos;
}

// Splits the output into lines as it arrives.
class LineSplitter {
public:
    explicit LineSplitter(std::function<void(std::string_view)> onLine)
        : onLine_(std::move(onLine)) {}
    void feed(std::string_view piece) {
        buffer_ += piece;
        size_t start = 0;
        for (size_t lf; (lf = buffer_.find('\n', start)) != std::string::npos; start = lf + 1)
            onLine_(std::string_view(buffer_).substr(start, lf - start));
        buffer_.erase(0, start);
    }
    void finish() {
        if (!buffer_.empty())
            onLine_(buffer_);
        buffer_.clear();
    }

private:
    std::function<void(std::string_view)> onLine_;
    std::string buffer_;
};

} // namespace

Result<BackupSetup> requireBackupSetUp() {
    BackupSetup setup{backupConfigDir(), {}};
    std::optional<BackupConfig> config = TRY(readBackupConfig(setup.dir));
    if (!config)
        return fail(ErrorKind::conflict, std::string(proto::errBackupNotSetUp));
    setup.config = std::move(*config);
    return setup;
}

Result<std::shared_ptr<BackupSlot>> BackupSlot::take() {
    if (slotTaken.exchange(true))
        return fail(ErrorKind::conflict, std::string(proto::errBackupBusy));
    return std::shared_ptr<BackupSlot>(new BackupSlot());
}

BackupSlot::~BackupSlot() {
    slotTaken = false;
}

Result<std::string> runRestic(const BackupSetup& setup, const std::vector<std::string>& args,
                              ProgressWriter* log,
                              const std::function<void(std::string_view line)>& onLine) {
    ResticCall call = resticCall(setup.dir, setup.config, args);
    std::string shown = "restic";
    for (const std::string& arg : args)
        shown += " " + arg;
    if (paths::dryRun()) {
        logf("[test] {}", shown);
        return std::string();
    }
    if (log)
        log->write("$ " + shown + "\n");
    std::string messages;
    LineSplitter lines([&](std::string_view line) {
        if (onLine)
            onLine(line);
        if (isJsonLine(line) || isTraceLine(line))
            return;
        messages.append(line).push_back('\n');
        if (log)
            log->write(std::string(line) + "\n");
    });
    ProcessOptions options;
    options.env = call.env;
    options.inheritEnv = false;
    options.limit = resticLimit;
    options.onOutput = [&](std::string_view piece) { lines.feed(piece); };
    const std::string program = call.argv.front();
    const std::vector<std::string> rest(call.argv.begin() + 1, call.argv.end());
    ProcessResult r = runProcess(program, rest, options);
    lines.finish();
    if (r.error) {
        const std::string tail = lastLines(messages, 3);
        if (tail.empty())
            return std::unexpected(wrap("restic: {}", *r.error));
        return std::unexpected(Error(fmt::format("restic: {} ({})", tail, r.error->message())));
    }
    return std::move(r.output);
}

Result<std::vector<ResticSnapshot>> listSnapshots(const BackupSetup& setup,
                                                  const std::string& tag) {
    std::vector<std::string> args = {"snapshots", "--json"};
    if (!tag.empty()) {
        args.emplace_back("--tag");
        args.push_back(tag);
    }
    const std::string output = TRY(runRestic(setup, args, nullptr));
    if (paths::dryRun())
        return std::vector<ResticSnapshot>{};
    // restic's messages on standard error may come before the list, never inside it.
    const size_t start = output.find('[');
    if (start == std::string::npos)
        return fail("restic snapshots: keine Liste erhalten");
    const size_t end = output.find('\n', start);
    return parseResticSnapshots(std::string_view(output).substr(start, end - start));
}

std::string siteTag(const std::string& domain) {
    return "site:" + domain;
}

std::string stagingDbDir(const std::string& domain) {
    return joinPath(joinPath(joinPath(backupCacheDir(), "staging"), domain), "db");
}

Result<> makeRootDir(const std::string& dir) {
    TRY(makeDirs(dir, 0700));
    // Every level from the cache's top down: a dump below a directory others may enter or
    // replace would be theirs to read or redirect.
    const std::string top = cleanPath(backupCacheDir());
    for (std::string path = cleanPath(dir);; path = dirName(path)) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0)
            return std::unexpected(errnoError(errno, "stat " + path));
        if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
            return failf("{} ist kein Verzeichnis von root", path);
        if ((st.st_mode & 07777) != 0700 && ::chmod(path.c_str(), 0700) != 0)
            return std::unexpected(errnoError(errno, "chmod " + path));
        if (path == top || path.size() <= top.size())
            break;
    }
    return {};
}

} // namespace zorna::agent

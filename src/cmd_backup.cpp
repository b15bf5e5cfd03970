// `backup …`: root's side of the backups. It alone chooses the repository and holds its password;
// the agent only ever reads what is written here, and the panel never sees either.
//
//   init [<repository>]          a new repository (default /var/backups/<slug>) with a new password
//   connect <repository>         an existing one, its password read from standard input
//   key                          prints the password again
//   run                          a backup through the agent, its log followed to the end
//   snapshots                    the panel's own snapshots
//   restore-all [<snapshot>]     a whole server: the panel's snapshot, the domains, every site
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "agent/backup_config.hpp"
#include "commands.hpp"
#include "core/crypto.hpp"
#include "core/file.hpp"
#include "core/json.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "paths/paths.hpp"
#include "proto/actions.hpp"
#include "store/store.hpp"

namespace zorna::cmd {
namespace {

namespace fs = std::filesystem;
using agent::BackupConfig;

// Used by init for a new repository's password; connect takes the admin's own, whatever its
// length, as long as it is not empty.
constexpr size_t passwordLength = 32;
// How often a job is asked about while its log is followed.
constexpr auto jobPoll = std::chrono::seconds(1);

// Flushed after every piece: into a pipe or a file stdio would hold the text back, and a job's log
// would not appear as it grows.
void print(std::string_view text) {
    (void)std::fwrite(text.data(), 1, text.size(), stdout);
    (void)std::fflush(stdout);
}

// Reached for a bare `backup`, an unknown subcommand or a wrong number of arguments. backup()
// calls it before it asks for root, so an ordinary user can read the list too.
Outcome printBackupUsage() {
    struct Line {
        std::string_view synopsis, description;
    };
    static constexpr Line lines[] = {
        {"backup init [<repository>]", "Neues Repository anlegen (Passwort wird erzeugt)"},
        {"backup connect <repository>", "Vorhandenes Repository übernehmen (Passwort von stdin)"},
        {"backup key", "Passwort des Repositorys anzeigen"},
        {"backup run", "Jetzt sichern"},
        {"backup snapshots", "Sicherungen des Panels anzeigen"},
        {"backup restore-all [<snapshot>]", "Ganzen Server wiederherstellen"},
    };
    std::string text = versionLine() + "\nBefehle:\n";
    // The synopsis is padded to 34 columns. The longest, `backup restore-all [<snapshot>]`, has 31
    // and leaves three spaces; one longer than 34 would push its description out of line.
    for (const Line& line : lines)
        text += fmt::format("  {} {:<34}{}\n", build::slug, line.synopsis, line.description);
    print(text);
    return Outcome::usageShown;
}

// ---- restic ----

ProcessOptions capturing(Capture capture, std::optional<std::chrono::seconds> limit = {}) {
    ProcessOptions options;
    options.capture = capture;
    options.limit = limit;
    return options;
}

std::string trimmedOutput(const ProcessResult& r) {
    return std::string(trimSpace(r.output));
}

// restic with the configuration in `dir`; its output, or an error holding it.
Result<std::string> restic(const std::string& dir, const BackupConfig& config,
                           std::vector<std::string> args) {
    TRY(makeDirs(joinPath(agent::backupCacheDir(), "restic"), 0700));
    // Taken before args is moved into resticCall; afterwards the vector can no longer be relied on
    // to name the subcommand in the error text.
    const std::string what = args.empty() ? std::string() : args.front();
    agent::ResticCall call = agent::resticCall(dir, config, std::move(args));
    ProcessOptions options;
    options.env = call.env;
    // restic sees just the variables resticCall put into env, so a RESTIC_REPOSITORY or the like
    // left in root's shell cannot point the call elsewhere.
    options.inheritEnv = false;
    // runProcess wants the program and its arguments apart, while argv holds both. argv must have
    // at least one element, or begin() + 1 is already out of range.
    std::vector<std::string> rest(call.argv.begin() + 1, call.argv.end());
    ProcessResult r = runProcess(call.argv[0], rest, options);
    // What restic itself wrote explains more than the process error, so that is preferred; without
    // any output the process error is all there is.
    if (r.error) {
        std::string out = trimmedOutput(r);
        return failf("restic {}: {}", what, out.empty() ? r.error->message() : out);
    }
    return std::move(r.output);
}

// The JSON list of a --json answer; restic's notes on standard error come before it.
Result<json> jsonList(std::string_view output) {
    // The list starts at the first "[" that begins a line. For "note\n[{}]" find gives 4, so the
    // text from 5 on is parsed; an answer starting with "[" is taken from 0. A result of npos must
    // stay as it is: npos + 1 wraps to 0 and would pass the whole text off as a list.
    size_t start = output.find("\n[");
    start = output.starts_with('[') ? 0 : start == std::string_view::npos ? start : start + 1;
    if (start == std::string_view::npos)
        return fail("restic: keine Liste erhalten");
    json list = TRY(parseJson(output.substr(start)));
    if (!list.is_array())
        return fail("restic: keine Liste erhalten");
    return list;
}

// The full id is what restore-all hands to restic; shortId and time are for showing. The time
// stays restic's own text and is parsed just for sorting.
struct Snapshot {
    std::string id, shortId, time;
};

// The snapshots with `tag`, newest first.
Result<std::vector<Snapshot>> snapshotsTagged(const std::string& dir, const BackupConfig& config,
                                              const std::string& tag) {
    std::string out = TRY(restic(dir, config, {"snapshots", "--json", "--tag", tag}));
    json list = TRY(jsonList(out));
    std::vector<Snapshot> snapshots;
    for (const json& s : list) {
        Snapshot snap;
        // One entry without a textual id and time fails the whole call instead of being skipped,
        // so the newest snapshot is not picked from a list with gaps.
        if (!s.is_object() || !s.contains("id") || !s["id"].is_string() || !s.contains("time") ||
            !s["time"].is_string())
            return fail("restic snapshots: unerwarteter Eintrag");
        snap.id = s["id"].get<std::string>();
        // Without a short_id the first eight characters of the id stand in; a shorter id is taken
        // whole.
        snap.shortId = s.value("short_id", snap.id.substr(0, 8));
        snap.time = s["time"].get<std::string>();
        snapshots.push_back(std::move(snap));
    }
    // RFC 3339 texts of one zone sort as their times; restic writes its own zone.
    std::ranges::sort(snapshots, std::greater{},
                      [](const Snapshot& s) { return parseRFC3339(s.time).value_or(Time{}); });
    return snapshots;
}

// "2027-01-03 03:30:12" of restic's time.
std::string shortTime(std::string_view time) {
    // The first 19 characters end at the seconds: "2027-01-03T03:30:12.5+01:00" loses ".5+01:00".
    // The clock time is not converted, it stays in the zone restic wrote. A shorter text is kept
    // as far as it goes, which is why the length is checked before index 10 is touched.
    std::string out(time.substr(0, 19));
    if (out.size() > 10 && out[10] == 'T')
        out[10] = ' ';
    return out;
}

// ---- the configuration directory ----

Result<> requireRoot() {
    if (::geteuid() != 0)
        return failf("`{} backup` muss als root ausgeführt werden", build::slug);
    return {};
}

// readBackupConfig answers an empty optional when nothing is set up and an error when reading
// fails. Here the first becomes an error as well; init calls readBackupConfig directly, because
// for it the empty answer is the good case.
Result<BackupConfig> configured(const std::string& dir) {
    auto config = TRY(agent::readBackupConfig(dir));
    if (!config)
        return fail(std::string(proto::errBackupNotSetUp));
    return std::move(*config);
}

// The directory, root's and 0700, before anything is put into it.
Result<> makePrivateDir(const std::string& dir) {
    // Parents may be readable by others, but the directory itself comes from mkdir with 0700, so
    // there is no moment at which it stands open. One that exists already is fine as far as mkdir
    // goes and is checked below.
    TRY(makeDirs(dirName(dir), 0755));
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return std::unexpected(errnoError(errno, "mkdir " + dir));
    // lstat looks at the name itself: a symbolic link is refused as not being a directory, where
    // chown and chmod would have followed it and changed its target.
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0)
        return std::unexpected(errnoError(errno, "stat " + dir));
    if (!S_ISDIR(st.st_mode))
        return failf("{} ist kein Verzeichnis", dir);
    // Applies to a directory that was there before as well. configFor also calls this for a local
    // repository, so an existing one becomes root's with mode 0700.
    if (::chown(dir.c_str(), 0, 0) != 0 || ::chmod(dir.c_str(), 0700) != 0)
        return std::unexpected(errnoError(errno, "chmod " + dir));
    return {};
}

// An empty user or port means the repository did not name one; prepareSftp then leaves out -l or
// -p and ssh's default applies.
struct SftpTarget {
    std::string user, host, port;
};

// The login of an "sftp:[user@]host:/path" or "sftp://[user@]host[:port]/path" repository.
std::optional<SftpTarget> sftpTarget(std::string_view repository) {
    SftpTarget t;
    std::string_view authority;
    if (repository.starts_with("sftp://")) {
        std::string_view rest = repository.substr(7);
        authority = rest.substr(0, rest.find('/'));
        if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
            t.user = authority.substr(0, at);
            authority.remove_prefix(at + 1);
        }
        if (size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
            t.port = authority.substr(colon + 1);
            authority = authority.substr(0, colon);
        }
    } else if (repository.starts_with("sftp:")) {
        std::string_view rest = repository.substr(5);
        // In this form the colon ends the host and the path follows, so there is no place for a
        // port: "sftp:bob@host:/srv" gives "bob" and "host". Without a second colon there is no
        // path and the address is refused.
        size_t colon = rest.find(':');
        if (colon == std::string_view::npos)
            return std::nullopt;
        authority = rest.substr(0, colon);
        if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
            t.user = authority.substr(0, at);
            authority.remove_prefix(at + 1);
        }
    } else {
        return std::nullopt;
    }
    t.host = authority;
    // Each goes into ssh's command line as one word: nothing that splits or quotes.
    for (std::string_view part :
         {std::string_view(t.user), std::string_view(t.host), std::string_view(t.port)})
        if (part.find_first_of(" \t\"'\\") != std::string_view::npos)
            return std::nullopt;
    if (t.host.empty() || t.host.starts_with('-') || t.user.starts_with('-'))
        return std::nullopt;
    return t;
}

// The remote's host key pinned into known_hosts, restic's ssh key made when missing, and the
// sftp.command that uses both and nothing of root's own ssh configuration.
Result<std::string> prepareSftp(const std::string& dir, const SftpTarget& target) {
    // Both files lie in the real directory, not in commitConfig's pending one. They outlast a
    // failed attempt, and the paths written into sftp.command stay valid once the pending
    // directory is gone.
    const std::string key = joinPath(dir, "id_ed25519");
    const std::string knownHosts = joinPath(dir, "known_hosts");
    // An existing key is kept: the admin may have entered it at the target already, and repeating
    // the command after a refused login has to offer the same one.
    if (!pathExists(key)) {
        ProcessResult made =
            runProcess("ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-C",
                                      fmt::format("{}-backup", build::slug), "-f", key});
        if (!made.ok())
            return failf("ssh-keygen: {}", trimmedOutput(made));
    }
    // ssh-keyscan gives up on a silent host after 15 seconds; the 30 seconds below limit the run
    // as a whole. The host goes last, after the options. Just standard output is captured, since
    // the notes on standard error do not belong in known_hosts.
    std::vector<std::string> scan = {"-T", "15"};
    if (!target.port.empty())
        scan.insert(scan.end(), {"-p", target.port});
    scan.push_back(target.host);
    ProcessResult scanned =
        runProcess("ssh-keyscan", scan, capturing(Capture::stdoutOnly, std::chrono::seconds(30)));
    // ssh-keyscan can exit with status 0 without having received a key, so the output is looked at
    // too; an empty known_hosts would make every later connection fail.
    if (!scanned.ok() || trimSpace(scanned.output).empty())
        return failf("Kein Host-Schlüssel von {} erhalten", target.host);
    // Replaced whole on each init or connect to an sftp target, so keys of an earlier target do
    // not linger. The fingerprints printed next let the admin compare them with the target's own.
    TRY(writeFileAtomic(knownHosts, scanned.output, {.mode = 0600}));
    ProcessResult prints =
        runProcess("ssh-keygen", {"-l", "-f", knownHosts}, capturing(Capture::stdoutOnly));
    // The configuration does not depend on this text: if the public key cannot be read, its path
    // is printed in its place.
    auto pub = readFile(key + ".pub");
    print(fmt::format("Host-Schlüssel von {} festgehalten in {}:\n{}\n", target.host, knownHosts,
                      trimmedOutput(prints)));
    print(fmt::format("Öffentlicher Schlüssel für authorized_keys beim Ziel:\n{}\n",
                      pub ? std::string(trimSpace(*pub)) : key + ".pub"));

    // No one can answer a question when a backup runs on schedule: BatchMode makes ssh fail
    // instead of prompting, and StrictHostKeyChecking=yes refuses a host key that is not in
    // known_hosts. IdentitiesOnly keeps keys from a running ssh agent out of it.
    std::string command = fmt::format(
        "sftp.command=ssh -F /dev/null -i {} -o UserKnownHostsFile={} -o StrictHostKeyChecking=yes "
        "-o IdentitiesOnly=yes -o BatchMode=yes -o ConnectTimeout=30",
        key, knownHosts);
    if (!target.port.empty())
        command += " -p " + target.port;
    if (!target.user.empty())
        command += " -l " + target.user;
    // With -s, "sftp" names the subsystem to start on the host, not a command to run there.
    command += " " + target.host + " -s sftp";
    return command;
}

// A repository as the admin names it: an absolute directory or one of restic's back ends.
Result<> checkRepository(const std::string& repository) {
    if (repository.empty() || repository.find_first_of("\n\r") != std::string::npos)
        return fail("ungültiges Repository");
    if (repository.starts_with('/'))
        return {};
    // Just the form is checked: "backups/site" has no colon and ":x" nothing before it, so both
    // are refused. A prefix restic does not know passes here and fails when restic is first run
    // with it; sftp addresses are taken apart in sftpTarget.
    size_t colon = repository.find(':');
    if (colon == std::string::npos || colon == 0)
        return fail("Das Repository muss ein absoluter Pfad oder eine Adresse wie sftp:, rest: "
                    "oder s3: sein");
    return {};
}

// The configuration `repository` gets: env, limits and other options as root left them, and for
// sftp the pinned host key and its command.
Result<BackupConfig> configFor(const std::string& dir, const std::string& repository) {
    // Checked before anything is created, so a mistyped name leaves no directory behind.
    TRY(checkRepository(repository));
    TRY(makePrivateDir(dir));
    BackupConfig config = TRY(agent::readBackupFiles(dir));
    config.repository = repository;
    // An earlier sftp.command names the former target's host. Left in, it would stay in the file
    // after a move to a local directory and stand beside the new one after a move to another host.
    std::erase_if(config.options,
                  [](const std::string& o) { return o.starts_with("sftp.command="); });
    if (repository.starts_with("sftp:")) {
        auto target = sftpTarget(repository);
        if (!target)
            return failf("ungültiges sftp-Repository {}", repository);
        config.options.push_back(TRY(prepareSftp(dir, *target)));
    }
    if (repository.starts_with('/'))
        TRY(makePrivateDir(repository));
    return config;
}

// Runs `check` with the new configuration written beside the real one, and writes the real one
// only when it succeeded: until then the agent sees the previous state (or none).
Result<> commitConfig(const std::string& dir, const BackupConfig& config,
                      const std::string& password,
                      const std::function<Result<>(const std::string&)>& check) {
    // Inside dir, so the copy is as private as the original. What an interrupted run left there is
    // removed first.
    const std::string pending = joinPath(dir, ".pending");
    std::error_code ignored;
    fs::remove_all(pending, ignored);
    TRY(agent::writeBackupConfig(pending, config, password));
    auto checked = check(pending);
    // Removed before the outcome is looked at, so that a failed check does not leave a second copy
    // of the password behind.
    fs::remove_all(pending, ignored);
    TRY(std::move(checked));
    return agent::writeBackupConfig(dir, config, password);
}

// The first attempt at an sftp target usually fails, because the key prepareSftp has just made is
// not known there yet. Repeating the command works since that key is reused.
std::string remoteHint(const BackupConfig& config) {
    if (!config.repository.starts_with("sftp:"))
        return {};
    return "\nDen öffentlichen Schlüssel oben beim Ziel in authorized_keys eintragen und den "
           "Befehl wiederholen.";
}

// The agent's schedule written out again: on a new server its timer does not exist yet.
std::string scheduleAgain() {
    // Reads schedule and keep from the agent and sends the same values back, which makes it set
    // the schedule up again. A failure becomes part of the text, not an error: the configuration
    // is in place by then and the caller's work counts as done.
    auto status = proto::call(proto::actions::backupStatus);
    if (!status)
        return "nicht gesetzt: " + status.error().message();
    auto set = proto::call(proto::actions::backupSettings,
                           proto::BackupSettingsParams{status->schedule, status->keep});
    if (!set)
        return "nicht gesetzt: " + set.error().message();
    // The agent's answer to the setting is reported, not the value sent; without a time there is
    // no automatic backup.
    const std::optional<std::string>& schedule = set->schedule;
    if (!schedule)
        return "keine automatische Sicherung";
    return "täglich um " + *schedule;
}

// Refuses before configFor runs, since that would already pin a host key or change directories for
// a server that has its backups set up. The repository is created inside commitConfig's check,
// with the pending configuration; the password is shown once the real one is written.
Result<Outcome> init(const Args& args) {
    const std::string dir = agent::backupConfigDir();
    if (auto existing = TRY(agent::readBackupConfig(dir)))
        return failf("Sicherungen sind bereits eingerichtet ({}); ein anderes Repository mit "
                     "`{} backup connect` übernehmen",
                     agent::backupLocation(existing->repository), build::slug);
    std::string repository = args.empty() ? fmt::format("/var/backups/{}", build::slug) : args[0];
    BackupConfig config = TRY(configFor(dir, repository));
    std::string password = TRY(randomPassword(passwordLength));
    TRY(commitConfig(dir, config, password, [&](const std::string& pending) -> Result<> {
        auto made = restic(pending, config, {"init"});
        if (!made)
            return std::unexpected(Error(made.error().message() + remoteHint(config)));
        return {};
    }));
    print(fmt::format(
        "Repository angelegt: {}\nPasswort: {}\n"
        "Dieses Passwort sicher aufbewahren, nicht nur auf diesem Server: ohne es ist keine "
        "Sicherung wiederherstellbar. `{} backup key` zeigt es wieder an.\n",
        agent::backupLocation(repository), password, build::slug));
    print("Automatische Sicherung: " + scheduleAgain() + "\n");
    return Outcome::done;
}

// Reads to the end of the input but uses the first line alone: "abc\r\nrest" gives "abc". Spaces
// within the line or at its ends are kept as part of the password.
Result<std::string> passwordFromStdin() {
    std::string text = TRY(readAll(STDIN_FILENO, "stdin"));
    std::string_view line = text;
    line = line.substr(0, line.find('\n'));
    if (line.ends_with('\r'))
        line.remove_suffix(1);
    if (line.empty())
        return fail("Kein Passwort auf der Standardeingabe");
    return std::string(line);
}

// Unlike init it accepts an existing configuration and replaces it, though not before the new
// repository has answered with this password. The password is read first, so empty input ends the
// command before any file is touched. args[0] exists because the table in backup() demands exactly
// one argument.
Result<Outcome> connect(const Args& args) {
    const std::string dir = agent::backupConfigDir();
    std::string password = TRY(passwordFromStdin());
    BackupConfig config = TRY(configFor(dir, args[0]));
    size_t count = 0;
    TRY(commitConfig(dir, config, password, [&](const std::string& pending) -> Result<> {
        auto listed = restic(pending, config, {"snapshots", "--json"});
        if (!listed)
            return std::unexpected(Error("Repository nicht erreichbar oder Passwort falsch: " +
                                         listed.error().message() + remoteHint(config)));
        // Listed without a tag, so the count covers the sites' snapshots as well as the panel's.
        count = TRY(jsonList(*listed)).size();
        return {};
    }));
    print(fmt::format("Repository übernommen: {} ({} Sicherungen)\n",
                      agent::backupLocation(config.repository), count));
    print("Automatische Sicherung: " + scheduleAgain() + "\n");
    return Outcome::done;
}

// The configuration is read just for its error: without one the admin gets the message that
// backups are not set up, not a failed open of the password file.
Result<Outcome> key() {
    const std::string dir = agent::backupConfigDir();
    TRY(configured(dir));
    UniqueFd fd = TRY(paths::openAsRoot(joinPath(dir, "password"), true));
    std::string text = TRY(readAll(fd.get(), joinPath(dir, "password")));
    print(std::string(trimSpace(text)) + "\n");
    return Outcome::done;
}

// ---- agent jobs ----

// The part of `log` not printed yet, when `printed` was its earlier state: the agent answers the
// last 60000 bytes, so an earlier text may have lost its beginning.
std::string_view unseen(std::string_view log, std::string_view printed) {
    // While the log is still complete, the new text is simply what follows the old.
    if (log.starts_with(printed))
        return log.substr(printed.size());
    // Looks for the last 4096 printed bytes in the shifted log. If 60000 bytes were printed and
    // 500 have come since, the log has lost its first 500; the tail is found at 55404, and the
    // text from 59500 on, 500 bytes, is new.
    std::string_view tail = printed.substr(printed.size() - std::min<size_t>(printed.size(), 4096));
    if (size_t at = log.rfind(tail); !tail.empty() && at != std::string_view::npos)
        return log.substr(at + tail.size());
    // So much was written between two polls that the tail has dropped out as well. The whole log
    // is printed, and what came between is missing from the output.
    return log;
}

// Follows the job to its end, printing its log as it grows when `echo`.
Result<proto::Job> followJob(const std::string& id, bool echo) {
    std::string printed;
    for (;;) {
        // A failed call ends the following with its error; nothing here tells the agent to stop
        // the job.
        proto::Job job = TRY(proto::call(proto::actions::jobGet, proto::JobGetParams{id}));
        if (echo) {
            // Printed before the status is looked at, so the last lines of a job that has just
            // ended still appear.
            std::string_view fresh = unseen(job.log, printed);
            print(fresh);
            printed = job.log;
        }
        if (job.status != proto::jobRunning)
            return job;
        std::this_thread::sleep_for(jobPoll);
    }
}

// The outcome of each site is printed even when the job failed, so the admin sees which ones were
// saved before the error follows. A result that cannot be read merely drops that list.
Result<Outcome> run() {
    proto::JobStarted started = TRY(proto::call(proto::actions::backupRun));
    proto::Job job = TRY(followJob(started.job, true));
    if (job.result) {
        proto::BackupRunResult result;
        if (readJson(*job.result, result)) {
            std::string text = "\n";
            for (const auto& [site, outcome] : result.sites)
                text += fmt::format("{}: {}\n", site, outcome);
            print(text);
        }
    }
    if (job.status != proto::jobDone)
        return fail(job.error.empty() ? std::string("Sicherung fehlgeschlagen") : job.error);
    return Outcome::done;
}

// Lists snapshots tagged "panel"; those of the sites are left out. The short id shown can be given
// to restore-all, since restic accepts the beginning of an id.
Result<Outcome> snapshots() {
    const std::string dir = agent::backupConfigDir();
    BackupConfig config = TRY(configured(dir));
    auto list = TRY(snapshotsTagged(dir, config, "panel"));
    std::string text;
    for (const Snapshot& s : list)
        text += fmt::format("{}  {}\n", s.shortId, shortTime(s.time));
    if (list.empty())
        text = "Keine Sicherung des Panels vorhanden\n";
    print(text);
    return Outcome::done;
}

// ---- restore-all ----

// Runs `systemctl <verb> <unit>` and says whether it succeeded.
bool systemctl(const std::string& verb, const std::string& unit) {
    return runProcess("systemctl", {verb, unit}, capturing(Capture::none)).ok();
}

// Both are set or both are empty. Empty means this server has no such user, and putBack then keeps
// the ids stored in the snapshot.
struct Owners {
    std::optional<uid_t> uid;
    std::optional<gid_t> gid;
};

// The panel's user on this server: the snapshot may come from one where it had other ids.
Owners panelOwners() {
    const std::string slug(build::slug);
    const passwd* pw = ::getpwnam(slug.c_str()); // NOLINT(concurrency-mt-unsafe): one thread
    if (!pw)
        return {};
    return {pw->pw_uid, pw->pw_gid};
}

// Puts what restic restored below `staged` back at the same paths below "/", without following
// a link at the target: files and links are made beside it and renamed over it, missing
// directories made, present ones kept with their owner and mode. What is not root's belongs to
// the panel's user here. Root's backup configuration is never touched.
Result<size_t> putBack(const std::string& staged, const Owners& panel) {
    // An older copy from the snapshot could name another repository or password, while the site
    // restores that follow still need the current one.
    const std::string keep = agent::backupConfigDir();
    size_t count = 0;
    std::error_code ec;
    // A directory comes before its contents, so it exists below "/" by the time its files are put
    // there. Links to directories are visited as links and not entered.
    fs::recursive_directory_iterator it(staged, fs::directory_options::none, ec);
    if (ec)
        return failf("{}: {}", staged, ec.message());
    for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (ec)
            return failf("{}: {}", staged, ec.message());
        const std::string from = it->path().string();
        // With staged as "/s/restore-all", the file "/s/restore-all/etc/x" goes to "/etc/x".
        const std::string to = "/" + fs::path(from).lexically_relative(staged).string();
        // The added "/" keeps a neighbour whose name merely begins the same, such as "<keep>-old",
        // from being skipped too.
        if (to == keep || to.starts_with(keep + "/")) {
            it.disable_recursion_pending();
            continue;
        }
        struct stat src {};
        if (::lstat(from.c_str(), &src) != 0)
            return std::unexpected(errnoError(errno, "stat " + from));
        // Root's files stay root's; any other owner is mapped, so uid 998 in the snapshot becomes
        // 995 if that is the panel's user here. User and group are decided separately, and a file
        // of root's may still get the panel's group.
        uid_t uid = src.st_uid == 0 ? 0 : panel.uid.value_or(src.st_uid);
        gid_t gid = src.st_gid == 0 ? 0 : panel.gid.value_or(src.st_gid);
        struct stat dst {};
        const bool present = ::lstat(to.c_str(), &dst) == 0;
        if (S_ISDIR(src.st_mode)) {
            if (present && S_ISDIR(dst.st_mode))
                continue;
            // A file or link stands where a directory belongs. unlink removes the link itself and
            // leaves its target alone.
            if (present && ::unlink(to.c_str()) != 0)
                return std::unexpected(errnoError(errno, "unlink " + to));
            // Closed to others until the owner is right. The mode is set by chmod because the
            // umask would cut the one given to mkdir.
            if (::mkdir(to.c_str(), 0700) != 0 || ::lchown(to.c_str(), uid, gid) != 0 ||
                ::chmod(to.c_str(), src.st_mode & 07777) != 0)
                return std::unexpected(errnoError(errno, "mkdir " + to));
            continue;
        }
        // rename cannot put a file or link in the place of a directory; stopping here gives a
        // clear message before anything is copied.
        if (present && S_ISDIR(dst.st_mode))
            return failf("{} ist ein Verzeichnis", to);
        // Beside the target, so both are on one file system and rename swaps them in a single
        // step: a reader finds the old file or the new one, not half of one. A leftover of an
        // interrupted run is unlinked first, or symlink and O_EXCL would fail on it.
        const std::string temp = to + ".restore-tmp";
        ::unlink(temp.c_str());
        if (S_ISLNK(src.st_mode)) {
            std::error_code lec;
            // The link's text is copied as it stands, so a relative or dangling link comes back
            // unchanged.
            fs::path target = fs::read_symlink(from, lec);
            if (lec || ::symlink(target.c_str(), temp.c_str()) != 0)
                return failf("Link {} nicht angelegt", to);
            (void)::lchown(temp.c_str(), uid, gid);
        } else if (S_ISREG(src.st_mode)) {
            UniqueFd in(::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
            // Mode 0600 until the contents are complete and the owner is set, so nobody else can
            // read the file in between.
            UniqueFd out(
                ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
            if (!in || !out)
                return std::unexpected(errnoError(errno, "open " + temp));
            TRY(copyData(in.get(), from, out.get(), temp));
            // The owner goes first, because changing it can clear the set-user-ID and set-group-ID
            // bits that fchmod then sets. fsync comes before the rename below, so a crash cannot
            // leave the final name on a file whose data was not written.
            if (::fchown(out.get(), uid, gid) != 0 ||
                ::fchmod(out.get(), src.st_mode & 07777) != 0 || ::fsync(out.get()) != 0)
                return std::unexpected(errnoError(errno, "chmod " + temp));
        } else {
            continue; // nothing else belongs in these trees
        }
        if (::rename(temp.c_str(), to.c_str()) != 0) {
            // Kept because the unlink may overwrite errno.
            int err = errno;
            ::unlink(temp.c_str());
            return std::unexpected(errnoError(err, "rename " + to));
        }
        // Counts files and links, not directories; restoreAll shows the number.
        ++count;
    }
    return count;
}

// Read, never written: opening the store would save it again as root's, and the panel's user
// could then no longer read it.
Result<std::vector<store::Domain>> storedDomains() {
    // No store at all means a panel without domains and is not an error; a store that exists but
    // cannot be read is.
    bool missing = false;
    auto text = readFile(joinPath(paths::dataDir(), "store.json"), &missing);
    if (!text && missing)
        return std::vector<store::Domain>{};
    if (!text)
        return std::unexpected(text.error());
    store::Data data = TRY(store::decode(*text));
    return data.domains.value_or(std::vector<store::Domain>{});
}

// Returns the line for the final summary. On success it starts with "ok", and restoreAll counts
// every text that does not as a failure, so that beginning has to stay.
Result<std::string> restoreSite(const std::string& domain) {
    auto list =
        TRY(proto::call(proto::actions::backupSnapshots, proto::BackupDomainParams{domain}));
    if (list.snapshots.empty())
        return fail("keine Sicherung vorhanden");
    // The first entry is taken as the newest, which relies on the order of the agent's answer.
    const proto::BackupSnapshot& newest = list.snapshots.front();
    print(fmt::format("\n{}: Sicherung {} wird wiederhergestellt\n", domain, newest.id));
    proto::JobStarted started = TRY(
        proto::call(proto::actions::backupRestore, proto::BackupRestoreParams{domain, newest.id}));
    proto::Job job = TRY(followJob(started.job, true));
    if (job.status != proto::jobDone)
        return fail(job.error.empty() ? std::string("fehlgeschlagen") : job.error);
    std::string summary = "ok";
    proto::BackupRestored restored;
    // The job has succeeded by now; without a readable result the summary is a plain "ok".
    // Databases are created anew with their own user and password, which the admin gets to see in
    // this text.
    if (job.result && readJson(*job.result, restored)) {
        if (!restored.kept.empty())
            summary += " (vorheriger Stand in " + restored.kept + ")";
        for (const auto& db : restored.databases)
            summary += fmt::format("; Datenbank {} neu angelegt, Benutzer {}, Passwort {}", db.name,
                                   db.user, db.password);
    }
    return summary;
}

// The panel comes first because its store holds the list of domains. Each domain is then set up
// through the agent, and only after that are the sites' contents restored, as far as the setup
// worked.
Result<Outcome> restoreAll(const Args& args) {
    const std::string dir = agent::backupConfigDir();
    BackupConfig config = TRY(configured(dir));
    std::string snapshot;
    if (!args.empty()) {
        snapshot = args[0];
    } else {
        auto list = TRY(snapshotsTagged(dir, config, "panel"));
        if (list.empty())
            return fail("Keine Sicherung des Panels im Repository");
        snapshot = list.front().id;
    }
    const std::string staged = joinPath(agent::backupCacheDir(), "restore-all");
    std::error_code ignored;
    // Files left by an earlier attempt would otherwise be put back along with this snapshot's.
    fs::remove_all(staged, ignored);
    TRY(makePrivateDir(staged));
    print(fmt::format("Sicherung {} des Panels wird geholt\n", snapshot.substr(0, 8)));
    // Fetched in full while the panel is still running, so an unreachable repository or a wrong id
    // ends the command with nothing changed.
    TRY(restic(dir, config, {"restore", snapshot, "--target", staged}));

    const std::string unit(build::slug);
    print("Panel wird angehalten\n");
    // The panel keeps its store in memory and could write the old state over the restored file.
    systemctl("stop", unit);
    auto put = putBack(staged, panelOwners());
    fs::remove_all(staged, ignored);
    // Files put back before the error stay where they are; the panel is started again in any case.
    if (!put) {
        systemctl("start", unit);
        return std::unexpected(wrap("Panel nicht wiederhergestellt: {}", put.error()));
    }
    // Read while the panel is stopped, so the list is the restored one. An error is held back
    // until after the start below, so that an unreadable store does not leave the panel stopped.
    auto domains = storedDomains();
    print(fmt::format("Panel wiederhergestellt ({} Dateien), wird gestartet\n", *put));
    systemctl("start", unit);
    if (!domains)
        return std::unexpected(wrap("Domains nicht gelesen: {}", domains.error()));

    // After the first loop it holds just the domains that could not be set up, and the second loop
    // skips those. Being a map, it also sorts the summary by name.
    std::map<std::string, std::string> outcome;
    for (const store::Domain& d : *domains) {
        proto::DomainSpec spec{d.name, d.php, d.www, d.ssl};
        if (auto applied = proto::call(proto::actions::domainApply, spec); !applied) {
            outcome[d.name] = "nicht eingerichtet: " + applied.error().message();
            continue;
        }
        print(fmt::format("{}: eingerichtet\n", d.name));
    }
    for (const store::Domain& d : *domains) {
        if (outcome.contains(d.name))
            continue;
        auto restored = restoreSite(d.name);
        // One site's failure is noted and the next one is still tried.
        outcome[d.name] = restored ? *restored : restored.error().message();
    }

    std::string summary = "\nErgebnis:\n";
    summary += "  Zeitplan: " + scheduleAgain() + "\n";
    // The schedule is reported above but not counted. With five domains, one not set up and one
    // without a backup, the command ends with "2 von 5".
    size_t failed = 0;
    for (const auto& [domain, text] : outcome) {
        summary += fmt::format("  {}: {}\n", domain, text);
        if (!text.starts_with("ok"))
            ++failed;
    }
    if (outcome.empty())
        summary += "  keine Domains gespeichert\n";
    print(summary);
    if (failed > 0)
        return failf("{} von {} Websites nicht wiederhergestellt", failed, outcome.size());
    return Outcome::done;
}

} // namespace

// Name and number of arguments are checked before root is required, and root before any subcommand
// runs; the subcommands do not check either again.
Result<Outcome> backup(const Args& args) {
    if (args.empty())
        return printBackupUsage();
    const std::string& sub = args[0];
    const Args rest(args.begin() + 1, args.end());
    struct Sub {
        std::string_view name;
        size_t min, max;
    };
    // min and max count the arguments after the name. connect uses its args[0] unchecked on the
    // strength of the 1 here, while init and restore-all test for an empty list.
    static constexpr Sub subs[] = {{"init", 0, 1}, {"connect", 1, 1},   {"key", 0, 0},
                                   {"run", 0, 0},  {"snapshots", 0, 0}, {"restore-all", 0, 1}};
    const Sub* found = nullptr;
    for (const Sub& s : subs)
        if (s.name == sub)
            found = &s;
    if (!found || rest.size() < found->min || rest.size() > found->max)
        return printBackupUsage();
    TRY(requireRoot());
    if (sub == "init")
        return init(rest);
    if (sub == "connect")
        return connect(rest);
    if (sub == "key")
        return key();
    if (sub == "run")
        return run();
    if (sub == "snapshots")
        return snapshots();
    // What is left of the table's names is restore-all. A new entry needs its own branch above
    // this line, or it would start a restore of the whole server.
    return restoreAll(rest);
}

} // namespace zorna::cmd

/*
 * Backs up each managed site and the panel's own files as separate restic snapshots, and keeps
 * schedule, retention and the figures of past runs in a JSON state file. A run is a job holding
 * the backup slot: it stages database dumps, takes the snapshots, applies the retention and then
 * merges its results into the state. Settings go the other way, first into the systemd units and
 * then into the state. Both write through changeState, which reads the file afresh under one lock,
 * so neither undoes what the other saved.
 */
#include "agent/backup.hpp"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fmt/format.h>
#include <mutex>
#include <sys/stat.h>
#include <tuple>

#include "agent/backup_config.hpp"
#include "agent/backup_restic.hpp"
#include "agent/databases.hpp"
#include "agent/domains.hpp"
#include "agent/jobs.hpp"
#include "agent/site_check.hpp"
#include "agent/site_layout.hpp"
#include "agent/site_state.hpp"
#include "agent/site_tree.hpp"
#include "agent/ssh_access.hpp"
#include "agent/system_paths.hpp"
#include "agent/systemd.hpp"
#include "agent/tasks.hpp"
#include "core/file.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "paths/paths.hpp"

namespace zorna::agent {
namespace {

// Serves both as the restic tag of the panel's snapshot and as its key among the results of the
// last run, beside the domains.
constexpr std::string_view panelTag = "panel";
// A fixed name instead of the machine's own: restic looks for a parent snapshot by host and paths,
// so a renamed machine still finds its earlier snapshots.
constexpr std::string_view backupHost = "zorna";

// Not recursive: changeState takes it itself, so it must not be called with the lock held, nor
// from inside its own `change`.
std::mutex& stateLock() {
    static std::mutex m;
    return m;
}

// Valid JSON that is not an object is refused here, before the fields are read into the state.
Result<BackupState> parseState(const std::string& text) {
    const json document = TRY(parseJson(text));
    if (!document.is_object())
        return fail("Objekt erwartet");
    BackupState state;
    TRY(readJson(document, state));
    return state;
}

// In a dry run the state is written only if PANEL_AGENT_STATE names a directory for it; otherwise
// the write is just logged and counts as done.
Result<> writeState(const BackupState& state) {
    if (paths::dryRun() && paths::env("PANEL_AGENT_STATE", "").empty()) {
        logf("[test] schreibe {}", backupStatePath());
        return {};
    }
    TRY(makeDirs(siteStateDir(), 0700));
    return writeFileAtomic(backupStatePath(), jsonIndented(toJson(state)), {.mode = 0600});
}

// Reads, lets `change` alter the state, and writes it back, under the state's lock.
Result<BackupState> changeState(const proto::BackupKeep& floor,
                                const std::function<void(BackupState&)>& change) {
    // Held from the read to the write, so that two changes at the same time cannot lose one
    // another. If the read fails, nothing is written and the file stays as it was.
    std::lock_guard lock(stateLock());
    BackupState state = TRY(readBackupState(floor));
    change(state);
    TRY(writeState(state));
    return state;
}

std::string timerUnit() {
    return backupUnitName() + ".timer";
}
std::string serviceUnit() {
    return backupUnitName() + ".service";
}

Result<> systemctl(const std::vector<std::string>& args) {
    if (RunResult r = systemd::call(args); r.error)
        return std::unexpected(*r.error);
    return {};
}

// Puts the schedule into systemd; an empty one means no automatic backup. Switching off leaves the
// unit files in place, and a failure there is only logged, so that the caller can still save the
// setting. Switching on reports each failure.
Result<> applySchedule(const std::string& schedule) {
    const std::string dir = taskUnitDir();
    if (schedule.empty()) {
        if (RunResult r = systemd::call({"disable", "--now", timerUnit()}); r.error)
            logf("{} nicht abgeschaltet: {}", timerUnit(), r.error->message());
        return {};
    }
    const std::string program = joinPath(paths::optDir(), "bin/" + std::string(build::slug));
    TRY(writeFile(joinPath(dir, serviceUnit()), renderBackupService(program), 0644));
    TRY(writeFile(joinPath(dir, timerUnit()), renderBackupTimer(schedule), 0644));
    // systemd must read the new unit files before the timer in them can be enabled.
    TRY(systemctl({"daemon-reload"}));
    return systemctl({"enable", "--now", timerUnit()});
}

// Absent without a schedule, in a dry run, or when systemd does not answer for the timer.
std::optional<Time> nextRun(const std::string& schedule) {
    if (schedule.empty() || paths::dryRun())
        return std::nullopt;
    const std::optional<std::string> show =
        systemd::showUnit(timerUnit(), "NextElapseUSecRealtime");
    if (!show)
        return std::nullopt;
    return parseTaskShow("", *show).next;
}

// Without a setup the repository stays unset and the rest is still filled in. The retention shown
// is the one a run would apply: stored values below the floor are raised to it.
proto::BackupStatus statusOf(const std::optional<BackupSetup>& setup, const BackupState& state,
                             const proto::BackupKeep& floor) {
    proto::BackupStatus out;
    if (setup)
        out.repository = backupLocation(setup->config.repository);
    if (!state.schedule.empty())
        out.schedule = state.schedule;
    out.keep = keepAtLeast(state.keep, floor);
    out.floor = floor;
    out.last = state.last;
    out.next = nextRun(state.schedule);
    return out;
}

// --- the backup job ---

std::string sizeText(int64_t bytes) {
    return fmt::format("{} Bytes", bytes);
}

// The files restic's --exclude-larger-than leaves out, named for the run's log: restic itself
// says nothing of them. Links are never followed.
void logExcluded(ProgressWriter& log, const std::vector<std::string>& dirs, int64_t limit) {
    namespace fs = std::filesystem;
    for (const std::string& dir : dirs) {
        std::error_code ec;
        fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
        // Errors come back through ec and are not thrown, since files may vanish while the walk
        // goes on. A failure on one entry skips only that entry, because increment sets ec anew; a
        // failing increment ends the walk of this directory and the next one follows.
        for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
            const fs::file_status st = it->symlink_status(ec);
            if (ec || !fs::is_regular_file(st))
                continue;
            const auto size = it->file_size(ec);
            if (!ec && static_cast<int64_t>(size) > limit)
                log.write(fmt::format("ausgelassen, größer als {}: {}\n", sizeText(limit),
                                      it->path().string()));
        }
    }
}

struct SnapshotOutcome {
    // Stays absent until restic's summary line arrives, which is how snapshot notices a run that
    // ended without one.
    std::optional<ResticSummary> summary;
    std::vector<std::string> errors;
};

// The options common to every snapshot. --json is needed because parseResticLine reads the output;
// the limit is the same number that logExcluded compares with.
std::vector<std::string> backupArgs(const std::string& tag, int64_t excludeLargerThan) {
    std::vector<std::string> args = {"backup",
                                     "--json",
                                     "--host",
                                     std::string(backupHost),
                                     "--tag",
                                     tag,
                                     "--exclude-larger-than",
                                     std::to_string(excludeLargerThan)};
#ifdef ZORNA_TEST_BUILD
    // Lets the fault tests catch restic in the middle of a backup.
    if (const std::string limit = paths::env("ZORNA_TEST_RESTIC_LIMIT_UPLOAD", "");
        !limit.empty()) {
        args.emplace_back("--limit-upload");
        args.push_back(limit);
    }
#endif
    return args;
}

// One snapshot of `paths`: status lines as progress at most once a second, the summary kept.
Result<ResticSummary> snapshot(const BackupSetup& setup, ProgressWriter& log,
                               const std::string& tag, const std::vector<std::string>& paths,
                               const std::vector<std::string>& excludes = {}) {
    std::vector<std::string> args = backupArgs(tag, setup.config.limits.excludeLargerThan);
    for (const std::string& exclude : excludes) {
        args.emplace_back("--exclude");
        args.push_back(exclude);
    }
    // The paths come last, after all options.
    args.insert(args.end(), paths.begin(), paths.end());
    ProgressThrottle throttle;
    SnapshotOutcome outcome;
    // Called for the output while restic runs. Error lines are only logged here; whether the
    // snapshot counts is decided by the result of runRestic and by the summary.
    TRY(runRestic(setup, args, &log, [&](std::string_view text) {
        const ResticLine line = parseResticLine(text);
        switch (line.kind) {
        case ResticLine::Kind::status:
            if (auto shown = throttle.take(line, ProgressThrottle::Clock::now()))
                log.write(*shown + "\n");
            break;
        case ResticLine::Kind::summary:
            outcome.summary = line.summary;
            break;
        case ResticLine::Kind::error:
            log.write(line.message + "\n");
            break;
        case ResticLine::Kind::other:
            break;
        }
    }));
    // There is no summary to expect in a dry run. The empty one returned has no snapshot id, so
    // runBackupJob stores no figures for it.
    if (paths::dryRun())
        return ResticSummary{};
    if (!outcome.summary)
        return fail("restic: keine Zusammenfassung erhalten");
    log.write(fmt::format("Sicherung {}: {} Dateien, {} hinzugefügt, {:.1f} s\n",
                          outcome.summary->snapshotId, outcome.summary->files,
                          sizeText(outcome.summary->dataAdded), outcome.summary->seconds));
    return *outcome.summary;
}

// The site's databases dumped into its staging directory, which is made afresh and empty;
// answers their names. `before` are those of the site's last snapshot, if it had one.
Result<std::vector<std::string>> stageDatabases(ProgressWriter& log, const std::string& domain,
                                                const std::vector<std::string>* before) {
    const std::string dir = stagingDbDir(domain);
    if (!paths::dryRun()) {
        // Removes the parent of the dump directory, the site's whole staging area, so that a dump
        // left by an interrupted run or of a deleted database cannot get into this snapshot.
        TRY(removeTree(dirName(dir)));
        TRY(makeRootDir(dir));
    }
    auto listed = siteDatabases(sysUserOf(domain));
    // An unreadable database list is forgiven only if the last snapshot is known to have had no
    // databases. With a first backup (`before` is null) or with earlier databases it is an error,
    // since the snapshot would otherwise lack dumps without anyone noticing.
    if (!listed && before && before->empty()) {
        log.write(fmt::format("Datenbanken nicht gelesen ({}); die Website hatte bei ihrer "
                              "letzten Sicherung keine\n",
                              listed.error().message()));
        return std::vector<std::string>{};
    }
    if (!listed)
        return std::unexpected(wrap("Datenbanken nicht gelesen: {}", listed.error()));
    const std::vector<std::string>& names = *listed;
    for (const std::string& name : names) {
        log.write(fmt::format("Datenbank {} wird gesichert\n", name));
        // The first failed dump gives up the whole site, so no snapshot is taken with only part of
        // its databases.
        if (auto dumped = dumpDatabaseTo(name, joinPath(dir, name + ".sql")); !dumped)
            return std::unexpected(wrap("Datenbank {}: {}", dumped.error(), name));
    }
    return names;
}

Result<ResticSummary> backupSite(const BackupSetup& setup, ProgressWriter& log,
                                 const std::string& domain, BackupState& known) {
    log.write(fmt::format("\n== {} ==\n", domain));
    const SiteLayout site = siteLayout(domain);
    // Removes the staging area on every way out, also when a TRY returns early, so that dumps do
    // not stay on the disk in plain form. It is declared before the first step that creates files.
    struct Unstage {
        std::string dir;
        ~Unstage() {
            if (!paths::dryRun())
                (void)removeTree(dir);
        }
    } unstage{dirName(stagingDbDir(domain))};
    // A missing entry and an empty list differ: the first means the site has no recorded snapshot,
    // the second that its last one held no databases. stageDatabases treats them differently.
    const auto before = known.databases.find(domain);
    std::vector<std::string> databases = TRY(
        stageDatabases(log, domain, before == known.databases.end() ? nullptr : &before->second));
    logExcluded(log, {site.publicDir, site.privateDir}, setup.config.limits.excludeLargerThan);
    // Always the same three absolute paths, so that restic finds the last snapshot as parent and
    // reads no unchanged file again.
    ResticSummary done = TRY(snapshot(setup, log, siteTag(domain),
                                      {site.publicDir, site.privateDir, stagingDbDir(domain)}));
    // Reached only after a successful snapshot, so a failed one keeps the earlier list for the
    // next comparison. This changes just the copy in memory; runBackupJob saves it at the end.
    known.databases[domain] = std::move(databases);
    return done;
}

// What of the panel's own files exists: the store, its configuration (root's backup
// configuration left out), the agent's per-site state, the SFTP keys and the certificates of
// the managed domains.
std::vector<std::string> panelPaths(const std::vector<std::string>& domains) {
    std::vector<std::string> candidates = {
        joinPath(paths::dataDir(), "store.json"),
        paths::etcDir(),
        joinPath(siteStateDir(), "sites"),
        sftpKeysDir(),
        joinPath(systemPaths().letsencrypt, "accounts"),
    };
    // Both parts are needed: certbot keeps the real files under archive, and live holds links to
    // them.
    for (const std::string& domain : domains)
        for (const char* part : {"live", "archive"})
            candidates.push_back(joinPath(joinPath(systemPaths().letsencrypt, part), domain));
    for (const std::string& domain : domains)
        candidates.push_back(
            joinPath(joinPath(systemPaths().letsencrypt, "renewal"), domain + ".conf"));
    // Only existing paths are handed to restic; a domain without a certificate, for example, adds
    // none of its three. A dry run keeps them all, so that its log shows the full command.
    std::vector<std::string> out;
    for (std::string& path : candidates)
        if (paths::dryRun() || pathExists(path))
            out.push_back(std::move(path));
    return out;
}

// Applies the retention and deletes the data no longer needed. Grouping by tags makes the numbers
// count for each site and the panel separately: with 7 daily snapshots and three sites, up to 7
// are kept for each of the four tags. Restic's default groups by paths as well, and the panel's
// list of paths changes with the domains, which would start a new group each time.
Result<> forget(const BackupSetup& setup, ProgressWriter& log, const proto::BackupKeep& keep) {
    log.write("\n== Aufbewahrung ==\n");
    TRY(runRestic(setup,
                  {"forget", "--prune", "--group-by", "tags", "--keep-daily",
                   std::to_string(keep.daily), "--keep-weekly", std::to_string(keep.weekly),
                   "--keep-monthly", std::to_string(keep.monthly)},
                  &log));
    return {};
}

std::string joined(const std::vector<std::string>& parts) {
    std::string out;
    for (const std::string& part : parts)
        out += (out.empty() ? "" : ", ") + part;
    return out;
}

// Keeps a message of several lines, such as a program's output, on one line for the log and for
// the stored result.
std::string errorLine(const Error& e) {
    std::string text = e.message();
    std::ranges::replace(text, '\n', ' ');
    return text;
}

// The body of the job. The parts fail independently: a site that cannot be saved is recorded and
// the next one follows. Only an unreadable state at the start or a failed write at the end breaks
// the run off with that error. The caller must hold the backup slot.
Result<ojson> runBackupJob(ProgressWriter& log, const BackupSetup& setup) {
    const proto::BackupKeep floor = setup.config.limits.floor;
    proto::BackupLast last;
    last.started = Time::now();
    std::map<std::string, BackupFigures> figures;
    // Files the outcome of one part: ok or the error text under its name, and the figures under
    // the snapshot id, by which backupSnapshots finds them later.
    auto record = [&](const std::string& part, const Result<ResticSummary>& done) {
        if (done) {
            last.sites[part] = std::string(proto::backupResultOk);
            if (!done->snapshotId.empty())
                figures[done->snapshotId] = {done->dataAdded, done->files, done->seconds};
        } else {
            last.sites[part] = errorLine(done.error());
            log.write(fmt::format("FEHLER {}: {}\n", part, errorLine(done.error())));
        }
    };

    // A run killed earlier leaves its lock, which would stop forget and check.
    if (auto unlocked = runRestic(setup, {"unlock"}, &log); !unlocked)
        log.write(fmt::format("restic unlock: {}\n", errorLine(unlocked.error())));
    // A working copy for this run. backupSite reads the earlier database lists from it and puts
    // the new ones in.
    BackupState known = TRY(readBackupState(floor));
    const std::vector<std::string> domains = siteDomains();
    for (const std::string& domain : domains)
        record(domain, backupSite(setup, log, domain, known));
    log.write("\n== panel ==\n");
    // The configuration directory is saved as a whole, so its backup subdirectory has to be
    // excluded by name.
    record(std::string(panelTag), snapshot(setup, log, std::string(panelTag), panelPaths(domains),
                                           {joinPath(paths::etcDir(), "backup")}));

    const proto::BackupKeep keep = keepAtLeast(known.keep, floor);
    // Runs even if parts failed. A failure here does not stop the run either; it is added to the
    // failed parts below.
    Result<> forgotten = forget(setup, log, keep);
    if (!forgotten)
        log.write(fmt::format("FEHLER Aufbewahrung: {}\n", errorLine(forgotten.error())));
    // Listed after the retention, so that removed snapshots are already gone. If listing fails
    // this stays absent and no stored figures are deleted, whereas an empty list would delete them
    // all.
    std::optional<std::vector<ResticSnapshot>> present;
    if (auto listed = listSnapshots(setup, ""))
        present = std::move(*listed);

    std::vector<std::string> failed;
    for (const auto& [part, outcome] : last.sites)
        if (outcome != proto::backupResultOk)
            failed.push_back(part);
    // The retention is no entry in last.sites, so it must be added here; a run can therefore fail
    // although every site is ok.
    if (!forgotten)
        failed.emplace_back("Aufbewahrung");
    last.result = std::string(failed.empty() ? proto::backupResultOk : proto::backupResultFailed);
    last.ended = Time::now();
    // Works on a state read afresh, not on `known`, and sets only the results, database lists and
    // figures. A schedule or retention saved during the run therefore stays.
    TRY(changeState(floor, [&](BackupState& state) {
        state.last = last;
        // Sites that went take their entry along.
        std::erase_if(known.databases, [&](const auto& entry) {
            return std::ranges::find(domains, entry.first) == domains.end();
        });
        state.databases = known.databases;
        // Added before the clean-up below, so that a new snapshot which the retention has already
        // removed loses its figures too.
        for (auto& [id, f] : figures)
            state.snapshots[id] = f;
        // Figures of snapshots the retention removed go with them.
        if (present)
            std::erase_if(state.snapshots, [&](const auto& entry) {
                // The keys must have the same form as shortId, or the figures would be dropped
                // here and not found by backupSnapshots.
                return std::ranges::none_of(
                    *present, [&](const ResticSnapshot& s) { return s.shortId == entry.first; });
            });
    }));
    // Comes after the state is saved, so that a failed run is also recorded with its error for
    // each part.
    if (!failed.empty())
        return failf("Sicherung fehlgeschlagen: {}", joined(failed));
    return toJson(last);
}

} // namespace

std::string backupStatePath() {
    return joinPath(siteStateDir(), "backup.json");
}

// A missing file is normal and gives the default schedule with the floor as retention. A file that
// cannot be read or parsed is an error and not replaced by defaults, because changeState would
// then overwrite it and lose what it held. Takes no lock itself.
Result<BackupState> readBackupState(const proto::BackupKeep& floor) {
    // Starts as true so that a test run which skips the read below counts as having no file and
    // gets the defaults.
    bool missing = true;
    // Test mode reads only a state directory the test gave, never the machine's own.
    Result<std::string> text = fail("kein Zustand");
    if (!paths::dryRun() || !paths::env("PANEL_AGENT_STATE", "").empty())
        text = readFile(backupStatePath(), &missing);
    if (!text) {
        if (!missing)
            return std::unexpected(text.error());
        BackupState state;
        state.schedule = std::string(proto::defaultBackupSchedule);
        state.keep = floor;
        return state;
    }
    auto state = parseState(*text);
    if (!state)
        return std::unexpected(wrap("{} ist beschädigt: {}", state.error(), backupStatePath()));
    return state;
}

// The timer and the service share this name and differ only in suffix. The timer names no unit to
// start, so systemd takes the service of the same name.
std::string backupUnitName() {
    return std::string(build::slug) + "-backup";
}

// The schedule is a time of day without seconds: "02:30" becomes "*-*-* 02:30:00", daily at that
// time plus a random delay of up to 15 minutes. Persistent makes up for a run missed while the
// machine was off. The text goes in as it is, so it must be checked first, as backupSettings does.
std::string renderBackupTimer(const std::string& schedule) {
    return fmt::format(R"(# verwaltet von {slug} – Änderungen werden überschrieben
[Unit]
Description=Tägliche Sicherung aller Websites und des Panels

[Timer]
OnCalendar=*-*-* {schedule}:00
Persistent=true
RandomizedDelaySec=15min

[Install]
WantedBy=timers.target
)",
                       fmt::arg("slug", build::slug), fmt::arg("schedule", schedule));
}

// The service starts the agent along with it and waits for it to come up. As a oneshot it counts
// as starting until the command ends, and its low CPU and disk priority applies to that command.
// systemdWord prepares the path for use as a single word of ExecStart.
std::string renderBackupService(const std::string& program) {
    return fmt::format(R"(# verwaltet von {slug} – Änderungen werden überschrieben
[Unit]
Description=Sicherung aller Websites und des Panels
Wants={slug}-agent.service
After={slug}-agent.service

[Service]
Type=oneshot
ExecStart={exec} backup run
Nice=10
IOSchedulingClass=idle
)",
                       fmt::arg("slug", build::slug), fmt::arg("exec", systemdWord(program)));
}

// Compares each figure on its own: daily 3, weekly 8, monthly 2 against a floor of 7, 4, 2 gives
// 7, 8, 2.
proto::BackupKeep keepAtLeast(const proto::BackupKeep& keep, const proto::BackupKeep& floor) {
    return {std::max(keep.daily, floor.daily), std::max(keep.weekly, floor.weekly),
            std::max(keep.monthly, floor.monthly)};
}

// A conflict from requireBackupSetUp is taken to mean that no backup is set up, which still gives
// a status, without repository and with the default floor. Other errors are passed on, so that a
// broken setup does not look like a missing one.
Result<proto::BackupStatus> backupStatus() {
    std::optional<BackupSetup> setup;
    if (auto found = requireBackupSetUp())
        setup = std::move(*found);
    else if (found.error().kind() != ErrorKind::conflict)
        return std::unexpected(found.error());
    const proto::BackupKeep floor = setup ? setup->config.limits.floor : proto::defaultBackupFloor;
    std::lock_guard lock(stateLock());
    const BackupState state = TRY(readBackupState(floor));
    return statusOf(setup, state, floor);
}

Result<proto::JobStarted> backupRun() {
    BackupSetup setup = TRY(requireBackupSetUp());
    // Taken before the job starts, so that a caller who cannot have it gets the error at once and
    // no job is created. The job shares ownership and so keeps it beyond this call.
    std::shared_ptr<BackupSlot> slot = TRY(BackupSlot::take());
    const std::string id = startJob("backup.run", "Sicherung aller Websites und des Panels",
                                    [setup = std::move(setup), slot](ProgressWriter& log) mutable {
                                        Result<ojson> outcome = runBackupJob(log, setup);
                                        // Free before the job counts as ended: whoever sees it end
                                        // may start the next.
                                        slot.reset();
                                        return outcome;
                                    });
    return proto::JobStarted{id};
}

Result<proto::BackupSnapshotList> backupSnapshots(const proto::BackupDomainParams& p) {
    const std::string domain = asciiLower(trimSpace(p.domain));
    // Called only for its check; the name it returns is not needed. The domain is trimmed and in
    // lower case by now, so " Example.COM " is checked and looked up as "example.com".
    TRY(checkedSiteUser(domain));
    const BackupSetup setup = TRY(requireBackupSetUp());
    std::vector<ResticSnapshot> found = TRY(listSnapshots(setup, siteTag(domain)));
    BackupState state;
    {
        // Only the read of the state needs the lock. Restic was asked before, so a slow repository
        // does not hold up others waiting for the state.
        std::lock_guard lock(stateLock());
        state = TRY(readBackupState(setup.config.limits.floor));
    }
    // Newest first. The times are swapped between the two sides and the ids are not, so snapshots
    // of the same time follow in ascending order of id.
    std::ranges::sort(found, [](const ResticSnapshot& a, const ResticSnapshot& b) {
        return std::tie(b.time, a.shortId) < std::tie(a.time, b.shortId);
    });
    proto::BackupSnapshotList out;
    for (const ResticSnapshot& s : found) {
        proto::BackupSnapshot entry{s.shortId, s.time, std::nullopt, std::nullopt};
        // Size and files stay absent for a snapshot without stored figures, for example one whose
        // run ended before it saved its state.
        if (auto it = state.snapshots.find(s.shortId); it != state.snapshots.end()) {
            entry.size = it->second.size;
            entry.files = it->second.files;
        }
        out.snapshots.push_back(std::move(entry));
    }
    return out;
}

// The order matters: the values are checked before anything is written, then the units are
// changed, and the state comes last. If systemd refuses, the stored settings stay as they were. A
// new retention deletes nothing here; the next run applies it.
Result<proto::BackupStatus> backupSettings(const proto::BackupSettingsParams& p) {
    const BackupSetup setup = TRY(requireBackupSetUp());
    const proto::BackupKeep floor = setup.config.limits.floor;
    TRY(proto::checkBackupSettings(p, floor));
    // An absent schedule becomes the empty string, which stands for switched off in applySchedule,
    // nextRun and the state alike.
    const std::string schedule = p.schedule.value_or("");
    TRY(applySchedule(schedule));
    const BackupState state = TRY(changeState(floor, [&](BackupState& s) {
        s.schedule = schedule;
        s.keep = p.keep;
    }));
    return statusOf(setup, state, floor);
}

} // namespace zorna::agent

/*
 * Runs a site's scheduled tasks as pairs of systemd timer and service units, while the list of
 * tasks itself lives in the site's state. Applying a task checks the request and its schedule
 * first, then, under the domain's lock, checks the target, writes both unit files, saves the list
 * and switches the timer last. Deleting goes the other way round: units first, list last, so a
 * failure leaves a task that can be deleted again. Status and log are read back from systemctl and
 * journalctl by unit name; in test mode they answer with fixed samples.
 */
#include "agent/tasks.hpp"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "agent/domains.hpp"
#include "agent/php_versions.hpp"
#include "agent/runner.hpp"
#include "agent/site_check.hpp"
#include "agent/site_state.hpp"
#include "agent/systemd.hpp"
#include "agent/templates.hpp"
#include "core/file.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "paths/paths.hpp"

namespace zorna::agent {
namespace {

constexpr std::string_view errInvalidDomain = "ungültiger Domainname";
constexpr std::string_view errInvalidId = "ungültige Aufgaben-ID";
constexpr std::string_view errTaskNotFound = "Aufgabe nicht gefunden";
constexpr std::string_view errSchedule = "ungültiger Zeitplan";
constexpr std::string_view errScriptNotFound = "Skript nicht gefunden: {}";
constexpr std::string_view errOwnPathsOnly = "nur Pfade der eigenen Website";

// These limits count bytes, not characters: a schedule of 200 bytes passes and one of 201 is
// refused, and an umlaut in UTF-8 counts as two.
constexpr size_t maxScheduleBytes = 200;
constexpr size_t maxTargetBytes = 1024;
constexpr size_t maxLogLineBytes = 4096;
constexpr int journalLines = 200;

// What test mode answers for every task it is asked about.
constexpr int64_t sampleLastStart = 1767225600; // 2026-01-01T00:00:00Z
constexpr int64_t sampleNext = 1767229200;      // an hour later

// taskStatus asks the service and the timer for this same list. parseTaskShow takes the first
// three from the service's answer and the last from the timer's.
const std::string showProperties =
    "ExecMainStartTimestamp,Result,ExecMainStatus,NextElapseUSecRealtime";

Error refused(std::string text) {
    return Error(std::move(text), ErrorKind::refused);
}

// Lock, state and unit names all derive from this form, so " Example.DE " and "example.de" must
// end up the same. Applying it twice, as taskApply and then changeTasks do, changes nothing more.
std::string normalDomain(std::string_view domain) {
    return asciiLower(trimSpace(domain));
}

// The id becomes part of a file name and of systemctl arguments, so exactly eight characters from
// a-z and 0-9 pass: "a1b2c3d4" does, "A1b2c3d4" and "../x" do not. unitIdsOf uses the same rule to
// tell task units from other files.
Result<> checkId(std::string_view id) {
    const auto allowed = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
    if (id.size() != 8 || !std::ranges::all_of(id, allowed))
        return std::unexpected(refused(std::string(errInvalidId)));
    return {};
}

// Well-formed UTF-8 without control characters: systemd ignores a unit line that is not UTF-8,
// and a control character has no business in an argument or a schedule.
bool printableUtf8(std::string_view s) {
    for (size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x20 || c == 0x7f)
            return false;
        if (c < 0x80) {
            ++i;
            continue;
        }
        // n is the number of continuation bytes still to come and cp collects the payload bits.
        // For 0xC3 0xBC, n is 1 and cp starts as 0x03; the loop makes it 0x03 << 6 | 0x3C = 0xFC,
        // the letter ü.
        size_t n = 0;
        uint32_t cp = 0;
        if ((c & 0xe0) == 0xc0) {
            n = 1;
            cp = c & 0x1f;
        } else if ((c & 0xf0) == 0xe0) {
            n = 2;
            cp = c & 0x0f;
        } else if ((c & 0xf8) == 0xf0) {
            n = 3;
            cp = c & 0x07;
        } else {
            // A continuation byte without a lead byte, or a byte from 0xF8 up, cannot begin a
            // character.
            return false;
        }
        // i + n is the index of the character's last byte, so equality with the size already means
        // a cut-off character: 0xC3 alone gives 0 + 1 >= 1.
        if (i + n >= s.size())
            return false;
        for (size_t k = 1; k <= n; ++k) {
            const auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xc0) != 0x80)
                return false;
            cp = (cp << 6) | (cc & 0x3f);
        }
        // Indexed by n: the smallest code point that needs n + 1 bytes. Anything below is an
        // overlong form, such as 0xC0 0xAF, which would decode to a plain "/". The other tests
        // refuse values beyond U+10FFFF, surrogates and the control characters U+0080 to U+009F.
        const uint32_t least[] = {0, 0x80, 0x800, 0x10000};
        if (cp < least[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff) ||
            (cp >= 0x80 && cp < 0xa0))
            return false;
        i += n + 1;
    }
    return true;
}

// An empty argument is allowed: printableUtf8 accepts it and systemdWord later writes it as a pair
// of quotes, so the script still receives it at its position. Messages count arguments from 1.
Result<> checkArgs(const proto::TaskApplyParams& p) {
    if (p.kind == proto::taskKindUrl) {
        if (!p.args.empty())
            return std::unexpected(refused("Ein URL-Aufruf nimmt keine Argumente"));
        return {};
    }
    if (p.args.size() > proto::maxTaskArgs)
        return std::unexpected(
            refused(fmt::format("höchstens {} Argumente je Aufgabe", proto::maxTaskArgs)));
    for (size_t i = 0; i < p.args.size(); ++i)
        if (p.args[i].size() > proto::maxTaskArgBytes || !printableUtf8(p.args[i]))
            return std::unexpected(refused(
                fmt::format("Argument {}: höchstens {} Bytes, ohne Zeilenumbruch und Steuerzeichen",
                            i + 1, proto::maxTaskArgBytes)));
    return {};
}

// "Sun 2027-01-03 10:00:00 UTC", or with fractional seconds.
std::optional<Time> parseUtcElapse(std::string_view value) {
    if (!value.ends_with(" UTC"))
        return std::nullopt;
    // The example above loses " UTC", then the weekday up to the first blank, and the remaining
    // blank becomes a "T", which gives "2027-01-03T10:00:00Z" for the RFC 3339 parser. Values such
    // as "n/a" or an empty text have already failed the suffix test.
    value.remove_suffix(4);
    const size_t blank = value.find(' ');
    if (blank == std::string_view::npos)
        return std::nullopt;
    std::string text(value.substr(blank + 1));
    const size_t between = text.find(' ');
    if (between == std::string::npos)
        return std::nullopt;
    text[between] = 'T';
    auto t = parseRFC3339(text + "Z");
    if (!t)
        return std::nullopt;
    return *t;
}

std::string unitPath(const std::string& unit) {
    return joinPath(taskUnitDir(), unit);
}

bool isDirFd(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
}

// The components of a relative path, none empty, "." or "..".
std::optional<std::vector<std::string>> pathComponents(std::string_view path) {
    // A leading or doubled slash shows up as an empty part, so "/public/a.php" and "public//a.php"
    // both yield nothing. An empty path is different: it yields an empty list, so the caller has
    // to check the number of parts.
    std::vector<std::string> out;
    while (!path.empty()) {
        const size_t slash = path.find('/');
        const std::string_view part = path.substr(0, slash);
        if (part.empty() || part == "." || part == "..")
            return std::nullopt;
        out.emplace_back(part);
        path.remove_prefix(slash == std::string_view::npos ? path.size() : slash + 1);
        if (slash != std::string_view::npos && path.empty())
            return std::nullopt; // a trailing slash names a directory
    }
    return out;
}

// The characters of a URL's path and query that need no encoding (RFC 3986), and "%" for what
// is encoded. Brackets and braces stay out: curl would read them as a URL pattern.
bool urlChar(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
        return true;
    // Blanks, quotes, backslashes, "#" and all bytes outside ASCII are refused along with the
    // brackets; a path that needs them has to arrive percent-encoded.
    return std::string_view("-._~!$&'()*+,;=:@/?%").find(c) != std::string_view::npos;
}

// The site's PHP version: the one whose pool the agent wrote. Test mode writes no pool and
// takes the first installed version.
Result<std::string> sitePhpVersion(const std::string& domain) {
    // The first version in phpVersions' order that has a pool file wins. taskApply puts it into
    // ExecStart, so a unit names the version found when its files were written.
    const std::vector<std::string> versions = phpVersions();
    for (const std::string& v : versions)
        if (pathExists(poolPath(domain, v)))
            return v;
    if (paths::dryRun() && !versions.empty())
        return versions.front();
    return failf("kein PHP-FPM-Pool für {} vorhanden", domain);
}

// Whether the vhost serves TLS; in test mode, which writes none, it does not.
bool siteServesTls(const std::string& domain) {
    // The newline and the four blanks belong to the match, so this depends on how the vhost is
    // laid out: with another indentation the site would count as plain HTTP, and taskCommand would
    // build an http address on port 80. A vhost that cannot be read counts as having no TLS as
    // well.
    auto text = readFile(vhostPath(domain));
    return text && text->find("\n    listen 443 ssl") != std::string::npos;
}

std::string timerOf(const std::string& unit) {
    return unit + ".timer";
}
std::string serviceOf(const std::string& unit) {
    return unit + ".service";
}

Result<> systemctlCall(const std::vector<std::string>& args) {
    if (RunResult r = systemd::call(args); r.error)
        return std::unexpected(*r.error);
    return {};
}

// Stops the task's timer and service and removes both unit files. A unit systemd does not know
// (never loaded, or already gone) is no failure; the files must go.
Result<> removeUnits(const std::string& user, const std::string& id) {
    // The timer has to go before the service: stopped in the other order, it could start the
    // service again in between.
    const std::string unit = taskUnitName(user, id);
    if (RunResult r = systemd::call({"disable", "--now", timerOf(unit)}); r.error)
        logf("{} nicht abgeschaltet: {}", timerOf(unit), r.error->message());
    if (RunResult r = systemd::call({"stop", serviceOf(unit)}); r.error)
        logf("{} nicht angehalten: {}", serviceOf(unit), r.error->message());
    for (const std::string& file : {timerOf(unit), serviceOf(unit)}) {
        const std::string path = unitPath(file);
        // Outside test mode a file that is already gone counts as removed, so a call repeated
        // after a partial failure gets through. Any other unlink error is returned at once and may
        // leave the second file in place.
        if (paths::dryRun()) {
            removeFile(path);
        } else if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
            return std::unexpected(errnoError(errno, "unlink " + path));
        }
    }
    return {};
}

// A failed unit would otherwise stay listed, as failed, after its file went.
void forgetUnits(const std::string& user, const std::vector<std::string>& ids) {
    // One call covers both units of each id. Callers send it after daemon-reload, and its result
    // is ignored because the removal is complete by then.
    std::vector<std::string> args = {"reset-failed"};
    for (const std::string& id : ids) {
        args.push_back(serviceOf(taskUnitName(user, id)));
        args.push_back(timerOf(taskUnitName(user, id)));
    }
    (void)systemd::call(args);
}

// The ids of the user's task units in taskUnitDir(): a unit whose task the state lost still goes.
std::vector<std::string> unitIdsOf(const std::string& user) {
    std::vector<std::string> ids;
    // With an empty id the name ends in "-", so the prefix for user w_a does not match the units
    // of w_ab. Should a longer name still match, what remains after the prefix is not a valid id
    // and checkId drops it.
    const std::string prefix = taskUnitName(user, "");
    DIR* d = ::opendir(taskUnitDir().c_str());
    // A directory that cannot be opened gives an empty list, not an error; removeSiteTasks then
    // relies on the ids in the state.
    if (!d)
        return ids;
    // readdir on a stream of its own, never shared between threads.
    while (const dirent* entry = ::readdir(d)) { // NOLINT(concurrency-mt-unsafe)
        std::string_view name = entry->d_name;
        if (!name.starts_with(prefix))
            continue;
        name.remove_prefix(prefix.size());
        for (std::string_view suffix : {".timer", ".service"})
            if (name.ends_with(suffix) && checkId(name.substr(0, name.size() - suffix.size())))
                ids.emplace_back(name.substr(0, name.size() - suffix.size()));
    }
    ::closedir(d);
    // A task normally has two files and so contributes its id twice. unique drops only
    // neighbouring duplicates, hence the sort before it.
    std::ranges::sort(ids);
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    return ids;
}

// The checked site with its tasks, under the domain's lock.
template <class T, class F> Result<T> changeTasks(std::string_view rawDomain, F body) {
    const std::string domain = normalDomain(rawDomain);
    if (!proto::validDomain(domain))
        return fail(ErrorKind::refused, std::string(errInvalidDomain));
    // The body's result leaves the lock callback through this variable, since the callback itself
    // returns no value. The text it starts with is replaced as soon as the body has run.
    Result<T> out = fail("nicht ausgeführt");
    TRY(withDomainLock(domain, [&]() -> Result<> {
        const std::string user = TRY(checkedSiteUser(domain));
        // A failure of the body stays in out, and the callback still reports success. The TRY
        // around withDomainLock therefore returns early only when the lock or checkedSiteUser
        // fails.
        out = body(domain, user);
        return {};
    }));
    return out;
}

// Returns end() for an unknown id. The iterator points into the caller's vector and is good only
// until that vector grows, so callers decide between replacing and appending before they touch the
// list.
std::vector<proto::TaskSpec>::iterator findTask(std::vector<proto::TaskSpec>& tasks,
                                                const std::string& id) {
    return std::ranges::find_if(tasks, [&](const proto::TaskSpec& t) { return t.id == id; });
}

Result<std::vector<proto::TaskSpec>> loadTasks(const std::string& domain) {
    SiteState state = TRY(readSiteState(domain));
    return std::move(state.tasks);
}

Result<> saveTasks(const std::string& domain, std::vector<proto::TaskSpec> tasks) {
    // Only the task list is replaced; whatever else the state holds stays as updateSiteState
    // handed it in.
    return updateSiteState(domain, [&](SiteState& state) -> Result<> {
        state.tasks = std::move(tasks);
        return {};
    });
}

// Both unit files written; the caller holds the domain's lock.
Result<> writeUnits(const TaskSite& site, const proto::TaskSpec& task,
                    const std::string& scriptPath) {
    const std::string unit = taskUnitName(site.layout.user, task.id);
    const std::string service =
        renderTaskService(site.layout, task, taskCommand(site, task, scriptPath));
    if (paths::dryRun()) {
        // The + 1 steps over the newline, so at stands on "ExecStart=" and the log line ends
        // before the next newline. The files are written in test mode as well.
        const size_t at = service.find("\nExecStart=") + 1;
        logf("[test] {}: {}", serviceOf(unit), service.substr(at, service.find('\n', at) - at));
    }
    // Writing alone has no effect on a loaded unit; systemd takes up the new text at the
    // daemon-reload in switchUnits.
    TRY(writeFile(unitPath(serviceOf(unit)), service, 0644));
    return writeFile(unitPath(timerOf(unit)), renderTaskTimer(site.layout, task), 0644);
}

// systemd told of the units, and the timer switched as the task says.
Result<> switchUnits(const std::string& user, const proto::TaskSpec& task) {
    // daemon-reload has to come first, or systemd would switch the timer by the definition it
    // loaded earlier. A task that is switched off keeps both unit files, so taskRun can still
    // start its service by hand.
    const std::string unit = taskUnitName(user, task.id);
    TRY(systemctlCall({"daemon-reload"}));
    if (task.enabled)
        return systemctlCall({"enable", "--now", timerOf(unit)});
    return systemctlCall({"disable", "--now", timerOf(unit)});
}

// The target checked for its kind: a PHP task's script path (absolute), nothing for a URL.
Result<std::string> checkTarget(const SiteLayout& site, const proto::TaskApplyParams& p) {
    if (p.kind == proto::taskKindUrl) {
        TRY(checkTaskUrlPath(p.target));
        return std::string();
    }
    // Test mode skips the look at the file itself, but the rules for the path still apply.
    return checkTaskScript(site.root, p.target, !paths::dryRun());
}

proto::TaskRunState sampleRunState() {
    proto::TaskRunState state;
    state.lastStart = Time::fromUnix(sampleLastStart);
    state.result = "success";
    state.status = 0;
    state.next = Time::fromUnix(sampleNext);
    return state;
}

// The value of "Key=" in systemctl show's output; absent where the key is.
std::optional<std::string_view> showValue(std::string_view show, std::string_view key) {
    // The "=" has to follow the key directly, so asking for "Result" does not match a longer key
    // that begins the same way. A key without a value gives an empty text, which differs from an
    // absent key. The returned view points into show, which must outlive it.
    while (!show.empty()) {
        const size_t lf = show.find('\n');
        std::string_view line = show.substr(0, lf);
        show.remove_prefix(lf == std::string_view::npos ? show.size() : lf + 1);
        if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == '=')
            return trimSpace(line.substr(key.size() + 1));
    }
    return std::nullopt;
}

// "@1767434400" (--timestamp=unix), perhaps with a fraction, or systemd's own style in UTC
// ("Mon 2027-01-04 03:17:00 UTC"); empty, "n/a" or zero for none.
std::optional<Time> showTimestamp(std::optional<std::string_view> value) {
    if (value && !value->starts_with('@'))
        return parseUtcElapse(*value);
    if (!value)
        return std::nullopt;
    std::string_view digits = value->substr(1);
    // A fraction is cut off: "@1767434400.25" leaves 1767434400. Without a dot, find gives npos
    // and substr keeps everything.
    digits = digits.substr(0, digits.find('.'));
    // At most 12 digits reach stoll, which would throw on a number too large for its type.
    if (digits.empty() || digits.size() > 12 ||
        !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    const int64_t seconds = std::stoll(std::string(digits));
    if (seconds == 0)
        return std::nullopt;
    return Time::fromUnix(seconds);
}

} // namespace

std::string taskUnitDir() {
    return paths::env("PANEL_SYSTEMD_DIR", "/etc/systemd/system");
}

// The user stands before the id so that unitIdsOf can pass an empty id and get the prefix shared
// by all of that user's units.
std::string taskUnitName(const std::string& user, const std::string& id) {
    return fmt::format("{}-task-{}-{}", build::slug, user, id);
}

// Quotes one word for ExecStart, where systemd splits at blanks, expands "%" specifiers and
// replaces "$" variables. The word 5% of "x" becomes "5%% of \"x\"" and reaches the program
// unchanged. Control characters are not escaped here; for task arguments checkArgs has refused
// them before.
std::string systemdWord(std::string_view word) {
    std::string out = "\"";
    for (char c : word) {
        switch (c) {
        case '\\':
            out += "\\\\";
            break;
        case '"':
            out += "\\\"";
            break;
        case '%':
            out += "%%";
            break;
        case '$':
            out += "$$";
            break;
        default:
            out += c;
        }
    }
    out += '"';
    return out;
}

Result<CalendarRuns> parseCalendarOutput(std::string_view output) {
    struct Line {
        std::string_view key;
        std::string_view value;
    };
    // Key and value are views into output, so the lines are valid only while the caller's text is.
    std::vector<Line> lines;
    while (!output.empty()) {
        const size_t lf = output.find('\n');
        const std::string_view line = output.substr(0, lf);
        output.remove_prefix(lf == std::string_view::npos ? output.size() : lf + 1);
        // The colon counts only with a blank after it, and only the first such pair splits the
        // line, so the colons in "Normalized form: *-*-* 10:00:00" stay in the value. Lines
        // without the pair, such as blank ones, are dropped.
        const size_t colon = line.find(": ");
        if (colon != std::string_view::npos)
            lines.push_back({trimSpace(line.substr(0, colon)), trimSpace(line.substr(colon + 2))});
    }
    CalendarRuns runs;
    bool normalizedSeen = false;
    std::vector<std::optional<Time>> elapses;
    for (size_t i = 0; i < lines.size(); ++i) {
        const Line& line = lines[i];
        if (line.key == "Normalized form") {
            if (normalizedSeen)
                break; // a second expression's block
            normalizedSeen = true;
            runs.normalized = std::string(line.value);
            continue;
        }
        // An "(in UTC)" line is passed over here as well, because it was already read together
        // with the line before it.
        if (line.key != "Next elapse" && !line.key.starts_with("Iter. #"))
            continue;
        // "never" takes a place in the list without a time, so that elapses[0] always stands for
        // the first run and elapses[1] for the second.
        if (line.value == "never") {
            elapses.emplace_back(std::nullopt);
            continue;
        }
        // Where the local zone is not UTC, the next line gives the same instant in UTC.
        const bool inUtc = i + 1 < lines.size() && lines[i + 1].key == "(in UTC)";
        const std::optional<Time> t = parseUtcElapse(inUtc ? lines[i + 1].value : line.value);
        if (!t)
            return failf("Ausgabe von systemd-analyze nicht verstanden: {}", line.value);
        elapses.push_back(t);
    }
    if (!normalizedSeen || runs.normalized.empty() || elapses.empty())
        return fail("Ausgabe von systemd-analyze nicht verstanden");
    runs.next = elapses[0];
    if (elapses.size() > 1)
        runs.second = elapses[1];
    return runs;
}

Result<proto::TaskApplied> judgeCalendar(const CalendarRuns& runs) {
    // No next run means the expression lies wholly in the past or matches no date. The normalized
    // text is checked again because it is what goes into the timer file, where a line break would
    // begin a new setting.
    if (!runs.next || !printableUtf8(runs.normalized))
        return std::unexpected(refused(std::string(errSchedule)));
    // Compared in nanoseconds, hence the factor. A gap of exactly minTaskIntervalSeconds passes
    // and a shorter one is refused; an expression that elapses just once more has no second run
    // and passes too.
    if (runs.second && runs.second->nanosSince(*runs.next) < minTaskIntervalSeconds * 1'000'000'000)
        return std::unexpected(refused(std::string(errSchedule)));
    return proto::TaskApplied{runs.normalized, *runs.next};
}

Result<proto::TaskApplied> checkSchedule(std::string_view expression) {
    const std::string_view trimmed = trimSpace(expression);
    if (trimmed.empty() || trimmed.size() > maxScheduleBytes || !printableUtf8(trimmed))
        return std::unexpected(refused(std::string(errSchedule)));
    DirectOptions options;
    options.capture = Capture::stdoutOnly;
    options.limit = std::chrono::seconds(30);
    // Two iterations give judgeCalendar the gap it measures. The "--" ends the options, so an
    // expression beginning with "-" is still read as an expression. This is a direct call and runs
    // in test mode too.
    RunResult r = runDirect(options, "systemd-analyze",
                            {"calendar", "--iterations=2", "--", std::string(trimmed)});
    if (r.error)
        return std::unexpected(refused(std::string(errSchedule)));
    const CalendarRuns runs = TRY(parseCalendarOutput(r.output));
    return judgeCalendar(runs);
}

Result<std::string> checkTaskScript(const std::string& root, std::string_view target,
                                    bool checkFile) {
    const Error notFound = refused(fmt::format(fmt::runtime(errScriptNotFound), target));
    // Length and characters are checked before the path is split; a target that fails either is
    // treated like one with a bad component.
    const std::optional<std::vector<std::string>> parts =
        target.size() <= maxTargetBytes && printableUtf8(target) ? pathComponents(target)
                                                                 : std::nullopt;
    // At least a directory and a name are needed: "private/cron/run.php" has three parts and
    // passes, while "public" alone, "run.php" and "logs/run.php" are refused.
    if (!parts || parts->size() < 2 || ((*parts)[0] != "public" && (*parts)[0] != "private"))
        return std::unexpected(notFound);
    std::string path = joinPath(root, std::string(target));
    if (!checkFile)
        return path;
    // Root's parents belong to root; from Root on, every component is the site user's to swap.
    UniqueFd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir)
        return std::unexpected(notFound);
    // Opens all parts but the last, each from the descriptor of the one before: for
    // "private/cron/run.php" first private, then cron. A link at any of these places makes openat
    // fail because of O_NOFOLLOW.
    for (size_t i = 0; i + 1 < parts->size(); ++i) {
        UniqueFd next(::openat(dir.get(), (*parts)[i].c_str(),
                               O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next || !isDirFd(next.get()))
            return std::unexpected(notFound);
        dir = std::move(next);
    }
    // O_PATH opens neither a FIFO nor a device, and with O_NOFOLLOW a link is opened itself.
    UniqueFd file(::openat(dir.get(), parts->back().c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    // The type is read from the opened descriptor, not by name, so it belongs to the very entry
    // that was found. A link, a directory or a FIFO is not a regular file and is refused.
    struct stat st {};
    if (!file || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return std::unexpected(notFound);
    return path;
}

// taskCommand puts the target straight after the host name, so the leading slash is what ends that
// name: "a.de" followed by ".b/x" would address the host a.de.b instead.
Result<> checkTaskUrlPath(std::string_view target) {
    if (!target.starts_with('/') || target.starts_with("//") || target.size() > maxTargetBytes ||
        !std::ranges::all_of(target, urlChar))
        return std::unexpected(refused(std::string(errOwnPathsOnly)));
    return {};
}

// Gives the program and its arguments as separate, unquoted words; quoting is left to
// renderTaskService. PHP tasks get open_basedir and disable_functions on the command line because
// PHP's command-line program does not read the FPM pool's settings.
std::vector<std::string> taskCommand(const TaskSite& site, const proto::TaskSpec& task,
                                     const std::string& scriptPath) {
    if (task.kind == proto::taskKindUrl) {
        const std::string& name = site.layout.domain;
        return {"/usr/bin/curl",
                "-fsS",
                "--max-time",
                "300",
                "--resolve",
                fmt::format("{}:{}:127.0.0.1", name, site.ssl ? 443 : 80),
                fmt::format("{}://{}{}", site.ssl ? "https" : "http", name, task.target)};
    }
    // Everything after the script is the script's own: PHP takes no option from there.
    std::vector<std::string> out = {"/usr/bin/php" + site.php,
                                    "-d",
                                    "open_basedir=" + poolOpenBasedir(site.layout),
                                    "-d",
                                    "disable_functions=" + std::string(poolDisabledFunctions()),
                                    scriptPath};
    // Each argument remains one word: "a b" is quoted later and arrives at the script as a single
    // argument.
    out.insert(out.end(), task.args.begin(), task.args.end());
    return out;
}

namespace {

// Unit settings take specifiers: a path or schedule with "%" must reach systemd unchanged.
std::string unitValue(std::string_view value) {
    // Unlike systemdWord this adds no quotes and leaves "$" alone, since a setting such as
    // OnCalendar is not split and expanded like a command line.
    std::string out;
    for (char c : value) {
        out += c;
        if (c == '%')
            out += '%';
    }
    return out;
}

// The id is inserted as it is: one that passed checkId contains neither "%" nor a line break.
std::string unitHead(const SiteLayout& site, const proto::TaskSpec& task) {
    return fmt::format("# verwaltet von {} – Änderungen werden überschrieben\n"
                       "[Unit]\n"
                       "Description=Geplante Aufgabe {} von {}\n",
                       build::slug, task.id, site.domain);
}

} // namespace

// The timer names no unit, so systemd starts the service of the same name; timerOf and serviceOf
// must therefore share one stem. Persistent=true makes up for a run missed while the timer was
// inactive, such as during a shutdown. AccuracySec=1s replaces systemd's default window of one
// minute.
std::string renderTaskTimer(const SiteLayout& site, const proto::TaskSpec& task) {
    return unitHead(site, task) + fmt::format(R"(
[Timer]
OnCalendar={}
Persistent=true
AccuracySec=1s

[Install]
WantedBy=timers.target
)",
                                              unitValue(task.schedule));
}

std::string renderTaskService(const SiteLayout& site, const proto::TaskSpec& task,
                              const std::vector<std::string>& command) {
    std::string exec;
    for (const std::string& word : command) {
        if (!exec.empty())
            exec += ' ';
        exec += systemdWord(word);
    }
    // Only the root needs unitValue. The command's words were already escaped by systemdWord, and
    // a second pass would turn "%%" into "%%%%".
    const std::string root = unitValue(site.root);
    // A oneshot unit counts as starting until its command ends, so a timer that elapses meanwhile
    // starts no second copy, and TimeoutStartSec limits the whole run to an hour.
    // ProtectSystem=strict makes the file system read-only, and ReadWritePaths opens the site's
    // root again; without it no script could write to its own site. UMask=0027 leaves new files
    // readable for the group and closed to others.
    return unitHead(site, task) + fmt::format(R"(
[Service]
Type=oneshot
User={user}
Group={user}
WorkingDirectory={root}
ExecStart={exec}
Nice=10
TimeoutStartSec=1h
UMask=0027
NoNewPrivileges=yes
PrivateTmp=yes
ProtectSystem=strict
ReadWritePaths={root}
ProtectHome=yes
PrivateDevices=yes
ProtectProc=invisible
ProcSubset=pid
ProtectKernelTunables=yes
ProtectKernelModules=yes
ProtectKernelLogs=yes
ProtectControlGroups=yes
ProtectClock=yes
ProtectHostname=yes
RestrictNamespaces=yes
RestrictRealtime=yes
RestrictSUIDSGID=yes
LockPersonality=yes
RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6
SystemCallFilter=@system-service
MemoryMax=1G
)",
                                              fmt::arg("user", site.user), fmt::arg("root", root),
                                              fmt::arg("exec", exec));
}

proto::TaskRunState parseTaskShow(std::string_view serviceShow, std::string_view timerShow) {
    proto::TaskRunState state;
    state.lastStart = showTimestamp(showValue(serviceShow, "ExecMainStartTimestamp"));
    // systemd reports "success" and status 0 also for a service that has not run yet, so result
    // and status are read only when there is a start time.
    if (state.lastStart) {
        if (auto result = showValue(serviceShow, "Result"); result && !result->empty())
            state.result = std::string(*result);
        // Nine digits at most keep stoll within its range; any other text leaves the status unset.
        if (auto status = showValue(serviceShow, "ExecMainStatus");
            status && !status->empty() && status->size() <= 9 &&
            std::ranges::all_of(*status, [](char c) { return c >= '0' && c <= '9'; }))
            state.status = std::stoll(std::string(*status));
    }
    // Independent of the last run: a new task has a next time and no start, and a stopped timer
    // has no next time.
    state.next = showTimestamp(showValue(timerShow, "NextElapseUSecRealtime"));
    return state;
}

// Everything that needs no site data is checked before the lock is taken. That includes the
// schedule, since systemd-analyze may take up to 30 seconds and would otherwise hold up other work
// on the domain.
Result<proto::TaskApplied> taskApply(const proto::TaskApplyParams& p) {
    TRY(checkId(p.id));
    if (p.kind != proto::taskKindPhp && p.kind != proto::taskKindUrl)
        return std::unexpected(refused(fmt::format("unbekannte Art der Aufgabe: {}", p.kind)));
    TRY(checkArgs(p));
    const std::string domain = normalDomain(p.domain);
    if (!proto::validDomain(domain))
        return fail(ErrorKind::refused, std::string(errInvalidDomain));
    const proto::TaskApplied schedule = TRY(checkSchedule(p.schedule));
    return changeTasks<proto::TaskApplied>(
        domain, [&](const std::string& d, const std::string&) -> Result<proto::TaskApplied> {
            TaskSite site;
            site.layout = siteLayout(d);
            const std::string scriptPath = TRY(checkTarget(site.layout, p));
            std::vector<proto::TaskSpec> tasks = TRY(loadTasks(d));
            auto it = findTask(tasks, p.id);
            // The limit applies to new ids only, so a site that already has the maximum can still
            // change its existing tasks.
            if (it == tasks.end() && tasks.size() >= proto::maxTasks)
                return std::unexpected(refused(
                    fmt::format("höchstens {} geplante Aufgaben je Website", proto::maxTasks)));
            // The state keeps the schedule in systemd's normalized form, not as it was typed, and
            // the timer is rendered from that same text.
            proto::TaskSpec task{p.id, p.kind, p.target, p.args, schedule.schedule, p.enabled};
            if (task.kind == proto::taskKindPhp) {
                site.php = TRY(sitePhpVersion(d));
                const std::string program = "/usr/bin/php" + site.php;
                if (!paths::dryRun() && !isExecutableFile(program))
                    return failf("{} ist nicht installiert", program);
            } else {
                site.ssl = siteServesTls(d);
            }
            if (it == tasks.end())
                tasks.push_back(task);
            else
                *it = task;
            // The order matters when a step fails. Without unit files the list stays as it was.
            // Once the list is saved, a failing switchUnits leaves a task that is known and can be
            // applied again under the same id, which repeats all steps.
            TRY(writeUnits(site, task, scriptPath));
            TRY(saveTasks(d, tasks));
            TRY(switchUnits(site.layout.user, task));
            return schedule;
        });
}

Result<proto::NoData> taskDelete(const proto::TaskIdParams& p) {
    TRY(checkId(p.id));
    return changeTasks<proto::NoData>(
        p.domain, [&](const std::string& d, const std::string& user) -> Result<proto::NoData> {
            std::vector<proto::TaskSpec> tasks = TRY(loadTasks(d));
            auto it = findTask(tasks, p.id);
            const std::string unit = taskUnitName(user, p.id);
            // One remaining unit file is enough to go on, so units whose task is no longer in the
            // state can still be deleted by id.
            const bool unitsThere =
                pathExists(unitPath(timerOf(unit))) || pathExists(unitPath(serviceOf(unit)));
            if (it == tasks.end() && !unitsThere && !paths::dryRun())
                return fail(ErrorKind::notFound, std::string(errTaskNotFound));
            // Units go before the list entry: if removing or reloading fails, the task is still
            // listed and the call can be repeated.
            TRY(removeUnits(user, p.id));
            TRY(systemctlCall({"daemon-reload"}));
            forgetUnits(user, {p.id});
            if (it != tasks.end()) {
                tasks.erase(it);
                TRY(saveTasks(d, tasks));
            }
            return proto::NoData{};
        });
}

Result<proto::NoData> taskRun(const proto::TaskIdParams& p) {
    TRY(checkId(p.id));
    return changeTasks<proto::NoData>(
        p.domain, [&](const std::string& d, const std::string& user) -> Result<proto::NoData> {
            std::vector<proto::TaskSpec> tasks = TRY(loadTasks(d));
            if (findTask(tasks, p.id) == tasks.end() && !paths::dryRun())
                return fail(ErrorKind::notFound, std::string(errTaskNotFound));
            // Without --no-block systemctl would wait until the oneshot service has finished, up
            // to its limit of an hour, with the domain's lock held the whole time. Success
            // therefore means that the start was queued, not that the task succeeded.
            TRY(systemctlCall({"start", "--no-block", serviceOf(taskUnitName(user, p.id))}));
            return proto::NoData{};
        });
}

// Reads without changeTasks, so a slow systemctl does not hold the domain's lock from here.
Result<proto::TaskStatusList> taskStatus(const proto::TaskDomainParams& p) {
    const std::string domain = normalDomain(p.domain);
    const std::string user = TRY(checkedSiteUser(domain));
    const std::vector<proto::TaskSpec> tasks = TRY(loadTasks(domain));
    proto::TaskStatusList out;
    for (const proto::TaskSpec& task : tasks) {
        const std::string unit = taskUnitName(user, task.id);
        if (paths::dryRun()) {
            for (const std::string& u : {serviceOf(unit), timerOf(unit)})
                logf("[test] systemctl show --timestamp=unix -p {} {}", showProperties, u);
            out.tasks[task.id] = sampleRunState();
            continue;
        }
        // Two queries per task, each with its own limit in showUnit. If either gives nothing, the
        // whole call fails instead of returning a list with gaps.
        const std::optional<std::string> service =
            systemd::showUnit(serviceOf(unit), showProperties);
        const std::optional<std::string> timer = systemd::showUnit(timerOf(unit), showProperties);
        if (!service || !timer)
            return failf("Zustand von {} nicht gelesen", unit);
        out.tasks[task.id] = parseTaskShow(*service, *timer);
    }
    return out;
}

Result<proto::TaskLog> taskLog(const proto::TaskIdParams& p) {
    TRY(checkId(p.id));
    const std::string domain = normalDomain(p.domain);
    const std::string user = TRY(checkedSiteUser(domain));
    std::vector<proto::TaskSpec> tasks = TRY(loadTasks(domain));
    if (findTask(tasks, p.id) == tasks.end() && !paths::dryRun())
        return fail(ErrorKind::notFound, std::string(errTaskNotFound));
    const std::string unit = serviceOf(taskUnitName(user, p.id));
    const std::vector<std::string> args = {
        "-u", unit, "-n", std::to_string(journalLines), "-o", "short-iso", "--no-pager"};
    if (paths::dryRun()) {
        logf("[test] journalctl -u {} -n {} -o short-iso --no-pager", unit, journalLines);
        return proto::TaskLog{{fmt::format("2026-01-01T00:00:00+0000 localhost systemd[1]: "
                                           "Starting {}...",
                                           unit),
                               fmt::format("2026-01-01T00:00:01+0000 localhost systemd[1]: "
                                           "Finished {}.",
                                           unit)}};
    }
    DirectOptions options;
    options.capture = Capture::stdoutOnly;
    options.limit = std::chrono::seconds(60);
    RunResult r = runDirect(options, "journalctl", args);
    if (r.error)
        return std::unexpected(wrap("Ausgabe von {} nicht gelesen: {}", *r.error, unit));
    proto::TaskLog log;
    std::string_view rest = r.output;
    // Takes one line per turn; a last line without a newline is still used, because npos makes
    // substr and remove_prefix take all that is left.
    while (!rest.empty()) {
        const size_t lf = rest.find('\n');
        std::string_view line = rest.substr(0, lf);
        rest.remove_prefix(lf == std::string_view::npos ? rest.size() : lf + 1);
        if (line == "-- No entries --")
            continue;
        if (line.size() > maxLogLineBytes)
            line = line.substr(0, maxLogLineBytes);
        log.lines.emplace_back(line);
    }
    // journalctl counts entries, and an entry with line breaks prints several lines, so more than
    // 200 can arrive. The oldest are dropped: of 203 lines the first three go.
    if (log.lines.size() > static_cast<size_t>(journalLines))
        log.lines.erase(log.lines.begin(),
                        log.lines.end() - static_cast<std::ptrdiff_t>(journalLines));
    return log;
}

// Takes no lock itself and leaves the task list in the state untouched. The user comes from
// sysUserOf, without the checks of checkedSiteUser.
Result<> removeSiteTasks(const std::string& domain) {
    const std::string user = sysUserOf(domain);
    // Merges the ids found as unit files with those in the state, each once. A state that cannot
    // be read is passed over, and the files alone then decide.
    std::set<std::string> ids;
    for (const std::string& id : unitIdsOf(user))
        ids.insert(id);
    if (auto tasks = loadTasks(domain))
        for (const proto::TaskSpec& task : *tasks)
            ids.insert(task.id);
    if (ids.empty())
        return {};
    // Stops at the first id that fails. Unit files not yet removed are found again by unitIdsOf,
    // so a second call picks up where this one ended.
    for (const std::string& id : ids)
        if (auto removed = removeUnits(user, id); !removed)
            return std::unexpected(
                wrap("Geplante Aufgaben von {} nicht entfernt: {}", removed.error(), domain));
    if (auto reloaded = systemctlCall({"daemon-reload"}); !reloaded)
        return std::unexpected(
            wrap("Geplante Aufgaben von {} nicht entfernt: {}", reloaded.error(), domain));
    forgetUnits(user, {ids.begin(), ids.end()});
    return {};
}

} // namespace zorna::agent

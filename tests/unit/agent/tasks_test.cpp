// A site's scheduled tasks: the quoting of ExecStart's words (checked by systemd-analyze verify
// itself), systemd-analyze calendar's output, the unit text, systemctl show's figures, and the
// actions against a scratch site whose systemctl and journalctl are stand-ins that record their
// calls, with the scripts checked in a real tree that holds links.
#include "agent/tasks.hpp"

#include <cstdlib>
#include <filesystem>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "agent/domains.hpp"
#include "agent/site_layout.hpp"
#include "agent/site_state.hpp"
#include "agent/templates.hpp"
#include "core/file.hpp"
#include "core/process.hpp"
#include "job_fixtures.hpp"

namespace zorna::agent {
namespace {

// No test of this program may touch the machine's units: every domain deletion of the other
// tests removes the site's task units.
const bool isolated = [] {
    ::setenv("PANEL_SYSTEMD_DIR", "/nonexistent/zorna-unit-tests/systemd", 0);
    // Runs while the constant is initialised; the 0 given to setenv above lets a directory already
    // set in the environment stand.
    return true;
}();

using testing::AccountLookupOverride;
using testing::EnvOverride;
using testing::FakeBin;
using testing::ScratchDir;
using testing::SystemPathsOverride;

// Arguments that systemd would otherwise read as quoting, escapes, specifiers, variables or a
// second command.
const std::vector<std::string> trickyArgs = {
    "plain",      "two words", "100%",        "%n %h %% %z", "$HOME",   "${PATH}", "$$",
    "\"quoted\"", "it's",      "back\\slash", "\\n",         "end\\",   ";",       "a;b",
    "\\;",        "--",        "-d",          "x=1",         "Grüße ✓", "   ",     "",
};

// Each word comes out in double quotes, with backslash and double quote escaped by a backslash and
// % and $ doubled: 100% becomes "100%%" and $HOME becomes "$$HOME". A semicolon, an apostrophe and
// UTF-8 text need nothing beyond the quotes, and the empty word must still appear as "" or the
// argument would be lost.
TEST(SystemdWord, EscapesQuotesBackslashesSpecifiersAndVariables) {
    // Reading the constant ties this test to the initialiser that points PANEL_SYSTEMD_DIR away
    // from the machine's units.
    ASSERT_TRUE(isolated);
    struct Case {
        std::string word;
        std::string quoted;
    } cases[] = {
        {"plain", R"("plain")"},
        {"", R"("")"},
        {"two words", R"("two words")"},
        {"100%", R"("100%%")"},
        {"$HOME", R"("$$HOME")"},
        {"\"x\"", R"("\"x\"")"},
        {"a\\b", R"("a\\b")"},
        {"end\\", R"("end\\")"},
        {";", R"(";")"},
        {"it's", R"("it's")"},
        {"Grüße", "\"Grüße\""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(systemdWord(c.word), c.quoted) << c.word;
}

// Output of systemd 252's "systemd-analyze calendar --iterations=2" as printed on Debian 12.
TEST(CalendarOutput, NormalisedFormAndTheFirstTwoElapsesInUtc) {
    // next and second are empty where systemd prints no such elapse: an expression with a single
    // date has no second one, and one in the past has neither.
    struct Case {
        const char* name;
        std::string output;
        std::string normalized;
        std::optional<std::string> next; // RFC 3339 in UTC
        std::optional<std::string> second;
    } cases[] = {
        {"UTC machine",
         "  Original form: hourly\n"
         "Normalized form: *-*-* *:00:00\n"
         "    Next elapse: Sun 2027-01-03 10:00:00 UTC\n"
         "       From now: 4min 41s left\n"
         "       Iter. #2: Sun 2027-01-03 11:00:00 UTC\n"
         "       From now: 1h 4min left\n",
         "*-*-* *:00:00", "2027-01-03T10:00:00Z", "2027-01-03T11:00:00Z"},
        {"local zone: the (in UTC) lines count",
         "  Original form: daily\n"
         "Normalized form: *-*-* 00:00:00\n"
         "    Next elapse: Mon 2027-01-04 00:00:00 CET\n"
         "       (in UTC): Sun 2027-01-03 23:00:00 UTC\n"
         "       From now: 13h left\n"
         "       Iter. #2: Tue 2027-01-05 00:00:00 CET\n"
         "       (in UTC): Mon 2027-01-04 23:00:00 UTC\n"
         "       From now: 1 day 13h left\n",
         "*-*-* 00:00:00", "2027-01-03T23:00:00Z", "2027-01-04T23:00:00Z"},
        {"already normal, without the original form",
         "Normalized form: *-*-* 04:30:00\n"
         "    Next elapse: Mon 2027-01-04 04:30:00 UTC\n"
         "       From now: 18h left\n"
         "       Iter. #2: Tue 2027-01-05 04:30:00 UTC\n"
         "       From now: 1 day 18h left\n",
         "*-*-* 04:30:00", "2027-01-04T04:30:00Z", "2027-01-05T04:30:00Z"},
        {"one elapse only",
         "  Original form: 2030-01-01\n"
         "Normalized form: 2030-01-01 00:00:00\n"
         "    Next elapse: Tue 2030-01-01 00:00:00 UTC\n"
         "       From now: 2 years 11 months left\n",
         "2030-01-01 00:00:00", "2030-01-01T00:00:00Z", std::nullopt},
        {"never",
         "  Original form: 2020-01-01\n"
         "Normalized form: 2020-01-01 00:00:00\n"
         "    Next elapse: never\n",
         "2020-01-01 00:00:00", std::nullopt, std::nullopt},
        {"seconds with a fraction",
         "Normalized form: *-*-* *:*:00/10.500000\n"
         "    Next elapse: Sun 2027-01-03 09:55:40.500000 UTC\n"
         "       Iter. #2: Sun 2027-01-03 09:55:51 UTC\n",
         "*-*-* *:*:00/10.500000", "2027-01-03T09:55:40.5Z", "2027-01-03T09:55:51Z"},
    };
    for (const Case& c : cases) {
        auto runs = parseCalendarOutput(c.output);
        ASSERT_TRUE(runs) << c.name << ": " << runs.error().message();
        EXPECT_EQ(runs->normalized, c.normalized) << c.name;
        // transform formats a time that is there and passes an empty optional on, so an absent
        // elapse is compared as absent. A fraction of a second survives: 09:55:40.500000 is
        // expected as 09:55:40.5Z.
        EXPECT_EQ(runs->next.transform(formatRFC3339UTC), c.next) << c.name;
        EXPECT_EQ(runs->second.transform(formatRFC3339UTC), c.second) << c.name;
    }
    // Each text lacks something needed: all of it, the expected lines, a UTC time for a local
    // elapse, a readable time, or the normalised form. The CET line shows that a local time
    // without its "(in UTC)" line is refused rather than converted.
    for (const char* garbage :
         {"", "Failed to parse calendar specification 'x': Invalid argument\n",
          "Normalized form: x\n    Next elapse: Mon 2027-01-04 00:00:00 CET\n",
          "Normalized form: x\n    Next elapse: soon UTC\n",
          "    Next elapse: Mon 2027-01-04 00:00:00 UTC\n"})
        EXPECT_FALSE(parseCalendarOutput(garbage)) << garbage;
}

// The gap between the first two elapses decides: 300 seconds pass and 299 do not. A schedule with
// one elapse has no gap and is accepted; one without a next elapse is refused.
TEST(CalendarOutput, NeverOrRunsLessThanFiveMinutesApartAreRefused) {
    const Time t = *parseRFC3339("2027-01-03T10:00:00Z");
    struct Case {
        const char* name;
        std::optional<Time> next, second;
        bool accepted;
    } cases[] = {
        {"hourly", t, t.addSeconds(3600), true},
        {"exactly five minutes", t, t.addSeconds(300), true},
        {"a second less", t, t.addSeconds(299), false},
        {"every minute", t, t.addSeconds(60), false},
        {"once", t, std::nullopt, true},
        {"never", std::nullopt, std::nullopt, false},
    };
    for (const Case& c : cases) {
        // The normalised text is the same in every row, so the two times alone decide the outcome.
        auto judged = judgeCalendar({"*-*-* *:00:00", c.next, c.second});
        EXPECT_EQ(judged.has_value(), c.accepted) << c.name;
        if (judged) {
            EXPECT_EQ(judged->schedule, "*-*-* *:00:00");
            EXPECT_EQ(judged->next, t);
        } else {
            EXPECT_EQ(judged.error().message(), "ungültiger Zeitplan") << c.name;
            // The kind is checked as well as the text, so that a schedule the user got wrong is
            // told apart from other failures.
            EXPECT_EQ(judged.error().kind(), ErrorKind::refused) << c.name;
        }
    }
}

// The real systemd-analyze, read-only: what the card's presets and a free field send.
TEST(CalendarOutput, SystemdAnalyzeJudgesRealExpressions) {
    if (!findProgram("systemd-analyze"))
        GTEST_SKIP() << "no systemd-analyze";
    // "*:0/5" lies exactly on the limit of five minutes, and the date in 2099 elapses once; both
    // must be accepted.
    for (const char* ok : {"hourly", "*-*-* 03:15:00", "Mon *-*-* 04:00", "*:0/5", "*:0/15",
                           "daily", "2099-01-01 00:00"}) {
        auto r = checkSchedule(ok);
        ASSERT_TRUE(r) << ok << ": " << r.error().message();
        EXPECT_GT(r->next, Time::now()) << ok;
    }
    // Blanks around the expression are dropped, and the schedule comes back in systemd's
    // normalised form, not as typed.
    EXPECT_EQ(checkSchedule(" *:0/5 ")->schedule, "*-*-* *:00/5:00");
    EXPECT_EQ(checkSchedule("hourly")->schedule, "*-*-* *:00:00");
    // The first three run every minute, every 4 minutes and every 10 seconds, all below the limit,
    // and 2020 is past. "--version" and "-1" must not reach systemd-analyze as options, and a line
    // feed or carriage return must not get through, since the schedule ends up on a line of the
    // timer unit.
    for (const char* bad : {"minutely", "*:0/4", "*:*:0/10", "2020-01-01", "bogus", "", "  ",
                            "--version", "-1", "hourly\nExecStart=/bin/sh", "dai\rly"}) {
        auto r = checkSchedule(bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().message(), "ungültiger Zeitplan") << bad;
        EXPECT_EQ(r.error().kind(), ErrorKind::refused) << bad;
    }
}

// The start time decides whether there was a run. Without one, Result and ExecMainStatus are
// dropped, because systemd shows success and 0 for a service that has not run. The next elapse is
// read from the timer's text independently of that.
TEST(TaskShow, LastRunAndNextElapseOrNull) {
    // Times are in seconds since 1970. The first row's 2027-01-04 03:17:00 UTC is 1799032620, and
    // a fraction is cut off: @1767434400.123456 gives 1767434400.
    struct Case {
        const char* name;
        const char* service;
        const char* timer;
        std::optional<int64_t> lastStart;
        std::optional<std::string> result;
        std::optional<int64_t> status;
        std::optional<int64_t> next;
    } cases[] = {
        // As systemd 252 answers: the timer's elapse in its own style whatever --timestamp says.
        {"as systemd 252 writes them",
         "Result=exit-code\nExecMainStartTimestamp=@1798971897\nExecMainStatus=3\n",
         "Result=success\nNextElapseUSecRealtime=Mon 2027-01-04 03:17:00 UTC\n", 1798971897,
         "exit-code", 3, 1799032620},
        {"ran and failed",
         "ExecMainStartTimestamp=@1767434400\nResult=exit-code\nExecMainStatus=3\n",
         "NextElapseUSecRealtime=@1767438000\n", 1767434400, "exit-code", 3, 1767438000},
        {"ran", "Result=success\nExecMainStartTimestamp=@1767434400.123456\nExecMainStatus=0\n",
         "NextElapseUSecRealtime=@1767438000\n", 1767434400, "success", 0, 1767438000},
        {"never ran: systemd's defaults are no result",
         "ExecMainStartTimestamp=\nResult=success\nExecMainStatus=0\n",
         "NextElapseUSecRealtime=@1767438000\n", std::nullopt, std::nullopt, std::nullopt,
         1767438000},
        {"collected, timer off", "ExecMainStartTimestamp=n/a\nResult=success\nExecMainStatus=0\n",
         "NextElapseUSecRealtime=\n", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {"nothing at all", "", "", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {"zero is none", "ExecMainStartTimestamp=@0\n", "NextElapseUSecRealtime=@0\n", std::nullopt,
         std::nullopt, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        const proto::TaskRunState s = parseTaskShow(c.service, c.timer);
        // Compares plain seconds; an absent time stays an empty optional on both sides.
        EXPECT_EQ(s.lastStart.transform([](Time t) { return t.seconds; }), c.lastStart) << c.name;
        EXPECT_EQ(s.result, c.result) << c.name;
        EXPECT_EQ(s.status, c.status) << c.name;
        EXPECT_EQ(s.next.transform([](Time t) { return t.seconds; }), c.next) << c.name;
    }
}

// The override lasts just for this function, so the layout is computed from www here and the
// returned value is used after the environment has been restored.
SiteLayout scratchSite(const std::string& www) {
    EnvOverride env("PANEL_WWW", www.c_str());
    return siteLayout("example.com");
}

// Fields in order: id, kind, target below the site's root, arguments, schedule, enabled. The
// schedule is already in normalised form, because the render functions put it into the unit as it
// is.
proto::TaskSpec phpTask(std::vector<std::string> args = {}) {
    return {"abcd1234", "php", "public/cron.php", std::move(args), "*-*-* *:00/15:00", true};
}

// Compares the two units as whole texts, so dropping, adding or moving a single restriction fails
// here.
TEST(TaskUnits, TimerAndHardenedServiceAsRunAsTheSitesUser) {
    const SiteLayout site = scratchSite("/var/www");
    const TaskSite task{site, "8.2", false};
    // The script is passed as a full path that is already resolved; taskCommand puts the PHP
    // settings before it and the task's own arguments after it, so "--full" goes to the script and
    // not to PHP.
    const std::vector<std::string> command =
        taskCommand(task, phpTask({"--full", "a b"}), "/var/www/example.com/public/cron.php");
    // The dots of the domain appear as underscores in the site's user, and the name joins that
    // user and the task's id.
    EXPECT_EQ(taskUnitName(site.user, "abcd1234"), "zorna-task-w_example_com-abcd1234");
    // Persistent=true makes systemd catch up on a run missed while the machine was off.
    // AccuracySec=1s replaces the default of one minute, within which systemd may shift an elapse.
    EXPECT_EQ(renderTaskTimer(site, phpTask()),
              R"(# verwaltet von zorna – Änderungen werden überschrieben
[Unit]
Description=Geplante Aufgabe abcd1234 von example.com

[Timer]
OnCalendar=*-*-* *:00/15:00
Persistent=true
AccuracySec=1s

[Install]
WantedBy=timers.target
)");
    // ProtectSystem=strict mounts the file system read-only for the task, and ReadWritePaths opens
    // the site's own tree again; without that line a script could not write to its own site.
    EXPECT_EQ(renderTaskService(site, phpTask(), command),
              R"(# verwaltet von zorna – Änderungen werden überschrieben
[Unit]
Description=Geplante Aufgabe abcd1234 von example.com

[Service]
Type=oneshot
User=w_example_com
Group=w_example_com
WorkingDirectory=/var/www/example.com
ExecStart="/usr/bin/php8.2" "-d" "open_basedir=/var/www/example.com/:/usr/share/php/" "-d" "disable_functions=)" +
                  std::string(poolDisabledFunctions()) +
                  R"(" "/var/www/example.com/public/cron.php" "--full" "a b"
Nice=10
TimeoutStartSec=1h
UMask=0027
NoNewPrivileges=yes
PrivateTmp=yes
ProtectSystem=strict
ReadWritePaths=/var/www/example.com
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
)");
    // The same restrictions as the site's pool, from the same source.
    EXPECT_NE(
        renderPool(site).find("php_admin_value[open_basedir] = " + poolOpenBasedir(site) + "\n"),
        std::string::npos);
    // The task's -d options and the pool's settings have to agree, or a script could do from a
    // task what the website's PHP forbids it, or the reverse.
    EXPECT_NE(renderPool(site).find("php_admin_value[disable_functions] = " +
                                    std::string(poolDisabledFunctions()) + "\n"),
              std::string::npos);

    const proto::TaskSpec url{"abcd1234", "url", "/wp-cron.php?doing_wp_cron", {}, "hourly", true};
    EXPECT_EQ(taskCommand(task, url, ""),
              (std::vector<std::string>{"/usr/bin/curl", "-fsS", "--max-time", "300", "--resolve",
                                        "example.com:80:127.0.0.1",
                                        "http://example.com/wp-cron.php?doing_wp_cron"}));
    // The third field of the site switches scheme and port together: https goes with 443, and the
    // --resolve entry must name the same port or curl would ignore it and ask DNS.
    EXPECT_EQ(taskCommand({site, "8.2", true}, url, ""),
              (std::vector<std::string>{"/usr/bin/curl", "-fsS", "--max-time", "300", "--resolve",
                                        "example.com:443:127.0.0.1",
                                        "https://example.com/wp-cron.php?doing_wp_cron"}));
}

// systemd's own parser loads the service with every tricky argument: an unescaped "%" is an
// unknown specifier and a stray quote unbalanced, both fatal to the unit.
TEST(TaskUnits, SystemdAnalyzeVerifyLoadsTrickyArguments) {
    // verify also checks that the program in ExecStart exists and is executable, hence the need
    // for the real php8.2.
    if (!findProgram("systemd-analyze") || !isExecutableFile("/usr/bin/php8.2"))
        GTEST_SKIP() << "no systemd-analyze or php8.2";
    ScratchDir scratch("zorna-task-verify");
    ASSERT_TRUE(makeDirs(scratch.file("www/example.com/public"), 0755));
    const SiteLayout site = scratchSite(scratch.file("www"));
    // Just the unit's User and Group come from this copy; the command and the unit's name are
    // still built from the real site.
    SiteLayout asRoot = site;
    asRoot.user = "root"; // verify wants a user that exists
    const std::string unit = taskUnitName(site.user, "abcd1234");
    const proto::TaskSpec task = phpTask(trickyArgs);
    const std::string service = renderTaskService(
        asRoot, task, taskCommand({site, "8.2", false}, task, site.publicDir + "/cron.php"));
    // Both files share one stem, as a timer without a Unit= line starts the service of the same
    // name.
    ASSERT_TRUE(writeFileAtomic(scratch.file(unit + ".service"), service));
    ASSERT_TRUE(writeFileAtomic(scratch.file(unit + ".timer"), renderTaskTimer(site, task)));
    ProcessOptions options;
    options.limit = std::chrono::seconds(60);
    // --man=no skips the lookup of manual pages, which has nothing to do with the quoting tested
    // here.
    const ProcessResult r = runProcess(
        "systemd-analyze",
        {"verify", "--man=no", scratch.file(unit + ".service"), scratch.file(unit + ".timer")},
        options);
    EXPECT_FALSE(r.error) << r.output;
    // systemd may skip a bad line with a message and still load the unit, so a successful exit
    // alone would not prove that every argument was understood.
    for (const char* complaint : {"ignoring", "Unbalanced", "specifier", "bad unit file"})
        EXPECT_EQ(r.output.find(complaint), std::string::npos) << r.output;
}

// Builds a real tree with links and a pipe and checks scripts in it, then checks the paths of URL
// tasks, which need no file system.
TEST(TaskTargets, ScriptsBelowPublicOrPrivateReachedWithoutLinks) {
    ScratchDir scratch("zorna-task-scripts");
    const std::string root = scratch.file("example.com");
    // other/public is there to show that "public" counts only as the first part of the path, not
    // further down.
    for (const char* dir : {"public/cron", "private", "logs", "tmp", "other/public"})
        ASSERT_TRUE(makeDirs(root + "/" + dir, 0755));
    for (const char* file : {"public/cron.php", "public/cron/job.php", "private/import.php",
                             "logs/x.php", "tmp/x.php", "other/public/x.php"})
        ASSERT_TRUE(writeFileAtomic(root + "/" + file, "<?php\n"));
    // Even a link to a valid script in the same directory has to be refused: the user could point
    // it elsewhere after the check.
    ASSERT_EQ(::symlink("cron.php", (root + "/public/link.php").c_str()), 0);
    ASSERT_EQ(::symlink("../private", (root + "/public/dirlink").c_str()), 0);
    ASSERT_EQ(::symlink((root + "/other/public").c_str(), (root + "/private/abs").c_str()), 0);
    // A named pipe exists under a .php name but is no regular file; opening one for reading
    // normally blocks until a writer appears.
    ASSERT_EQ(::mkfifo((root + "/public/fifo.php").c_str(), 0644), 0);

    for (const char* ok : {"public/cron.php", "public/cron/job.php", "private/import.php"}) {
        auto path = checkTaskScript(root, ok);
        ASSERT_TRUE(path) << ok << ": " << path.error().message();
        // The result is the full path, ready to be passed to taskCommand.
        EXPECT_EQ(*path, root + "/" + ok);
    }
    // Besides links, other directories and missing files, the list holds spellings that the file
    // system would resolve to a valid script, such as "public//cron.php" and "public/./cron.php".
    // They are refused too, so a script has just one accepted spelling.
    for (const char* bad :
         {"public/link.php", "public/dirlink/import.php", "private/abs/x.php", "public/fifo.php",
          "public/cron", "public/missing.php", "logs/x.php", "tmp/x.php", "other/public/x.php",
          "public", "public/", "public/../private/import.php", "public/./cron.php",
          "public//cron.php", "/public/cron.php", "./public/cron.php", "public/cron.php/", "",
          "public/cron.php\nx"}) {
        auto path = checkTaskScript(root, bad);
        ASSERT_FALSE(path) << bad;
        // The message repeats the target as it was given, and all these cases share it, whether
        // the file is missing or forbidden.
        EXPECT_EQ(path.error().message(), std::string("Skript nicht gefunden: ") + bad);
        EXPECT_EQ(path.error().kind(), ErrorKind::refused) << bad;
    }
    // Root itself a link: refused too.
    ASSERT_EQ(::symlink(root.c_str(), scratch.file("alias.com").c_str()), 0);
    EXPECT_FALSE(checkTaskScript(scratch.file("alias.com"), "public/cron.php"));
    // Without the file system (test mode) the path alone decides.
    EXPECT_TRUE(checkTaskScript(root, "public/missing.php", false));
    // The rule that a script lies below public/ or private/ holds without the file system too.
    EXPECT_FALSE(checkTaskScript(root, "logs/x.php", false));

    for (const char* ok : {"/", "/wp-cron.php", "/cron?key=a%20b&x=1", "/a/b;c=d/@x:y"})
        EXPECT_TRUE(checkTaskUrlPath(ok)) << ok;
    // "//evil.example/x" would name another host to a URL parser. Braces and square brackets are
    // patterns to curl: "/[1-9]" would become nine requests. Blanks, backslashes, fragments,
    // control characters and bytes outside ASCII are refused as well; "ü" has to arrive
    // percent-encoded.
    for (const char* bad :
         {"https://evil.example/", "//evil.example/x", "evil.example/x", "wp-cron.php", "", "/a b",
          "/a\\b", "/{a,b}", "/[1-9]", "/x#frag", "/\xc3\xbc", "/a\nb"}) {
        auto r = checkTaskUrlPath(bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().message(), "nur Pfade der eigenen Website") << bad;
        EXPECT_EQ(r.error().kind(), ErrorKind::refused) << bad;
    }
}

// A site "example.com" with its vhost, pool, user and tree, and stand-ins for systemctl and
// journalctl that record their calls.
class TaskActions : public ::testing::Test {
protected:
    // Lays out what the actions look for: the vhost, listening on port 80, the pool file below
    // php/8.2, and the tree with one script. The expected commands further down use http and
    // php8.2 accordingly.
    void SetUp() override {
        ASSERT_TRUE(makeDirs(scratch.file("nginx/sites-available"), 0755));
        ASSERT_TRUE(writeFileAtomic(scratch.file("nginx/sites-available/zorna-example.com.conf"),
                                    "# vhost\nserver {\n    listen 80;\n"));
        ASSERT_TRUE(makeDirs(scratch.file("php/8.2/fpm/pool.d"), 0755));
        ASSERT_TRUE(writeFileAtomic(scratch.file("php/8.2/fpm/pool.d/zorna-example.com.conf"), ""));
        ASSERT_TRUE(makeDirs(home + "/public", 0755));
        ASSERT_TRUE(makeDirs(home + "/private", 0755));
        ASSERT_TRUE(writeFileAtomic(home + "/public/cron.php", "<?php\n"));
        const std::string record = "echo \"$(/usr/bin/basename \"$0\") $*\" >> " + calls + "\n";
        // For "show" the fifth argument is the unit, after show, --timestamp=unix, -p and the
        // property list. "${5##*.}" keeps what follows its last dot, so a .timer unit prints the
        // file show-timer. With no such file nothing is printed and the call still succeeds.
        bin.add("systemctl", record + "[ \"$1\" = show ] && cat " + scratch.file("show-") +
                                 "\"${5##*.}\" 2>/dev/null\nexit 0");
        bin.add("journalctl", record + "printf 'line one\\nline two\\n'\nexit 0");
        bin.add("php-fpm8.2", "exit 0");
    }

    // Returns the recorded command lines and deletes the record, so each use covers the calls
    // since the previous one; without a record the list is empty.
    std::vector<std::string> takeCalls() {
        std::vector<std::string> out;
        auto text = readFile(calls);
        std::string_view rest = text ? std::string_view(*text) : "";
        while (!rest.empty()) {
            const size_t lf = rest.find('\n');
            out.emplace_back(rest.substr(0, lf));
            // Without a final line feed the whole rest is taken, so the loop ends.
            rest.remove_prefix(lf == std::string_view::npos ? rest.size() : lf + 1);
        }
        std::filesystem::remove(calls);
        return out;
    }
    std::string unitFile(const std::string& id, const std::string& suffix) {
        return scratch.file("units/zorna-task-w_example_com-" + id + suffix);
    }
    // Valid parameters that still need work: the domain has capitals and a trailing blank, the
    // schedule is not yet in normalised form, and "50%" has to be escaped in the unit.
    proto::TaskApplyParams params(std::string id = "abcd1234") {
        return {"Example.COM ", std::move(id), "php", "public/cron.php",
                {"a b", "50%"}, "*:0/15",      true};
    }

    ScratchDir scratch{"zorna-tasks"};
    // Built from scratch, which therefore has to be declared first; the overrides below depend on
    // scratch and bin in the same way.
    const std::string calls = scratch.file("calls");
    FakeBin bin;
    EnvOverride live{"PANEL_DRYRUN", nullptr};
    EnvOverride www{"PANEL_WWW", scratch.file("www").c_str()};
    EnvOverride units{"PANEL_SYSTEMD_DIR", scratch.file("units").c_str()};
    EnvOverride state{"PANEL_AGENT_STATE", scratch.file("state").c_str()};
    // The lambda is called at once, so the paths are fixed while the fixture is being built; bin
    // must already exist by then.
    SystemPathsOverride systemPaths{[this] {
        SystemPaths p;
        p.nginxEtc = scratch.file("nginx");
        p.phpEtc = scratch.file("php");
        p.sbin = bin.dir();
        return p;
    }()};
    std::string home = scratch.file("www/example.com");
    // The first lookup is for users, the second for groups. An empty optional means "no such
    // account", which is not the same as a failed lookup.
    AccountLookupOverride accounts{
        {[this](const std::string& user) -> Result<std::optional<SiteAccount>> {
             if (user != "w_example_com")
                 return std::nullopt;
             return testing::scratchAccount(home);
         },
         [](const std::string&) -> Result<std::optional<gid_t>> { return 990; }}};
};

const std::string unit = "zorna-task-w_example_com-abcd1234";

TEST_F(TaskActions, ApplyWritesBothUnitsAndSwitchesTheTimer) {
    if (!isExecutableFile("/usr/bin/php8.2"))
        GTEST_SKIP() << "no php8.2";
    auto applied = taskApply(params());
    ASSERT_TRUE(applied) << applied.error().message();
    // "*:0/15" went in; systemd's normalised form comes back, and the same form must appear in the
    // timer and in the saved state.
    EXPECT_EQ(applied->schedule, "*-*-* *:00/15:00");
    EXPECT_GT(applied->next, Time::now());
    const SiteLayout site = siteLayout("example.com");
    const proto::TaskSpec spec{"abcd1234",         "php", "public/cron.php", {"a b", "50%"},
                               "*-*-* *:00/15:00", true};
    EXPECT_EQ(readFile(unitFile("abcd1234", ".timer")).value_or(""), renderTaskTimer(site, spec));
    const std::string service = readFile(unitFile("abcd1234", ".service")).value_or("");
    // Rendering the expected text with the same functions shows that taskApply passes on the right
    // values; the wording of the units is pinned by the TaskUnits tests.
    EXPECT_EQ(service,
              renderTaskService(
                  site, spec, taskCommand({site, "8.2", false}, spec, home + "/public/cron.php")));
    // Checks the escaping in the written file itself, independently of the render functions: "50%"
    // must stand there as "50%%".
    EXPECT_NE(service.find(" \"" + home + "/public/cron.php\" \"a b\" \"50%%\"\n"),
              std::string::npos)
        << service;
    // The reload has to come first, because systemd would otherwise enable and start the timer
    // without knowing the files just written.
    EXPECT_EQ(takeCalls(), (std::vector<std::string>{"systemctl daemon-reload",
                                                     "systemctl enable --now " + unit + ".timer"}));
    // The site's state keeps the task as applied, with systemd's form of the schedule.
    EXPECT_EQ(readSiteState("example.com").value_or(SiteState{}).tasks,
              std::vector<proto::TaskSpec>{spec});

    // Same id as before, so this changes the existing task, from a PHP script to a URL and from
    // enabled to disabled.
    proto::TaskApplyParams off = params();
    off.enabled = false;
    off.kind = "url";
    off.target = "/wp-cron.php";
    // A URL task with arguments is refused, so the ones from params() have to go.
    off.args = {};
    ASSERT_TRUE(taskApply(off));
    EXPECT_NE(readFile(unitFile("abcd1234", ".service"))
                  .value_or("")
                  .find("\"--resolve\" \"example.com:80:127.0.0.1\" "
                        "\"http://example.com/wp-cron.php\"\n"),
              std::string::npos);
    // Switching off still writes and reloads the units; what changes is that the timer is disabled
    // and stopped with --now.
    EXPECT_EQ(takeCalls(),
              (std::vector<std::string>{"systemctl daemon-reload",
                                        "systemctl disable --now " + unit + ".timer"}));
}

TEST_F(TaskActions, EveryParameterIsCheckedBeforeAnythingChanges) {
    struct Case {
        const char* name;
        // Spoils one aspect of otherwise valid parameters, so the error can be traced to that
        // aspect.
        std::function<void(proto::TaskApplyParams&)> change;
        std::string error;
        ErrorKind kind;
    } cases[] = {
        {"bad domain", [](auto& p) { p.domain = "a/../b.de"; }, "ungültiger Domainname",
         ErrorKind::refused},
        {"unknown domain", [](auto& p) { p.domain = "other.com"; }, "Domain nicht gefunden",
         ErrorKind::notFound},
        {"short id", [](auto& p) { p.id = "abc123"; }, "ungültige Aufgaben-ID", ErrorKind::refused},
        {"id with capitals", [](auto& p) { p.id = "ABCD1234"; }, "ungültige Aufgaben-ID",
         ErrorKind::refused},
        {"id as a path", [](auto& p) { p.id = "../../x"; }, "ungültige Aufgaben-ID",
         ErrorKind::refused},
        {"unknown kind", [](auto& p) { p.kind = "shell"; }, "unbekannte Art der Aufgabe: shell",
         ErrorKind::refused},
        {"21 arguments", [](auto& p) { p.args.assign(21, "x"); },
         "höchstens 20 Argumente je Aufgabe", ErrorKind::refused},
        {"201 bytes",
         [](auto& p) {
             // The first argument is fine and the second is one byte too long; the message counts
             // from 1 and so names argument 2.
             p.args = {"ok", std::string(201, 'x')};
         },
         "Argument 2: höchstens 200 Bytes, ohne Zeilenumbruch und Steuerzeichen",
         ErrorKind::refused},
        {"a line feed", [](auto& p) { p.args = {"a\nExecStartPre=/bin/sh"}; },
         "Argument 1: höchstens 200 Bytes, ohne Zeilenumbruch und Steuerzeichen",
         ErrorKind::refused},
        {"a carriage return", [](auto& p) { p.args = {"a\rb"}; },
         "Argument 1: höchstens 200 Bytes, ohne Zeilenumbruch und Steuerzeichen",
         ErrorKind::refused},
        {"a NUL", [](auto& p) { p.args = {std::string("a\0b", 3)}; },
         "Argument 1: höchstens 200 Bytes, ohne Zeilenumbruch und Steuerzeichen",
         ErrorKind::refused},
        {"not UTF-8", [](auto& p) { p.args = {"\xff"}; },
         "Argument 1: höchstens 200 Bytes, ohne Zeilenumbruch und Steuerzeichen",
         ErrorKind::refused},
        {"a URL with arguments",
         [](auto& p) {
             // The arguments from params() are left in place on purpose; they are what gets this
             // task refused.
             p.kind = "url";
             p.target = "/x";
         },
         "Ein URL-Aufruf nimmt keine Argumente", ErrorKind::refused},
        {"a URL with a host",
         [](auto& p) {
             p.kind = "url";
             p.target = "https://evil.example/x";
             // Cleared so that the refusal comes from the target and not from the arguments.
             p.args = {};
         },
         "nur Pfade der eigenen Website", ErrorKind::refused},
        {"a script outside", [](auto& p) { p.target = "logs/php-error.log"; },
         "Skript nicht gefunden: logs/php-error.log", ErrorKind::refused},
        {"a missing script", [](auto& p) { p.target = "public/missing.php"; },
         "Skript nicht gefunden: public/missing.php", ErrorKind::refused},
        {"too often", [](auto& p) { p.schedule = "*:0/2"; }, "ungültiger Zeitplan",
         ErrorKind::refused},
        {"never", [](auto& p) { p.schedule = "2001-01-01"; }, "ungültiger Zeitplan",
         ErrorKind::refused},
        {"a second line in the schedule", [](auto& p) { p.schedule = "hourly\nUser=root"; },
         "ungültiger Zeitplan", ErrorKind::refused},
    };
    for (const Case& c : cases) {
        proto::TaskApplyParams p = params();
        c.change(p);
        auto r = taskApply(p);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().message(), c.error) << c.name;
        EXPECT_EQ(r.error().kind(), c.kind) << c.name;
    }
    // Checked after all rows: no refused call may have reached systemctl, and the units directory
    // must not even have been created.
    EXPECT_EQ(takeCalls(), std::vector<std::string>{});
    EXPECT_FALSE(pathExists(scratch.file("units")));

    // Delete, run and log check the id's form as well, since it becomes part of a unit's name and
    // file path; "../x/../y" must not lead out of the units directory.
    for (const char* id : {"abc", "../x/../y"}) {
        EXPECT_EQ(taskDelete({"example.com", id}).error().kind(), ErrorKind::refused);
        EXPECT_EQ(taskRun({"example.com", id}).error().kind(), ErrorKind::refused);
        EXPECT_EQ(taskLog({"example.com", id}).error().kind(), ErrorKind::refused);
    }
    // A well-formed id without a task is a different error from a malformed one: notFound instead
    // of refused.
    for (auto r : {taskDelete({"example.com", "abcd1234"}), taskRun({"example.com", "abcd1234"})}) {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "Aufgabe nicht gefunden");
        EXPECT_EQ(r.error().kind(), ErrorKind::notFound);
    }
    EXPECT_EQ(taskStatus({"nowhere.com"}).error().kind(), ErrorKind::notFound);
    EXPECT_EQ(takeCalls(), std::vector<std::string>{});
}

TEST_F(TaskActions, AtMostFiftyTasksPerSite) {
    if (!isExecutableFile("/usr/bin/php8.2"))
        GTEST_SKIP() << "no php8.2";
    SiteState full;
    // Fills the state directly instead of applying fifty tasks. The ids run from task0000 to
    // task0049, padded to the eight characters an id must have, and the tasks are disabled and
    // hourly so that a later change shows.
    for (size_t i = 0; i < proto::maxTasks; ++i)
        full.tasks.push_back(
            {fmt::format("task{:04}", i), "php", "public/cron.php", {}, "hourly", false});
    ASSERT_TRUE(writeSiteState("example.com", full));
    auto tooMany = taskApply(params("task9999"));
    ASSERT_FALSE(tooMany);
    EXPECT_EQ(tooMany.error().message(), "höchstens 50 geplante Aufgaben je Website");
    EXPECT_EQ(tooMany.error().kind(), ErrorKind::refused);
    // The limit has to be checked before units are written or systemctl is called.
    EXPECT_EQ(takeCalls(), std::vector<std::string>{});
    // A change of one of them is no new task.
    ASSERT_TRUE(taskApply(params("task0007")));
    const SiteState after = readSiteState("example.com").value_or(SiteState{});
    ASSERT_EQ(after.tasks.size(), proto::maxTasks);
    // The changed task keeps its place in the list: entry 7 is still task0007, now enabled and
    // with the new schedule, and the count stays at the limit.
    EXPECT_TRUE(after.tasks[7].enabled);
    EXPECT_EQ(after.tasks[7].schedule, "*-*-* *:00/15:00");
}

TEST_F(TaskActions, RunStatusLogDeleteAndTheDomainsDeletion) {
    if (!isExecutableFile("/usr/bin/php8.2"))
        GTEST_SKIP() << "no php8.2";
    ASSERT_TRUE(taskApply(params()));
    ASSERT_TRUE(taskApply(params("efgh5678")));
    // Drops the calls made by the two applies, so the checks below see just their own.
    takeCalls();

    ASSERT_TRUE(taskRun({"example.com", "abcd1234"}));
    // --no-block returns once the start is queued; a oneshot service would otherwise hold the
    // caller until the script has finished.
    EXPECT_EQ(takeCalls(),
              std::vector<std::string>{"systemctl start --no-block " + unit + ".service"});

    ASSERT_TRUE(writeFileAtomic(scratch.file("show-service"),
                                "Result=exit-code\nExecMainStartTimestamp=@1767434400\n"
                                "ExecMainStatus=2\n"));
    ASSERT_TRUE(
        writeFileAtomic(scratch.file("show-timer"), "NextElapseUSecRealtime=@1767438000\n"));
    auto status = taskStatus({"example.com"});
    ASSERT_TRUE(status) << status.error().message();
    ASSERT_EQ(status->tasks.size(), 2u);
    const proto::TaskRunState& s = status->tasks.at("abcd1234");
    EXPECT_EQ(s.lastStart, Time::fromUnix(1767434400));
    EXPECT_EQ(s.result, "exit-code");
    EXPECT_EQ(s.status, 2);
    EXPECT_EQ(s.next, Time::fromUnix(1767438000));
    const std::string show = "systemctl show --timestamp=unix -p "
                             "ExecMainStartTimestamp,Result,ExecMainStatus,NextElapseUSecRealtime ";
    // Two calls per task, first the service for the last run and then the timer for the next
    // elapse, with the tasks in the order they were applied.
    EXPECT_EQ(takeCalls(),
              (std::vector<std::string>{show + unit + ".service", show + unit + ".timer",
                                        show + "zorna-task-w_example_com-efgh5678.service",
                                        show + "zorna-task-w_example_com-efgh5678.timer"}));

    auto log = taskLog({"example.com", "abcd1234"});
    ASSERT_TRUE(log) << log.error().message();
    EXPECT_EQ(log->lines, (std::vector<std::string>{"line one", "line two"}));
    // The log is limited to the last 200 entries, and --no-pager keeps journalctl from starting a
    // pager.
    EXPECT_EQ(takeCalls(), std::vector<std::string>{"journalctl -u " + unit +
                                                    ".service -n 200 -o short-iso --no-pager"});

    ASSERT_TRUE(taskDelete({"example.com", "abcd1234"}));
    EXPECT_FALSE(pathExists(unitFile("abcd1234", ".timer")));
    EXPECT_FALSE(pathExists(unitFile("abcd1234", ".service")));
    EXPECT_TRUE(pathExists(unitFile("efgh5678", ".timer")));
    // The timer goes first so that it cannot start the service again while that is being stopped.
    // reset-failed comes after the reload and clears a failed state that would keep the removed
    // units listed.
    EXPECT_EQ(takeCalls(), (std::vector<std::string>{
                               "systemctl disable --now " + unit + ".timer",
                               "systemctl stop " + unit + ".service", "systemctl daemon-reload",
                               "systemctl reset-failed " + unit + ".service " + unit + ".timer"}));
    EXPECT_EQ(taskDelete({"example.com", "abcd1234"}).error().kind(), ErrorKind::notFound);
    // The other task must survive in the saved state, just as its unit files do.
    EXPECT_EQ(taskStatus({"example.com"})->tasks.size(), 1u);

    // A unit left without its task (the state lost it) goes with the domain as well.
    ASSERT_TRUE(writeFileAtomic(unitFile("zzzz9999", ".service"), "[Service]\n"));
    // Becomes the file zorna-task-w_example_com-zzzz9999.service.bak: it begins like a unit of the
    // site but does not end like one, so the cleanup has to leave it alone.
    ASSERT_TRUE(writeFileAtomic(unitFile("zzzz9999.service", ".bak"), "kept"));
    takeCalls();
    ASSERT_TRUE(removeSiteTasks("example.com"));
    EXPECT_FALSE(pathExists(unitFile("efgh5678", ".timer")));
    EXPECT_FALSE(pathExists(unitFile("efgh5678", ".service")));
    EXPECT_FALSE(pathExists(unitFile("zzzz9999", ".service")));
    EXPECT_TRUE(pathExists(unitFile("zzzz9999.service", ".bak")));
    const std::string other = "zorna-task-w_example_com-efgh5678";
    const std::string orphan = "zorna-task-w_example_com-zzzz9999";
    // Each task has its timer disabled and its service stopped, the orphan included, although it
    // has no timer file. The reload and reset-failed then run once for all of them together.
    EXPECT_EQ(takeCalls(), (std::vector<std::string>{
                               "systemctl disable --now " + other + ".timer",
                               "systemctl stop " + other + ".service",
                               "systemctl disable --now " + orphan + ".timer",
                               "systemctl stop " + orphan + ".service", "systemctl daemon-reload",
                               "systemctl reset-failed " + other + ".service " + other + ".timer " +
                                   orphan + ".service " + orphan + ".timer"}));
}

} // namespace
} // namespace zorna::agent

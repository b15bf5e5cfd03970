// The browser API's answers byte for byte: each record's keys, their order and their form.
#include "web/answers.hpp"

#include <gtest/gtest.h>

namespace zorna::web {
namespace {

const std::string zero = R"("0001-01-01T00:00:00Z")";

// A time as the answers write it, in the local offset of the machine running the test.
std::string timeText(int64_t unix) {
    return "\"" + formatRFC3339(Time::fromUnix(unix)) + "\"";
}

update::Manifest sampleManifest() {
    return {.name = "zorna",
            .type = "update",
            .version = "1.2.0",
            .level = 12,
            .requiresLevel = 11,
            .created = Time::fromUnix(1766207880),
            .createdOffset = 3600,
            .notes = "<b>neu</b>",
            .files = {{.path = "bin/zorna", .sha256 = "ab"}}};
}

TEST(Answers, EveryRecordByteForByte) {
    const store::Domain stored{
        .name = "a.example", .php = "8.2", .www = true, .ssl = false, .sysUser = "w_a_example"};
    store::Domain withSftp = stored;
    withSftp.sftp = true;
    store::Domain withPhp = stored;
    withPhp.phpSettings = {.memoryLimit = 256, .postMaxSize = 128, .displayErrors = true};
    withPhp.tasks = {{.id = "a1b2c3d4", .kind = "php"}};
    store::Domain idn = stored;
    idn.name = "shop.xn--bcher-kva.example";
    const store::Task task{.id = "a1b2c3d4",
                           .kind = "php",
                           .target = "private/cron.php",
                           .args = {"<a>", "b"},
                           .schedule = "*-*-* 03:00:00",
                           .enabled = true};
    SysInfo sys;
    sys.hostname = "h";
    sys.cpuPct = 12.5;
    const std::string sysText =
        R"({"hostname":"h","os":"","kernel":"","uptime_sec":0,"cpus":0,"cpu_pct":12.5,"load":"",)"
        R"("mem_total":0,"mem_used":0,"swap_total":0,"swap_used":0,"disk_total":0,"disk_used":0})";
    const proto::AptResult apt{{{"nginx", "1", "2", false}}, false, Time{}};
    const std::string aptText =
        R"({"packages":[{"name":"nginx","from":"1","to":"2","security":false}],)"
        R"("reboot_required":false,"checked":)" +
        zero + "}";
    const std::string manifestText =
        R"({"name":"zorna","type":"update","version":"1.2.0","level":12,"requires_level":11,)"
        R"("created":"2025-12-20T06:18:00+01:00","notes":"\u003cb\u003eneu\u003c/b\u003e",)"
        R"("files":[{"path":"bin/zorna","sha256":"ab"}]})";

    struct Case {
        const char* what;
        ojson encoded;
        std::string expected;
    } cases[] = {
        {"done", toJson(Done{}), R"({"ok":true})"},
        {"health", toJson(Health{.level = "3", .version = "1.0"}),
         R"({"level":"3","ok":true,"version":"1.0"})"},
        {"logged in", toJson(LoggedIn{"anna"}), R"({"user":"anna"})"},
        {"second factor wanted", toJson(SecondFactorRefusal{"Bestätigungscode erforderlich"}),
         R"({"error":"Bestätigungscode erforderlich","second_factor":true})"},
        {"two-factor state", toJson(TotpState{true}), R"({"enabled":true})"},
        {"two-factor setup",
         toJson(TotpSetup{.secret = "ABC", .uri = "otpauth://x&y", .svg = "<svg/>"}),
         R"({"secret":"ABC","uri":"otpauth://x\u0026y","svg":"\u003csvg/\u003e"})"},
        {"recovery codes", toJson(ShownRecoveryCodes{{"abcde-fghij", "klmno-pqrst"}}),
         R"({"recovery_codes":["abcde-fghij","klmno-pqrst"]})"},
        {"activity entry", toJson(ActivityEntry::of({.user = "anna", .text = "a & b"})),
         R"({"time":)" + zero + R"(,"user":"anna","text":"a \u0026 b"})"},
        {"domain list", toJson(DomainList{{DomainEntry::of(stored)}}),
         R"({"domains":[{"name":"a.example","php":"8.2","www":true,"ssl":false,"ssl_date":)" +
             zero + R"(,"sys_user":"w_a_example","created":)" + zero + "}]}"},
        {"empty domain list", toJson(DomainList{}), R"({"domains":[]})"},
        {"domain list with an A-label: its Unicode form after the name",
         toJson(DomainList{{DomainEntry::of(idn)}}),
         R"({"domains":[{"name":"shop.xn--bcher-kva.example","display":"shop.bücher.example",)"
         R"("php":"8.2","www":true,"ssl":false,"ssl_date":)" +
             zero + R"(,"sys_user":"w_a_example","created":)" + zero + "}]}"},
        {"domain page with an A-label", toJson(DomainDetail::of(idn)),
         R"({"name":"shop.xn--bcher-kva.example","display":"shop.bücher.example",)"
         R"("php":"8.2","www":true,"ssl":false,"ssl_date":)" +
             zero + R"(,"sys_user":"w_a_example","created":)" + zero +
             R"(,"sftp":false,"php_settings":{}})"},
        {"domain list with SFTP on: the list's members only",
         toJson(DomainList{{DomainEntry::of(withSftp)}}),
         R"({"domains":[{"name":"a.example","php":"8.2","www":true,"ssl":false,"ssl_date":)" +
             zero + R"(,"sys_user":"w_a_example","created":)" + zero + "}]}"},
        {"domain page", toJson(DomainDetail::of(stored)),
         R"({"name":"a.example","php":"8.2","www":true,"ssl":false,"ssl_date":)" + zero +
             R"(,"sys_user":"w_a_example","created":)" + zero +
             R"(,"sftp":false,"php_settings":{}})"},
        {"domain page with SFTP on", toJson(DomainDetail::of(withSftp)),
         R"({"name":"a.example","php":"8.2","www":true,"ssl":false,"ssl_date":)" + zero +
             R"(,"sys_user":"w_a_example","created":)" + zero +
             R"(,"sftp":true,"php_settings":{}})"},
        {"domain page with PHP values: those set, in the pool's order; no tasks",
         toJson(DomainDetail::of(withPhp)),
         R"({"name":"a.example","php":"8.2","www":true,"ssl":false,"ssl_date":)" + zero +
             R"(,"sys_user":"w_a_example","created":)" + zero +
             R"(,"sftp":false,"php_settings":{"memory_limit":256,"post_max_size":128,)"
             R"("display_errors":true}})"},
        {"domain list with PHP values and tasks: the list's members only",
         toJson(DomainList{{DomainEntry::of(withPhp)}}),
         R"({"domains":[{"name":"a.example","php":"8.2","www":true,"ssl":false,"ssl_date":)" +
             zero + R"(,"sys_user":"w_a_example","created":)" + zero + "}]}"},
        {"task that never ran", toJson(TaskList{{TaskEntry::of(task, {})}}),
         R"({"tasks":[{"id":"a1b2c3d4","kind":"php","target":"private/cron.php",)"
         R"("args":["\u003ca\u003e","b"],"schedule":"*-*-* 03:00:00","enabled":true,)"
         R"("last_start":null,"result":null,"next":null}]})"},
        {"task with a run, its exit status left out",
         toJson(TaskEntry::of(task, {.lastStart = Time::fromUnix(1798945200),
                                     .result = "exit-code",
                                     .status = 2,
                                     .next = Time::fromUnix(1799031600)})),
         R"({"id":"a1b2c3d4","kind":"php","target":"private/cron.php",)"
         R"("args":["\u003ca\u003e","b"],"schedule":"*-*-* 03:00:00","enabled":true,)"
         R"("last_start":)" +
             timeText(1798945200) + R"(,"result":"exit-code","next":)" + timeText(1799031600) +
             "}"},
        {"no tasks", toJson(TaskList{}), R"({"tasks":[]})"},
        {"SFTP access",
         toJson(SftpAccess{.state = {.enabled = true,
                                     .user = "w_a_example",
                                     .port = 2222,
                                     .keys = {{.id = "0123456789abcdef",
                                               .type = "ssh-ed25519",
                                               .fingerprint = "SHA256:abc",
                                               .comment = "anna@laptop"}},
                                     .password = false,
                                     .passwordLogin = true},
                           .host = "[::1]"}),
         R"({"enabled":true,"user":"w_a_example","port":2222,"keys":[{"id":"0123456789abcdef",)"
         R"("type":"ssh-ed25519","fingerprint":"SHA256:abc","comment":"anna@laptop"}],)"
         R"("password":false,"password_login":true,"host":"[::1]"})"},
        {"dashboard before anything happened",
         toJson(Dashboard{.level = "0", .sys = sys, .version = "1.0"}),
         R"({"activity":null,"domains":{"ssl":0,"total":0},"level":"0","services":null,"sys":)" +
             sysText + R"(,"version":"1.0"})"},
        {"dashboard with everything",
         toJson(Dashboard{.activity = std::vector{ActivityEntry{.user = "system", .text = "t"}},
                          .agentError = "Agent nicht erreichbar",
                          .apt = apt,
                          .domains = {.ssl = 1, .total = 2},
                          .level = "3",
                          .services = std::vector{proto::ServiceInfo{"nginx", "active", ""}},
                          .sys = sys,
                          .version = "1.0"}),
         R"({"activity":[{"time":)" + zero +
             R"(,"user":"system","text":"t"}],"agent_error":"Agent nicht erreichbar","apt":)" +
             aptText +
             R"(,"domains":{"ssl":1,"total":2},"level":"3","services":[{"name":"nginx",)"
             R"("active":"active","enabled":""}],"sys":)" +
             sysText + R"(,"version":"1.0"})"},
        {"info, or updates without a package check",
         toJson(PanelInfo{.level = "3", .name = "Zorna", .version = "1.0"}),
         R"({"level":"3","name":"Zorna","version":"1.0"})"},
        {"updates with a package check",
         toJson(PanelInfo{.apt = apt, .level = "3", .name = "Zorna", .version = "1.0"}),
         R"({"apt":)" + aptText + R"(,"level":"3","name":"Zorna","version":"1.0"})"},
        {"admitted package", toJson(UploadedPackage{.file = "u.zip", .manifest = sampleManifest()}),
         R"({"file":"u.zip","manifest":)" + manifestText + "}"},
        {"blocked package",
         toJson(UploadedPackage{
             .blocked = "Stand zu alt", .file = "u.zip", .manifest = sampleManifest()}),
         R"({"blocked":"Stand zu alt","file":"u.zip","manifest":)" + manifestText + "}"},
        {"installation started", toJson(InstallStarted{.level = 12, .version = "1.2.0"}),
         R"({"level":12,"ok":true,"version":"1.2.0"})"},
        {"database list",
         toJson(DatabaseList{.databases = {{.name = "a_example_shop",
                                            .user = "a_example_shop",
                                            .domain = "a.example",
                                            .size = 4096},
                                           {.name = "b_x", .user = "b_x"}},
                             .socket = "/run/mysqld/mysqld.sock"}),
         R"({"installed":true,"databases":[{"name":"a_example_shop","user":"a_example_shop",)"
         R"("domain":"a.example","size":4096},{"name":"b_x","user":"b_x","domain":null,"size":0}],)"
         R"("socket":"/run/mysqld/mysqld.sock"})"},
        {"no database server", toJson(DatabaseList{.installed = false, .socket = "/s"}),
         R"({"installed":false,"databases":[],"socket":"/s"})"},
        {"database created",
         toJson(DatabaseCreated{.name = "a_x", .user = "a_x", .password = "pw", .socket = "/s"}),
         R"({"name":"a_x","user":"a_x","password":"pw","host":"localhost","socket":"/s"})"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(jsonCompact(c.encoded), c.expected) << c.what;
}

TEST(Answers, RecentActivityIsNullWhenEmptyAndCutToTheLimit) {
    EXPECT_FALSE(recentActivity(std::nullopt, 8));
    EXPECT_FALSE(recentActivity(std::vector<store::Activity>{}, 8));
    std::vector<store::Activity> log(10);
    for (size_t i = 0; i < log.size(); ++i)
        log[i].text = std::to_string(i);
    auto page = recentActivity(log, 8);
    ASSERT_TRUE(page);
    ASSERT_EQ(page->size(), 8u);
    EXPECT_EQ(page->front().text, "0");
    EXPECT_EQ(page->back().text, "7");
    EXPECT_EQ(recentActivity(log, 100)->size(), 10u);
}

} // namespace
} // namespace zorna::web

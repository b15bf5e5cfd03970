#include "agent/server.hpp"
#include "agent/services.hpp"

#include <algorithm>

#include "core/file.hpp"
#include "job_fixtures.hpp"
#include "paths/paths.hpp"

namespace zorna::agent {
namespace {

using testing::EnvOverride;
using testing::FakeBin;
using testing::ScratchDir;
using testing::SystemPathsOverride;

// The order counts: knownServices() is compared element by element, so moving a name here fails
// the tests even when the set stays the same.
const std::vector<std::string> fixedServices = {"nginx",    "mariadb", "postfix", "dovecot",
                                                "fail2ban", "ssh",     "cron"};

// Takes the names by value, so the shared fixedServices stays unchanged and each case gets its own
// copy with the PHP units at the end.
std::vector<std::string> withPhp(std::vector<std::string> names,
                                 const std::vector<std::string>& php) {
    names.insert(names.end(), php.begin(), php.end());
    return names;
}

// PHP-FPM installed as its package leaves it: the fpm directory and the program in sbin.
void installFpm(const ScratchDir& dir, const std::string& version) {
    (void)makeDirs(dir.path + "/php/" + version + "/fpm", 0755);
    (void)makeDirs(dir.path + "/sbin", 0755);
    (void)writeFileAtomic(dir.path + "/sbin/php-fpm" + version, "", {.mode = 0755});
}

// A PHP configuration root with a version directory per entry; those in `fpm` are installed.
SystemPaths phpRoot(const ScratchDir& dir, const std::vector<std::string>& versions,
                    const std::vector<std::string>& fpm) {
    // Each version gets its directory, but only those in `fpm` also get the fpm directory and the
    // program. A version that is merely configured must not yield a unit, like 7.4 in the first
    // live check of KnownServices.
    for (const std::string& v : versions)
        (void)makeDirs(dir.path + "/php/" + v, 0755);
    for (const std::string& v : fpm)
        installFpm(dir, v);
    SystemPaths paths;
    // Both paths are redirected together, because installFpm() puts one half of an installation
    // under each.
    paths.phpEtc = dir.path + "/php";
    paths.sbin = dir.path + "/sbin";
    return paths;
}

TEST(KnownServices, FixedNamesThenOneFpmUnitPerInstalledVersionInByteOrder) {
    {
        // Ends with this block, so the live part below runs without test mode. 8.2 and 8.3 are
        // expected here whatever is installed on the machine.
        EnvOverride dry("PANEL_DRYRUN", "1");
        EXPECT_EQ(knownServices(), withPhp(fixedServices, {"php8.2-fpm", "php8.3-fpm"}));
    }
    EnvOverride live("PANEL_DRYRUN", nullptr);
    ScratchDir dir;
    // Versions sort as text, not as numbers: '1' comes before '8', so php10.0-fpm precedes
    // php8.2-fpm. 7.4 has a directory but no FPM and is left out.
    SystemPathsOverride paths(phpRoot(dir, {"7.4", "8.2", "10.0"}, {"8.2", "10.0"}));
    EXPECT_EQ(knownServices(), withPhp(fixedServices, {"php10.0-fpm", "php8.2-fpm"}));
    // Installed later: picked up on the next call.
    installFpm(dir, "7.4");
    // A list cached from the call above would still lack php7.4-fpm.
    EXPECT_EQ(knownServices(), withPhp(fixedServices, {"php10.0-fpm", "php7.4-fpm", "php8.2-fpm"}));
}

TEST(ParseServiceShow, OnlyLoadedUnitsWithTheirStatesAsReported) {
    struct Case {
        const char* output;
        std::optional<proto::ServiceInfo> expected;
    };
    // Lines may come in any order and the last one may lack its newline. A repeated key takes its
    // last value (active, then reloading gives reloading), a value runs from the first '=' to the
    // end of the line (a=b), a line without '=' is skipped, and a missing UnitFileState becomes an
    // empty string.
    const Case cases[] = {
        {"LoadState=loaded\nActiveState=active\nUnitFileState=enabled\n",
         proto::ServiceInfo{"svc", "active", "enabled"}},
        {"ActiveState=failed\nUnitFileState=disabled\nLoadState=loaded",
         proto::ServiceInfo{"svc", "failed", "disabled"}},
        {"LoadState=loaded\nActiveState=inactive\n", proto::ServiceInfo{"svc", "inactive", ""}},
        {"LoadState=loaded\nActiveState=active\nActiveState=reloading\nUnitFileState=",
         proto::ServiceInfo{"svc", "reloading", ""}},
        {"garbage\nLoadState=loaded\nActiveState=a=b\n", proto::ServiceInfo{"svc", "a=b", ""}},
        {"LoadState=not-found\nActiveState=inactive\nUnitFileState=\n", std::nullopt},
        {"LoadState=loaded \nActiveState=active\n", std::nullopt}, // exactly "loaded"
        {"LoadState=masked\nActiveState=inactive\nUnitFileState=masked\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        auto got = parseServiceShow("svc", c.output);
        // Stops on a mismatch, so that c.expected is known to hold a value when it is dereferenced
        // below.
        ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.output;
        if (got) {
            EXPECT_EQ(got->name, "svc");
            EXPECT_EQ(got->active, c.expected->active) << c.output;
            EXPECT_EQ(got->enabled, c.expected->enabled) << c.output;
        }
    }
}

// With several things wrong, the earliest check decides the message: nginx.service with "bogus"
// reports the name, and ssh with "Stop" reports the operation, because only the exact "stop" meets
// the ssh rule.
TEST(ServiceAction, ChecksNameThenOpThenSsh) {
    // Test mode also fixes the PHP units to 8.2 and 8.3, which is why php8.3-fpm is accepted and
    // php8.4-fpm is not.
    EnvOverride dry("PANEL_DRYRUN", "1");
    struct Case {
        json params;
        std::string error; // empty: accepted
    };
    const std::string notAllowed(errServiceNotAllowed), unknownOp(errUnknownOp);
    // Keys match in either case (Name, Op), values only exactly. A missing field or null
    // parameters end in the same error as an unknown name or operation, while a value of the wrong
    // JSON type, or parameters that are no object, give the parameter error.
    const Case cases[] = {
        {json{{"name", "nginx"}, {"op", "restart"}}, ""},
        {json{{"Name", "nginx"}, {"Op", "reload"}}, ""},
        {json{{"name", "php8.3-fpm"}, {"op", "start"}}, ""},
        {json{{"name", "ssh"}, {"op", "restart"}}, ""},
        {json{{"name", "ssh"}, {"op", "reload"}}, ""},
        {json{{"name", "ssh"}, {"op", "start"}}, ""},
        {json{{"name", "ssh"}, {"op", "stop"}}, std::string(errSshStop)},
        {json{{"name", "cron"}, {"op", "stop"}}, ""},
        {json{{"name", "nginx.service"}, {"op", "restart"}}, notAllowed},
        {json{{"name", "../nginx"}, {"op", "restart"}}, notAllowed},
        {json{{"name", "nginx/../ssh"}, {"op", "restart"}}, notAllowed},
        {json{{"name", "ngi nx"}, {"op", "restart"}}, notAllowed},
        {json{{"name", "nginx "}, {"op", "restart"}}, notAllowed},
        {json{{"name", "Nginx"}, {"op", "restart"}}, notAllowed},
        {json{{"name", "NGINX"}, {"op", "restart"}}, notAllowed},
        {json{{"name", "nginx\n"}, {"op", "restart"}}, notAllowed},
        {json{{"name", "-nginx"}, {"op", "restart"}}, notAllowed},
        {json{{"name", "apache2"}, {"op", "restart"}}, notAllowed},
        {json{{"name", "php8.4-fpm"}, {"op", "restart"}}, notAllowed},
        {json{{"name", ""}, {"op", "restart"}}, notAllowed},
        {json{{"name", std::string(65, 'a')}, {"op", "restart"}}, notAllowed},
        {json{{"name", "nginx.service"}, {"op", "bogus"}}, notAllowed}, // the name is first
        {json{{"op", "restart"}}, notAllowed},
        {json(nullptr), notAllowed},
        {json{{"name", "nginx"}, {"op", "Restart"}}, unknownOp},
        {json{{"name", "nginx"}, {"op", "STOP"}}, unknownOp},
        {json{{"name", "nginx"}, {"op", "enable"}}, unknownOp},
        {json{{"name", "nginx"}, {"op", "restart "}}, unknownOp},
        {json{{"name", "nginx"}}, unknownOp},
        {json{{"name", "ssh"}, {"op", "Stop"}}, unknownOp},
        {json{{"name", 1}, {"op", "restart"}}, "ungültige Parameter"},
        {json{{"name", "nginx"}, {"op", true}}, "ungültige Parameter"},
        {json{{"name", json::array({"nginx"})}, {"op", "restart"}}, "ungültige Parameter"},
        {json::array({"nginx", "restart"}), "ungültige Parameter"},
        {json("nginx"), "ungültige Parameter"},
    };
    for (const Case& c : cases) {
        auto r = runAction("service.action", c.params);
        if (c.error.empty()) {
            ASSERT_TRUE(r) << c.params.dump() << ": " << r.error().message();
            // Discarded is a state of its own in the json type, distinct from the null that
            // services.list returns for an empty list.
            EXPECT_TRUE(r->is_discarded()) << c.params.dump(); // answered without "data"
        } else {
            ASSERT_FALSE(r) << c.params.dump();
            EXPECT_EQ(r.error().message(), c.error) << c.params.dump();
        }
    }
}

TEST(ServiceAction, RunsSystemctlWithTheUnitNameAndReportsItsFailure) {
    EnvOverride live("PANEL_DRYRUN", nullptr);
    ScratchDir dir;
    // Points at PHP directories that were never created, so no PHP unit of the machine running the
    // test gets in.
    SystemPathsOverride paths(phpRoot(dir, {}, {}));
    FakeBin bin;
    const std::string calls = dir.file("calls");
    // $2 is the unit, as the call has the form "systemctl reload nginx.service". Only fail2ban
    // fails, so one script serves both outcomes.
    bin.add("systemctl", "echo \"$@\" >> " + calls +
                             "\nif [ \"$2\" = fail2ban.service ]; then echo \"Job for "
                             "fail2ban.service failed.\" >&2; exit 1; fi");
    ASSERT_TRUE(runAction("service.action", json{{"name", "nginx"}, {"op", "reload"}}));
    auto failed = runAction("service.action", json{{"name", "fail2ban"}, {"op", "restart"}});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "systemctl: Job for fail2ban.service failed.");
    // The action takes the bare name and ".service" is added on the way to systemctl. The failing
    // call is logged too, because the echo runs before the exit.
    EXPECT_EQ(readFile(calls).value_or("?"), "reload nginx.service\nrestart fail2ban.service\n");
}

TEST(ServicesList, TestModeListsEveryKnownServiceAsActiveAndEnabled) {
    EnvOverride dry("PANEL_DRYRUN", "1");
    auto r = runAction("services.list", json(nullptr));
    ASSERT_TRUE(r);
    ojson expected = ojson::array();
    for (const std::string& name : withPhp(fixedServices, {"php8.2-fpm", "php8.3-fpm"}))
        expected.push_back(ojson{{"name", name}, {"active", "active"}, {"enabled", "enabled"}});
    // Compared as text, so the order of the services and of the fields in each entry counts as
    // well.
    EXPECT_EQ(jsonCompact(*r), jsonCompact(expected));
}

// An entry depends on what systemctl prints to standard output: the noise on stderr for ssh and
// the exit status 3 for cron do not drop them. The four services without a branch of their own
// fall to the default, not-found, and are missing from the reply.
TEST(ServicesList, AsksSystemctlPerServiceAndLeavesOutWhatIsNotLoaded) {
    EnvOverride live("PANEL_DRYRUN", nullptr);
    ScratchDir dir;
    SystemPathsOverride paths(phpRoot(dir, {"8.2"}, {"8.2"}));
    FakeBin bin;
    const std::string calls = dir.file("calls");
    // Properties in systemd's own order; a unit it does not know still exits 0.
    bin.add("systemctl", "echo \"$@\" >> " + calls + R"(
case "$2" in
nginx.service) printf 'LoadState=loaded\nActiveState=active\nUnitFileState=enabled\n' ;;
ssh.service) printf 'LoadState=loaded\nActiveState=failed\nUnitFileState=disabled\n'; echo noise >&2 ;;
cron.service) printf 'LoadState=loaded\nActiveState=active\nUnitFileState=enabled\n'; exit 3 ;;
php8.2-fpm.service) printf 'LoadState=loaded\nActiveState=inactive\nUnitFileState=\n' ;;
*) printf 'LoadState=not-found\nActiveState=inactive\nUnitFileState=\n' ;;
esac)");
    auto r = runAction("services.list", json::object());
    ASSERT_TRUE(r);
    // The reply keeps the order of the known services, not the order in which the queries finish.
    EXPECT_EQ(jsonCompact(*r), R"([{"name":"nginx","active":"active","enabled":"enabled"},)"
                               R"({"name":"ssh","active":"failed","enabled":"disabled"},)"
                               R"({"name":"cron","active":"active","enabled":"enabled"},)"
                               R"({"name":"php8.2-fpm","active":"inactive","enabled":""}])");
    // The queries run side by side, so they reach the log in any order.
    std::vector<std::string> expectedCalls;
    // One query per known service, also for those left out of the reply: seven fixed names and one
    // PHP unit make eight lines.
    for (const std::string& name : withPhp(fixedServices, {"php8.2-fpm"}))
        expectedCalls.push_back("show " + name +
                                ".service -p LoadState -p ActiveState -p UnitFileState");
    std::vector<std::string> madeCalls;
    std::string log = readFile(calls).value_or("?");
    // Each echo ends its line, so nothing is lost after the last newline. If the log is missing,
    // "?" has no newline, madeCalls stays empty and the comparison fails.
    for (size_t at = 0, lf; (lf = log.find('\n', at)) != std::string::npos; at = lf + 1)
        madeCalls.push_back(log.substr(at, lf - at));
    // Sorting both sides gives up the order but still catches a missing or repeated query.
    std::sort(expectedCalls.begin(), expectedCalls.end());
    std::sort(madeCalls.begin(), madeCalls.end());
    EXPECT_EQ(madeCalls, expectedCalls);

    // Nothing installed at all: the empty list, which is null.
    bin.add("systemctl", "printf 'LoadState=not-found\\n'");
    // PHP 8.2 is still in the scratch tree and its unit still known, but the new script answers
    // not-found for it as for the others.
    auto none = runAction("services.list", json(nullptr));
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->is_null());
}

TEST(PhpVersionsAction, TestModeSampleInstalledVersionsOrNull) {
    {
        EnvOverride dry("PANEL_DRYRUN", "1");
        EXPECT_EQ(jsonCompact(runAction("php.versions", json(nullptr)).value()),
                  R"(["8.2","8.3"])");
    }
    EnvOverride live("PANEL_DRYRUN", nullptr);
    ScratchDir dir;
    {
        // Versions come back sorted as text like the units, whatever order they were created in.
        // The array passed as parameters does no harm here, while service.action refuses one.
        SystemPathsOverride paths(phpRoot(dir, {"8.3", "10.0", "8.2"}, {"8.3", "10.0", "8.2"}));
        EXPECT_EQ(jsonCompact(runAction("php.versions", json::array()).value()),
                  R"(["10.0","8.2","8.3"])");
    }
    SystemPaths missing;
    // A PHP root that does not exist is answered with null, not with an error.
    missing.phpEtc = dir.path + "/nothing-here";
    SystemPathsOverride paths(missing);
    EXPECT_TRUE(runAction("php.versions", json(nullptr)).value().is_null());
}

} // namespace
} // namespace zorna::agent

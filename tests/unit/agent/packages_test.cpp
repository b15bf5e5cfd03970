/*
 * Covers the way from apt's text output to a finished package job: the parser alone, the listing
 * call built on it, and the apt.check and apt.upgrade actions. Shell scripts placed first in PATH
 * answer for apt and apt-get; the default ones refuse a wrong environment, and apt-get notes its
 * arguments in a "calls" file. Tests can thus compare the commands run as well as the job log. The
 * expected total of 146 comes from the captured listing that the apt script replays. A FakeApt has
 * to outlive the jobs that use it, so tests wait for their jobs before returning.
 */
#include "agent/packages.hpp"
#include "agent/server.hpp"

#include <algorithm>
#include <filesystem>

#include "core/file.hpp"
#include "job_fixtures.hpp"
#include "paths/paths.hpp"

namespace zorna::agent {
namespace {

using testing::EnvOverride;
using testing::FakeBin;
using testing::ScratchDir;
using testing::SystemPathsOverride;
using testing::waitForEnd;

// Captured on Debian 12 with LC_ALL=C: "apt list --upgradable" with standard output and error
// going to one file, so apt's warning about its command-line interface comes first.
const std::string fixture = std::string(ZORNA_TEST_DATA) + "/apt/list-upgradable-bookworm.txt";

// Collects the pieces exactly as they arrive, so listUpgradable can be called directly, without a
// job around it.
class StringWriter final : public ProgressWriter {
public:
    void write(std::string_view piece) override { text += piece; }
    std::string text;
};

// Folds a package into one line for readable failures; the suffix appears only for security
// updates, as in "a 1 -> 2" against "b 2 -> 3 security".
std::string describe(const proto::Package& p) {
    return p.name + " " + p.from + " -> " + p.to + (p.security ? " security" : "");
}

TEST(ParseUpgradable, RealAptOutputWithWarningAndListingLine) {
    std::string output = readFile(fixture).value();
    // Guards the captured data: without the warning and the heading, the test would no longer show
    // that such lines are skipped.
    ASSERT_NE(output.find("WARNING: apt does not have a stable CLI interface"), std::string::npos);
    ASSERT_NE(output.find("Listing..."), std::string::npos);
    std::vector<proto::Package> packages = parseUpgradable(output);
    // Both totals belong to this capture and change with it.
    ASSERT_EQ(packages.size(), 146u);
    EXPECT_EQ(std::count_if(packages.begin(), packages.end(),
                            [](const proto::Package& p) { return p.security; }),
              111);
    EXPECT_EQ(describe(packages.front()), "appstream 0.16.1-2 -> 0.16.1-2+b1");
    EXPECT_EQ(describe(packages[1]), "apt-transport-https 2.6.1 -> 2.6.2 security");
    EXPECT_EQ(describe(packages.back()), "zstd 1.5.4+dfsg2-5 -> 1.5.4+dfsg2-5+deb12u1 security");
    auto find = [&](std::string_view name) {
        auto it = std::find_if(packages.begin(), packages.end(),
                               [&](const proto::Package& p) { return p.name == name; });
        // The placeholder equals no expected line, so a missing package fails its comparison
        // instead of dereferencing the end iterator.
        return it == packages.end() ? std::string("<fehlt>") : describe(*it);
    };
    // Versions are passed on as text: the epoch "1:" here and the "~" further down must survive
    // unchanged.
    EXPECT_EQ(find("bsdutils"), "bsdutils 1:2.38.1-5+deb12u3 -> 1:2.38.1-5+deb12u4 security");
    EXPECT_EQ(find("krb5-locales"), "krb5-locales 1.20.1-2+deb12u3 -> 1.20.1-2+deb12u5 security");
    EXPECT_EQ(find("ca-certificates"),
              "ca-certificates 20230311+deb12u1 -> 20250419~deb12u2 security");
    EXPECT_EQ(find("base-files"), "base-files 12.4+deb12u11 -> 12.4+deb12u15");
}

TEST(ParseUpgradable, LineRules) {
    struct Case {
        const char* output;
        std::vector<std::string> expected;
    };
    // Fields are separated by any run of whitespace, including the "\r" of CRLF lines. The name
    // ends at the slash, and a suite with "-security" marks the update. At least six fields are
    // needed: dropping the architecture leaves five and the line is skipped, while a seventh is
    // ignored. The count alone is not enough, since the "[installed,upgradable to: 1.2]" line also
    // has six.
    const Case cases[] = {
        {"name/stable-security 1.1 amd64 [upgradable from: 1.0]", {"name 1.0 -> 1.1 security"}},
        {"name/stable-security,stable-updates 1.1 amd64 [upgradable from: 1.0]",
         {"name 1.0 -> 1.1 security"}},
        {"name/bookworm-updates 1.1 amd64 [upgradable from: 1.0]", {"name 1.0 -> 1.1"}},
        {"name 1.1 amd64 [upgradable from: 1.0]", {"name 1.0 -> 1.1"}},     // no suite
        {"name/x 1.1 amd64 [upgradable from: 1.0", {"name 1.0 -> 1.1"}},    // no "]"
        {"name/x 1.1 amd64 [upgradable from: 1.0]]", {"name 1.0] -> 1.1"}}, // one "]" only
        {"name/x  1.1\tamd64   [upgradable from:   1.0]  ", {"name 1.0 -> 1.1"}},
        {"name/x 1.1 amd64 [upgradable from: 1.0] extra", {"name 1.0 -> 1.1"}},
        {"name/x 1.1 [upgradable from: 1.0]", {}}, // five fields
        {"name/x 1.1 amd64 [installed,upgradable to: 1.2]", {}},
        {"Listing...\n\nWARNING: apt does not have a stable CLI interface.", {}},
        {"a/s 2 all [upgradable from: 1]\r\nb/s-security 3 all [upgradable from: 2]\r\n",
         {"a 1 -> 2", "b 2 -> 3 security"}},
        {"", {}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> got;
        for (const proto::Package& p : parseUpgradable(c.output))
            got.push_back(describe(p));
        // Comparing whole vectors also checks the order and that no extra package slipped in.
        EXPECT_EQ(got, c.expected) << c.output;
    }
}

// Stand-ins for apt and apt-get that insist on the package environment.
class FakeApt {
public:
    // The German locale is there to be overridden: the scripts demand LC_ALL=C, so they fail
    // unless the tested code sets it for its child processes.
    FakeApt() : live_("PANEL_DRYRUN", nullptr), locale_("LC_ALL", "de_DE.UTF-8") {
        SystemPaths paths;
        // The file does not exist yet, so a reboot counts as not required until a test creates it.
        paths.rebootRequired = dir_.file("reboot-required");
        paths_.emplace(paths);
        // The braces run when either comparison fails. Exit status 9 stands for a wrong
        // environment and 8, further down, for wrong arguments.
        const std::string envCheck =
            "[ \"$LC_ALL\" = C ] && [ \"$DEBIAN_FRONTEND\" = noninteractive ] || "
            "{ echo \"falsche Umgebung: $LC_ALL $DEBIAN_FRONTEND\"; exit 9; }\n";
        // Sends the first three lines to standard error and the rest, from line four, to standard
        // output, so the caller meets both streams as with the real program.
        bin_.add("apt", envCheck +
                            "[ \"$*\" = \"list --upgradable\" ] || exit 8\n"
                            "head -n 3 " +
                            fixture + " >&2\ntail -n +4 " + fixture);
        // Notes all arguments but echoes only the first, which is why job logs below read "apt-get
        // -y ok" for the long upgrade command.
        bin_.add("apt-get", envCheck + "echo \"$*\" >> " + calls() + "\necho \"apt-get $1 ok\"");
    }
    // Adding a name again replaces the script, which is how tests swap in a failing program after
    // construction.
    void add(const std::string& name, const std::string& body) { bin_.add(name, body); }
    std::string calls() const { return dir_.file("calls"); }
    std::string file(const std::string& name) const { return dir_.file(name); }

private:
    EnvOverride live_;
    EnvOverride locale_;
    ScratchDir dir_;
    // Optional because the override needs a path inside dir_ and is filled in the constructor
    // body. Declared after dir_, it is also destroyed before it.
    std::optional<SystemPathsOverride> paths_;
    FakeBin bin_;
};

TEST(ListUpgradable, ParsesTheCombinedOutputAndWritesOnlyTheCountLine) {
    FakeApt apt;
    StringWriter w;
    const Time before = Time::now();
    auto r = listUpgradable(w);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->packages.size(), 146u);
    EXPECT_FALSE(r->rebootRequired);
    EXPECT_GE(r->checked, before);
    EXPECT_LE(r->checked, Time::now());
    // apt's own output goes to the parser and not to the progress log; the writer sees just this
    // summary.
    EXPECT_EQ(w.text, "146 Pakete können aktualisiert werden.\n");

    // An empty file is enough, since its presence is what counts.
    ASSERT_TRUE(writeFileAtomic(apt.file("reboot-required"), ""));
    EXPECT_TRUE(listUpgradable(w).value().rebootRequired);
}

TEST(ListUpgradable, FailureIsTheRunnersError) {
    FakeApt apt;
    // Standard error takes part in the message: the program's name is put in front of its text. No
    // count line may follow a failure.
    apt.add("apt", "echo 'E: Could not open lock file' >&2; exit 100");
    StringWriter w;
    auto r = listUpgradable(w);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "apt: E: Could not open lock file");
    EXPECT_EQ(w.text, "");
}

TEST(ListUpgradable, TestModeGivesTheTwoSamplesAndWritesNothing) {
    EnvOverride dry("PANEL_DRYRUN", "1");
    StringWriter w;
    auto r = listUpgradable(w);
    ASSERT_TRUE(r);
    ojson encoded = proto::toJson(*r);
    // The time differs from run to run, so it is taken out before the exact comparison and checked
    // separately.
    encoded.erase("checked");
    EXPECT_EQ(
        jsonCompact(encoded),
        R"({"packages":[{"name":"openssl","from":"3.0.15-1","to":"3.0.16-1","security":true},)"
        R"({"name":"nginx","from":"1.22.1-9","to":"1.22.1-9+deb12u1","security":false}],)"
        R"("reboot_required":false})");
    EXPECT_FALSE(r->checked.isZero());
    EXPECT_EQ(w.text, "");
}

TEST(ListUpgradable, RealAptOnThisSystem) {
    if (!std::filesystem::exists("/usr/bin/apt"))
        GTEST_SKIP() << "apt is not installed";
    EnvOverride live("PANEL_DRYRUN", nullptr);
    StringWriter w;
    auto r = listUpgradable(w);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(w.text, fmt::format("{} Pakete können aktualisiert werden.\n", r->packages.size()));
    // What is upgradable depends on the machine, so only the shape is checked. A "/" in the name
    // would mean the suite was not split off, a final "]" that the bracket stayed on. An empty
    // list passes.
    for (const proto::Package& p : r->packages) {
        EXPECT_FALSE(p.name.empty());
        EXPECT_EQ(p.name.find('/'), std::string::npos) << p.name;
        EXPECT_FALSE(p.to.empty()) << p.name;
        EXPECT_FALSE(p.from.empty()) << p.name;
        EXPECT_FALSE(p.from.ends_with(']')) << p.name;
    }
}

TEST(PackageJobs, CheckAndUpgradeLogTheirCommandsAndCarryTheResult) {
    FakeApt apt;
    struct Case {
        const char* type; // also the action
        const char* title;
        std::string log;
        std::string calls;
    };
    // Only apt.check passes --error-on=any; the update inside apt.upgrade runs without it. The
    // listing command leaves no "$" line in either log, just its count.
    const Case cases[] = {
        {"apt.check", "Paketquellen prüfen",
         "$ apt-get --error-on=any update\napt-get --error-on=any ok\n146 Pakete können "
         "aktualisiert werden.\n\nFertig.\n",
         "--error-on=any update\n"},
        {"apt.upgrade", "Systempakete aktualisieren",
         "$ apt-get update\napt-get update ok\n"
         "$ apt-get -y -o Dpkg::Options::=--force-confdef -o Dpkg::Options::=--force-confold "
         "upgrade\napt-get -y ok\n146 Pakete können aktualisiert werden.\n\nFertig.\n",
         "update\n-y -o Dpkg::Options::=--force-confdef -o Dpkg::Options::=--force-confold "
         "upgrade\n"},
    };
    for (const Case& c : cases) {
        // Each case must see its own calls only, because the script appends. On the first round
        // there is no file, which remove() accepts.
        std::filesystem::remove(apt.calls());
        auto started = runAction(c.type, json(nullptr));
        ASSERT_TRUE(started);
        // The action answers with the identifier alone while the work goes on; the result is
        // reached through the job.
        ASSERT_TRUE(started->is_object() && started->size() == 1 && (*started)["job"].is_string());
        proto::Job job = waitForEnd((*started)["job"].get<std::string>());
        EXPECT_EQ(job.status, "done") << job.error;
        EXPECT_EQ(job.type, c.type);
        EXPECT_EQ(job.title, c.title);
        EXPECT_EQ(job.log, c.log);
        EXPECT_EQ(readFile(apt.calls()).value_or("?"), c.calls);
        ASSERT_TRUE(job.result);
        EXPECT_EQ((*job.result)["packages"].size(), 146u);
        EXPECT_EQ((*job.result)["reboot_required"], false);
        EXPECT_EQ((*job.result)["packages"][0]["name"], "appstream");
    }
}

TEST(PackageJobs, FailingStepEndsTheJobWithTheRunnersError) {
    FakeApt apt;
    // "update" succeeds and any other first argument fails, so the upgrade breaks at its second
    // command. The message goes to standard output this time and must still end up in the error.
    apt.add("apt-get",
            "echo \"$*\" >> " + apt.calls() +
                "\n[ \"$1\" = update ] && exit 0\necho 'E: dpkg was interrupted'; exit 100");
    proto::Job upgrade =
        waitForEnd(runAction("apt.upgrade", json(nullptr)).value()["job"].get<std::string>());
    EXPECT_EQ(upgrade.status, "failed");
    EXPECT_EQ(upgrade.error, "apt-get: E: dpkg was interrupted");
    EXPECT_FALSE(upgrade.result);
    EXPECT_TRUE(upgrade.log.ends_with("\nFEHLER: apt-get: E: dpkg was interrupted\n"));
    // No count line means the listing step was not reached after the failure.
    EXPECT_EQ(upgrade.log.find("Pakete können"), std::string::npos);

    // A program that fails silently leaves no text to quote, so the error falls back to the exit
    // status.
    apt.add("apt-get", "exit 100");
    proto::Job check =
        waitForEnd(runAction("apt.check", json(nullptr)).value()["job"].get<std::string>());
    EXPECT_EQ(check.status, "failed");
    EXPECT_EQ(check.error, "apt-get: exit status 100");

    // apt-get update reports unreachable mirrors with exit status 0 unless told otherwise.
    apt.add("apt-get", "echo 'W: Failed to fetch http://deb.debian.org/debian/dists/bookworm/"
                       "InRelease'\n[ \"$1\" = --error-on=any ] || exit 0\n"
                       "echo 'E: Some index files failed to download.'; exit 100");
    // The script fails only if --error-on=any comes first; without the option it would exit 0 and
    // the check would wrongly end "done".
    check = waitForEnd(runAction("apt.check", json(nullptr)).value()["job"].get<std::string>());
    EXPECT_EQ(check.status, "failed");
    EXPECT_NE(check.error.find("E: Some index files failed to download."), std::string::npos)
        << check.error;
    EXPECT_FALSE(check.result);
    EXPECT_EQ(check.log.find("Pakete können"), std::string::npos);

    // With apt-get succeeding, the listing is the step that fails, and the error names apt
    // instead.
    apt.add("apt-get", "true");
    apt.add("apt", "echo 'E: kaputt'; exit 1");
    check = waitForEnd(runAction("apt.check", json(nullptr)).value()["job"].get<std::string>());
    EXPECT_EQ(check.error, "apt: E: kaputt");
}

TEST(PackageJobs, ASecondJobWaitsWithAnEmptyLogUntilTheFirstEnds) {
    FakeApt apt;
    // Two files form a handshake: the script creates "entered" once it is inside the first update,
    // and the test creates "release" to let it go on.
    const std::string release = apt.file("release");
    const std::string entered = apt.file("entered");
    // The first "update" waits for the test's signal; later calls go straight through.
    apt.add("apt-get", "case \"$*\" in *update) if [ ! -e " + entered + " ]; then touch " +
                           entered + "; while [ ! -e " + release +
                           " ]; do sleep 0.01; done; fi;; esac\necho \"$*\" >> " + apt.calls());
    std::string first = runAction("apt.check", json(nullptr)).value()["job"].get<std::string>();
    // Waits for at most 2000 rounds of 5 ms, about ten seconds, until the first job is known to be
    // inside its command.
    for (int i = 0; i < 2000 && !std::filesystem::exists(entered); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(std::filesystem::exists(entered));
    std::string second = runAction("apt.upgrade", json(nullptr)).value()["job"].get<std::string>();
    // Gives the second job time to write something if it were not held back. Its log must lack
    // even the "$ apt-get update" line, so the wait comes before the first write.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    proto::Job waiting = jobSnapshot(second).value();
    EXPECT_EQ(waiting.status, "running");
    EXPECT_EQ(waiting.log, "");
    EXPECT_EQ(jobSnapshot(first).value().status, "running");

    // Must come before the waits, since neither job can end without it. "entered" stays in place,
    // so the second job's update passes straight through.
    ASSERT_TRUE(writeFileAtomic(release, ""));
    proto::Job a = waitForEnd(first);
    proto::Job b = waitForEnd(second);
    EXPECT_EQ(a.status, "done") << a.error;
    EXPECT_EQ(b.status, "done") << b.error;
    EXPECT_LE(a.ended, b.ended);
    // The script notes a call after its wait, so this order shows that the upgrade's commands ran
    // after the check's update, not during it.
    EXPECT_EQ(readFile(apt.calls()).value_or("?"),
              "--error-on=any update\nupdate\n-y -o Dpkg::Options::=--force-confdef -o "
              "Dpkg::Options::=--force-confold upgrade\n");
}

} // namespace
} // namespace zorna::agent

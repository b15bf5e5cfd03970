// Domain provisioning against a temporary root: the system paths point into it and the programs
// (useradd, php-fpm, nginx, systemctl, …) are small scripts placed first in PATH that record
// their arguments and fail on request. The account database is a file that useradd appends to.
#include "agent/domains.hpp"

#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <regex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "agent/php_versions.hpp"
#include "agent/server.hpp"
#include "agent/site_layout.hpp"
#include "agent/site_tree.hpp"
#include "agent/system_paths.hpp"
#include "agent/templates.hpp"
#include "core/file.hpp"
#include "job_fixtures.hpp"

namespace zorna::agent {
namespace {

namespace fs = std::filesystem;

// Joins the pieces as they arrive, so a test can compare the whole transcript without depending on
// how the code under test splits its writes.
class Recorder final : public ProgressWriter {
public:
    void write(std::string_view piece) override { text += piece; }
    std::string text;
};

// Uses lstat, so for a link it reports the link's own mode and not the target's. The mask 07777
// keeps the setgid bit, which the check for 02750 on a site's root needs. A missing path gives 0,
// which then fails a comparison with a real mode.
mode_t modeOf(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Also lstat: the tests on planted links need the owner of the link itself. A missing path marks
// the test as failed but carries on with the zeroed struct, so the pair returned is then 0:0 and
// means nothing.
std::pair<uid_t, gid_t> ownerOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return {st.st_uid, st.st_gid};
}

// nginx's logs belong to www-data:adm; as root these stand-ins are ids of no account.
uid_t scratchWebUser() {
    return ::geteuid() == 0 ? 65533 : ::getuid();
}
gid_t scratchAdmGroup() {
    return ::geteuid() == 0 ? 65532 : ::getgid();
}

class DomainsTest : public ::testing::Test {
protected:
    void SetUp() override {
        SystemPaths p;
        p.phpEtc = root + "/etc/php";
        p.nginxEtc = root + "/etc/nginx";
        p.letsencrypt = root + "/etc/letsencrypt";
        p.phpRun = root + "/run/php";
        p.logrotateEtc = root + "/etc/logrotate.d";
        p.nginxLog = root + "/var/log/nginx";
        p.sbin = root + "/sbin";
        setSystemPathsForTest(p);
        for (const char* dir :
             {"/etc/php/8.1/fpm", "/etc/php/8.2/fpm", "/etc/nginx/sites-available",
              "/etc/nginx/sites-enabled", "/bin", "/var/log/nginx"})
            fs::create_directories(root + dir);

        const std::string fake = "#!/bin/sh\n"
                                 "name=$(/usr/bin/basename \"$0\")\n"
                                 "echo \"$name $*\" >> " +
                                 root +
                                 "/calls\n"
                                 "[ -f " +
                                 root +
                                 "/sleep-$name ] && /bin/sleep 0.3\n"
                                 "if [ -f " +
                                 root +
                                 "/fail-$name ]; then\n"
                                 "  /bin/cat " +
                                 root +
                                 "/fail-$name; exit 1\n"
                                 "fi\n"
                                 "[ \"$name\" = useradd ] && echo \"$8:$5\" >> " +
                                 root +
                                 "/passwd\n"
                                 "exit 0\n";
        for (const char* name : {"id", "useradd", "userdel", "chown", "chmod", "php-fpm8.1",
                                 "php-fpm8.2", "nginx", "systemctl", "certbot"}) {
            AtomicWriteOptions exe;
            exe.mode = 0755;
            ASSERT_TRUE(writeFileAtomic(root + "/bin/" + name, fake, exe));
        }
        registerAllActions();
        setAccountLookupForTest(
            {[this](const std::string& user) -> Result<std::optional<SiteAccount>> {
                 if (user == "www-data")
                     return SiteAccount{scratchWebUser(), testing::scratchWebGroup(), "/var/www"};
                 auto text = readFile(root + "/passwd");
                 std::string_view rest = text ? std::string_view(*text) : "";
                 while (!rest.empty()) {
                     std::string_view line = rest.substr(0, rest.find('\n'));
                     rest.remove_prefix(std::min(rest.size(), line.size() + 1));
                     if (line.starts_with(user + ":"))
                         return testing::scratchAccount(std::string(line.substr(user.size() + 1)));
                 }
                 return std::nullopt;
             },
             [](const std::string& group) -> Result<std::optional<gid_t>> {
                 if (group == "adm")
                     return scratchAdmGroup();
                 EXPECT_EQ(group, "www-data");
                 return testing::scratchWebGroup();
             }});
    }

    // Both settings outlive the fixture. Left in place, the next test in the process would see
    // paths into a removed directory and a lookup with a dangling this.
    void TearDown() override {
        setSystemPathsForTest(SystemPaths{});
        setAccountLookupForTest({});
    }

    // The file is the switch and its content the program's output, followed by exit status 1. It
    // stays in force for every later run of that program until succeed() removes it.
    void failWith(const std::string& program, const std::string& output) {
        ASSERT_TRUE(writeFileAtomic(root + "/fail-" + program, output));
    }
    void succeed(const std::string& program) { fs::remove(root + "/fail-" + program); }

    // Returns the logged command lines in the order in which the programs were started, each as
    // the name and its arguments joined by spaces. No log file means that nothing ran and gives an
    // empty list.
    std::vector<std::string> calls() {
        std::vector<std::string> out;
        auto text = readFile(root + "/calls");
        if (!text)
            return out;
        std::string_view rest = *text;
        while (!rest.empty()) {
            size_t lf = rest.find('\n');
            out.emplace_back(rest.substr(0, lf));
            // A last line without a line feed ends the loop; adding 1 to npos would wrap to 0 and
            // remove nothing, so it would repeat forever.
            rest.remove_prefix(lf == std::string_view::npos ? rest.size() : lf + 1);
        }
        return out;
    }
    // Forgets the calls but not the accounts: passwd stays, so a domain applied before is still a
    // domain with a known user afterwards. Removing a log that does not exist is no error.
    void clearCalls() { fs::remove(root + "/calls"); }

    std::string site(const std::string& domain) const { return root + "/www/" + domain; }
    // The complete expected command line. The script picks home and user by position, so a change
    // of the argument order here has to be matched by $5 and $8 in SetUp.
    std::string useradd(const std::string& domain, const std::string& user) {
        return "useradd --system --user-group --no-create-home --home-dir " + site(domain) +
               " --shell /usr/sbin/nologin " + user;
    }
    // The calls before the tests for a domain whose user does not exist yet.
    std::vector<std::string> setupCalls(const std::string& domain, const std::string& user) {
        return {useradd(domain, user)};
    }
    // A program that fails only for the given arguments.
    void failOnlyFor(const std::string& program, const std::string& args,
                     const std::string& output) {
        // Replaces the program's script as a whole. The new one compares all its arguments, joined
        // by spaces, with args and exits 0 for anything else. It ignores the fail- and sleep-
        // files, so failWith and succeed have no effect on this program until the common script is
        // put back. The output stands in single quotes and must not contain one.
        AtomicWriteOptions exe;
        exe.mode = 0755;
        ASSERT_TRUE(writeFileAtomic(root + "/bin/" + program,
                                    "#!/bin/sh\necho \"" + program + " $*\" >> " + root +
                                        "/calls\n[ \"$*\" = \"" + args + "\" ] || exit 0\necho '" +
                                        output + "'; exit 1\n",
                                    exe));
    }

    // Takes the first list by value, so the caller's list stays as it is and calls can be nested.
    static std::vector<std::string> concat(std::vector<std::string> a,
                                           const std::vector<std::string>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    }

    // Sends the request as a line of JSON text, the way a client's request comes in, and so covers
    // the handler's parsing and checks as well. Tests that call applyDomain directly go past
    // those: they can ask for ssl without a certificate, which the action refuses.
    json answer(const std::string& action, const json& params) {
        json request = {{"action", action}, {"params", params}};
        return json::parse(answerLine(request.dump()));
    }

    testing::ScratchDir scratch{"zorna-domains"};
    const std::string root = scratch.path;
    testing::EnvOverride dryRun{"PANEL_DRYRUN", nullptr};
    testing::EnvOverride www{"PANEL_WWW", (root + "/www").c_str()};
    // Neither sbin nor the server's socket: a deletion would ask the machine's MariaDB for the
    // site's databases.
    testing::EnvOverride path{"PATH", (root + "/bin:/usr/bin:/bin").c_str()};
    testing::EnvOverride dbSocket{"PANEL_DB_SOCKET", (root + "/mysqld.sock").c_str()};
    testing::EnvOverride agentState{"PANEL_AGENT_STATE", (root + "/agent-state").c_str()};
};

TEST_F(DomainsTest, NewDomainIsCreatedTestedAndActivated) {
    Recorder w;
    ASSERT_TRUE(applyDomain(&w, "example.com", "8.2", true, false));
    const std::string add = useradd("example.com", "w_example_com");
    EXPECT_EQ(calls(),
              (std::vector<std::string>{add, "php-fpm8.2 -t", "nginx -t",
                                        "systemctl reload php8.2-fpm", "systemctl reload nginx"}));
    EXPECT_EQ(w.text, "$ " + add +
                          "\n$ php-fpm8.2 -t\n$ nginx -t\n"
                          "$ systemctl reload php8.2-fpm\n$ systemctl reload nginx\n");

    const SiteLayout d = siteLayout("example.com");
    const std::string pool = poolPath("example.com", "8.2");
    const std::string vhost = vhostPath("example.com");
    EXPECT_EQ(*readFile(pool), renderPool(d));
    EXPECT_EQ(*readFile(vhost), renderVhost(d, {.www = true, .ssl = false}));
    EXPECT_EQ(readFile(root + "/etc/logrotate.d/zorna-example.com").value_or("?"),
              renderLogrotate(d));
    EXPECT_EQ(modeOf(root + "/etc/logrotate.d/zorna-example.com"), 0644u);
    EXPECT_EQ(modeOf(pool) & 0644, 0644u);
    EXPECT_EQ(fs::read_symlink(vhostLink("example.com")), vhost);
    for (const std::string& dir : {d.root, d.publicDir, d.logs, d.tmp})
        EXPECT_TRUE(fs::is_directory(dir)) << dir;
    EXPECT_EQ(*readFile(d.publicDir + "/index.html"), defaultStartPage("example.com"));
    EXPECT_EQ(modeOf(d.publicDir + "/index.html"), 0640u);
    for (const std::string& log : {d.accessLog, d.errorLog}) {
        EXPECT_EQ(log.substr(0, root.size()), root);
        EXPECT_EQ(modeOf(log), 0640u) << log;
        EXPECT_EQ(ownerOf(log), std::make_pair(scratchWebUser(), scratchAdmGroup())) << log;
    }
}

TEST_F(DomainsTest, UnknownUserIsCreatedAndItsFailureStopsEverything) {
    ASSERT_TRUE(applyDomain(nullptr, "example.com", "8.2", false, false));
    EXPECT_EQ(calls().at(0), useradd("example.com", "w_example_com"));
    // The account file survives this, so the second apply finds the user and starts directly with
    // the test of PHP-FPM.
    clearCalls();
    ASSERT_TRUE(applyDomain(nullptr, "example.com", "8.2", false, false));
    EXPECT_EQ(calls().at(0), "php-fpm8.2 -t"); // the user is known now

    const std::string other = "other.example.com";
    clearCalls();
    failWith("useradd", "useradd: cannot lock /etc/passwd");
    auto r = applyDomain(nullptr, other, "8.2", false, false);
    ASSERT_FALSE(r);
    // The first "useradd: " is put in front by the code that ran the program, the second is part
    // of the program's own output.
    EXPECT_EQ(r.error().message(), "useradd: useradd: cannot lock /etc/passwd");
    // One call means that no test, no reload and also no userdel followed: there is no user to
    // take back when creating it failed.
    EXPECT_EQ(calls().size(), 1u);
    EXPECT_FALSE(fs::exists(site(other)));
    EXPECT_FALSE(fs::exists(poolPath(other, "8.2")));
}

// Runs both configuration tests into a failure, each for a domain that existed before and for a
// new one. Rolling back means different things for them: the old content returns in the first
// case, everything created by the request goes in the second.
TEST_F(DomainsTest, FailedTestRollsBack) {
    struct Case {
        std::string failing;
        std::string error;
        std::string lastCall;
    };
    // The messages show how program output becomes one line: trailing line feeds are dropped and
    // the inner one turns into " | ", so "ERROR: bad\nline two\n\n" reads "ERROR: bad | line two".
    const Case cases[] = {
        {"php-fpm8.2", "PHP-FPM-Konfiguration ungültig: php-fpm8.2: ERROR: bad | line two",
         "php-fpm8.2 -t"},
        {"nginx", "nginx-Konfiguration ungültig: nginx: ERROR: bad | line two", "nginx -t"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failing);
        const std::string domain = "new-" + c.failing + ".example.com";
        const std::string existing = "old-" + c.failing + ".example.com";

        // An existing domain: both files come back byte for byte and the link stays.
        ASSERT_TRUE(applyDomain(nullptr, existing, "8.2", false, false));
        // Neither text could come from the renderers, and the vhost has a CRLF in it. A rollback
        // that rendered the files again or converted line ends would therefore be noticed.
        const std::string oldPool = "; hand-edited pool\n[x]\n";
        const std::string oldVhost = "# hand-edited vhost\r\nserver {}\n";
        ASSERT_TRUE(writeFile(poolPath(existing, "8.2"), oldPool, 0644));
        ASSERT_TRUE(writeFile(vhostPath(existing), oldVhost, 0644));

        failWith(c.failing, "ERROR: bad\nline two\n\n");
        clearCalls();
        // Other flags than in the first apply, so the new vhost would differ from the old one even
        // without the edits.
        auto r = applyDomain(nullptr, existing, "8.2", true, true);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), c.error);
        ASSERT_NE(r.error().cause(), nullptr);
        // For an existing domain the failed test is the very last call. A userdel after it would
        // remove the user of a site that is still in use.
        EXPECT_EQ(calls().back(), c.lastCall); // nothing reloaded
        EXPECT_EQ(*readFile(poolPath(existing, "8.2")), oldPool);
        EXPECT_EQ(*readFile(vhostPath(existing)), oldVhost);
        EXPECT_EQ(fs::read_symlink(vhostLink(existing)), vhostPath(existing));

        EXPECT_TRUE(fs::is_directory(site(existing) + "/public")); // an existing tree stays
        EXPECT_TRUE(fs::exists(logrotatePath(existing)));

        // A new domain: pool, vhost and link are gone again, and so are the user and the tree
        // this request created.
        clearCalls();
        r = applyDomain(nullptr, domain, "8.2", false, false);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), c.error);
        const std::vector<std::string> all = calls();
        ASSERT_GE(all.size(), 2u);
        // For the new domain one more call follows the failed test, the userdel that takes back
        // the account. The failed test is therefore second from the end.
        EXPECT_EQ(all[all.size() - 2], c.lastCall);
        EXPECT_EQ(all.back(), "userdel " + sysUserOf(domain));
        EXPECT_FALSE(fs::exists(poolPath(domain, "8.2")));
        EXPECT_FALSE(fs::exists(vhostPath(domain)));
        EXPECT_FALSE(fs::is_symlink(vhostLink(domain)));
        EXPECT_FALSE(fs::exists(logrotatePath(domain)));
        EXPECT_FALSE(fs::exists(site(domain)));
        // The next case begins with an apply that must succeed, and the nginx test is reached only
        // if PHP-FPM passes again.
        succeed(c.failing);
    }
}

// Moves a domain from 8.1 to 8.2. The reload of the old version comes first so that it has dropped
// the pool before the new version takes it over.
TEST_F(DomainsTest, PhpSwitchMovesThePoolAndReloadsTheOldVersionFirst) {
    ASSERT_TRUE(applyDomain(nullptr, "example.com", "8.1", false, false));
    const std::string vhostBefore = *readFile(vhostPath("example.com"));
    clearCalls();
    ASSERT_TRUE(applyDomain(nullptr, "example.com", "8.2", false, false));
    const std::vector<std::string> all = calls();
    const std::vector<std::string> tail(all.end() - 5, all.end());
    EXPECT_EQ(tail,
              (std::vector<std::string>{"php-fpm8.2 -t", "nginx -t", "systemctl reload php8.1-fpm",
                                        "systemctl reload php8.2-fpm", "systemctl reload nginx"}));
    EXPECT_FALSE(fs::exists(poolPath("example.com", "8.1")));
    EXPECT_TRUE(fs::exists(poolPath("example.com", "8.2")));
    // The vhost is the same before and after, so it does not depend on the PHP version and both
    // pools have to be reachable in the same way.
    EXPECT_EQ(*readFile(vhostPath("example.com")), vhostBefore);
}

// An apply without PHP values (a PHP switch, a certificate job, the start's re-render) renders
// the kept ones; one with them replaces them, {} clears them, and the domain's deletion drops
// them.
TEST_F(DomainsTest, PhpValuesAreKeptUntilReplaced) {
    const proto::PhpSettings values{.memoryLimit = 256,
                                    .uploadMaxFilesize = 100,
                                    .postMaxSize = 128,
                                    .maxExecutionTime = 120,
                                    .displayErrors = true};
    const SiteLayout d = siteLayout("example.com");
    const std::string state = root + "/agent-state/sites/example.com.json";
    auto expectRendered = [&](const std::string& php, bool ssl, const proto::PhpSettings& want) {
        EXPECT_EQ(readFile(poolPath("example.com", php)).value_or(""), renderPool(d, want));
        EXPECT_EQ(readFile(vhostPath("example.com")).value_or(""),
                  renderVhost(d, {.www = false, .ssl = ssl, .php = want}));
    };

    ASSERT_TRUE(applyDomain(nullptr, "example.com", "8.2", false, false, values));
    expectRendered("8.2", false, values);
    EXPECT_EQ(modeOf(state), 0600u);

    ASSERT_TRUE(applyDomain(nullptr, "example.com", "8.1", false, false));
    expectRendered("8.1", false, values);
    {
        CertificateHold hold("example.com");
        ASSERT_TRUE(hold.applyWithTls(nullptr, "8.1", false));
    }
    expectRendered("8.1", true, values);

    // A current site is not applied again at the start.
    clearCalls();
    bringSitesUpToDate();
    EXPECT_EQ(calls(), std::vector<std::string>{});
    // Nor is one whose files someone changed: it gets the kept values back.
    ASSERT_TRUE(writeFileAtomic(poolPath("example.com", "8.1"), renderPool(d)));
    bringSitesUpToDate();
    expectRendered("8.1", true, values);

    ASSERT_TRUE(applyDomain(nullptr, "example.com", "8.1", false, true, proto::PhpSettings{}));
    expectRendered("8.1", true, {});
    EXPECT_FALSE(fs::exists(state));

    ASSERT_TRUE(applyDomain(nullptr, "example.com", "8.1", false, true, values));
    ASSERT_TRUE(fs::exists(state));
    json deleted = answer("domain.delete", {{"domain", "example.com"}});
    ASSERT_EQ(deleted["ok"], true) << deleted.dump();
    EXPECT_FALSE(fs::exists(state));
}

// A render that PHP-FPM or nginx refuses keeps the values that were in force.
TEST_F(DomainsTest, RefusedPhpValuesLeaveTheKeptOnes) {
    const proto::PhpSettings kept{.memoryLimit = 256};
    ASSERT_TRUE(applyDomain(nullptr, "example.com", "8.2", false, false, kept));
    const std::string state = *readFile(root + "/agent-state/sites/example.com.json");
    const std::string pool = *readFile(poolPath("example.com", "8.2"));
    const std::string vhost = *readFile(vhostPath("example.com"));
    for (const char* program : {"php-fpm8.2", "nginx"}) {
        SCOPED_TRACE(program);
        failWith(program, "ERROR: refused");
        EXPECT_FALSE(applyDomain(nullptr, "example.com", "8.2", false, false,
                                 proto::PhpSettings{.postMaxSize = 512, .maxExecutionTime = 300}));
        succeed(program);
        EXPECT_EQ(*readFile(root + "/agent-state/sites/example.com.json"), state);
        EXPECT_EQ(*readFile(poolPath("example.com", "8.2")), pool);
        EXPECT_EQ(*readFile(vhostPath("example.com")), vhost);
    }
    // A site that the failure took away again keeps no values either.
    failWith("nginx", "emerg");
    EXPECT_FALSE(applyDomain(nullptr, "new.example.com", "8.2", false, false, kept));
    EXPECT_FALSE(fs::exists(root + "/agent-state/sites/new.example.com.json"));
}

// The agent checks what the panel sends: a name it does not know, a wrong type, a value out of
// bounds. Nothing is run or written for a refusal.
TEST_F(DomainsTest, ApplyActionRefusesPhpValuesItDoesNotAccept) {
    struct Case {
        json settings;
        std::string error;
    };
    const Case cases[] = {
        {{{"memory_limit", 31}}, "ungültige PHP-Einstellung memory_limit"},
        {{{"max_input_vars", 100001}}, "ungültige PHP-Einstellung max_input_vars"},
        {{{"memory_limit", 256}, {"auto_prepend_file", "/etc/passwd"}},
         "ungültige PHP-Einstellung auto_prepend_file"},
        {{{"display_errors", "on"}}, "ungültige PHP-Einstellung display_errors"},
        {{{"upload_max_filesize", 100}, {"post_max_size", 50}},
         "post_max_size muss mindestens so groß sein wie upload_max_filesize"},
        {json::array(), "ungültige Parameter"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.settings.dump());
        json a = answer("domain.apply",
                        {{"domain", "example.com"}, {"php", "8.2"}, {"php_settings", c.settings}});
        EXPECT_EQ(a["ok"], false);
        EXPECT_EQ(a["error"], c.error);
        EXPECT_EQ(a.value("kind", ""), c.error == "ungültige Parameter" ? "" : "refused");
    }
    EXPECT_EQ(calls(), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(root + "/agent-state"));
}

TEST_F(DomainsTest, RepeatedApplyKeepsTheStartPageAndResetsOwners) {
    ASSERT_TRUE(applyDomain(nullptr, "example.com", "8.2", false, false));
    const std::string index = site("example.com") + "/public/index.html";
    ASSERT_TRUE(writeFileAtomic(index, "<p>mine</p>\n"));
    // Gives the page to root, a state that the next apply has to correct. Changing owners like
    // this needs root's privileges, so the test does too.
    ASSERT_EQ(::lchown(index.c_str(), 0, 0), 0);
    ASSERT_TRUE(applyDomain(nullptr, "example.com", "8.2", true, false));
    // The content is the user's and stays, while owner and group are set again on every apply.
    EXPECT_EQ(*readFile(index), "<p>mine</p>\n");
    EXPECT_EQ(ownerOf(index),
              std::make_pair(testing::scratchAccount("").uid, testing::scratchWebGroup()));
}

// The site's user owns Root and can swap its subdirectories for links; root must not change
// or write whatever they point at, and sets the links aside in the archive (nginx would serve
// another site's public/ through one).
TEST_F(DomainsTest, LinksPlantedInTheTreeAreNotFollowed) {
    ASSERT_TRUE(applyDomain(nullptr, "example.com", "8.2", false, false));
    const std::string outside = root + "/outside";
    fs::create_directories(outside);
    fs::permissions(outside, fs::perms(0755));
    for (const char* sub : {"public", "logs", "tmp"}) {
        fs::remove_all(site("example.com") + "/" + sub);
        fs::create_directory_symlink(outside, site("example.com") + "/" + sub);
    }
    const auto outsideOwner = ownerOf(outside);
    ASSERT_TRUE(applyDomain(nullptr, "example.com", "8.2", false, false));
    EXPECT_EQ(modeOf(outside), 0755u);
    EXPECT_EQ(ownerOf(outside), outsideOwner);
    EXPECT_FALSE(fs::exists(outside + "/index.html"));
    const std::string r = site("example.com");
    const std::string archive = root + "/www/.deleted";
    for (const char* sub : {"public", "logs", "tmp"}) {
        EXPECT_TRUE(fs::is_directory(fs::symlink_status(r + "/" + sub))) << sub;
        EXPECT_EQ(ownerOf(r + "/" + sub).first, testing::scratchAccount("").uid) << sub;
        std::vector<std::string> aside;
        for (const auto& e : fs::directory_iterator(archive))
            if (e.path().filename().string().starts_with(std::string("example.com-") + sub))
                aside.push_back(e.path().filename().string());
        ASSERT_EQ(aside.size(), 1u) << sub;
        EXPECT_TRUE(std::regex_match(
            aside[0], std::regex(std::string("example\\.com-") + sub + "-link-[0-9]{8}-[0-9]{6}")))
            << aside[0];
        EXPECT_EQ(fs::read_symlink(archive + "/" + aside[0]), outside);
    }
    EXPECT_EQ(*readFile(r + "/public/index.html"), defaultStartPage("example.com"));
    EXPECT_EQ(modeOf(r), 0751u);
    EXPECT_EQ(ownerOf(r), std::make_pair(::geteuid(), testing::scratchAccount("").gid));
}

// A start page is created only as a new file: links that the user leaves under the page's own
// name or under any temporary name beside it never make root write elsewhere.
TEST_F(DomainsTest, StartPageIsNeverWrittenThroughALink) {
    const std::string pub = site("example.com") + "/public";
    const std::string target = root + "/outside-file";
    // The first two names are ones that a write through a temporary file could use. A link there
    // must neither be followed nor keep the page from being created.
    struct Case {
        const char* planted; // name of the link inside public/
        bool pageExpected;   // whether a fresh index.html appears
    } cases[] = {
        {"index.html.tmp-zorna", true},
        {"index.html.tmp", true},
        {"index.html", false}, // a link, dangling or not, counts as an existing page
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.planted);
        ASSERT_TRUE(writeFileAtomic(target, "root:x:0:0\n"));
        fs::create_directories(pub);
        // The page of the previous round has to go, otherwise it would count as an existing page
        // and no new one would be due.
        fs::remove(pub + "/index.html");
        fs::create_symlink(target, pub + "/" + c.planted);
        ASSERT_TRUE(applyDomain(nullptr, "example.com", "8.2", false, false));
        EXPECT_EQ(*readFile(target), "root:x:0:0\n");
        // With index.html itself planted, the link must still be there; in the other cases a
        // regular file has to stand in its place.
        EXPECT_EQ(fs::is_symlink(pub + "/index.html"), !c.pageExpected);
        if (c.pageExpected) {
            EXPECT_EQ(*readFile(pub + "/index.html"), defaultStartPage("example.com"));
        }
        // Clears the planted link, so the next round meets only its own.
        fs::remove(pub + "/" + c.planted);
    }
}

// A failed reload leaves the previous files and reloads every service touched once more; a new
// domain's user and tree go again, an existing domain keeps its tree.
TEST_F(DomainsTest, FailedReloadRollsBackAndReloadsAgain) {
    struct Case {
        std::string failing; // systemctl's arguments that fail
        std::string error;
    };
    const Case cases[] = {
        {"reload php8.2-fpm", "systemctl: Job for php8.2-fpm.service failed."},
        {"reload nginx", "systemctl: Job for nginx.service failed."},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.failing);
        // Numbered names, because the failing arguments contain a space and could not be part of a
        // domain.
        const std::string fresh = "new" + std::to_string(i) + ".example.com";
        const std::string existing = "old" + std::to_string(i) + ".example.com";
        ASSERT_TRUE(applyDomain(nullptr, existing, "8.1", false, false));
        const std::string oldPool = *readFile(poolPath(existing, "8.1"));
        const std::string oldVhost = *readFile(vhostPath(existing));
        // Differs from anything rendered, so finding it afterwards proves that the old content was
        // put back.
        const std::string oldRotation = "# hand-edited\n";
        ASSERT_TRUE(writeFile(logrotatePath(existing), oldRotation, 0644));
        ASSERT_TRUE(writeFileAtomic(site(existing) + "/public/keep.txt", "data"));

        // The runner puts "systemctl: " in front of the output, so the script must print the
        // message without it: "Job for nginx.service failed." becomes the full text of c.error.
        failOnlyFor("systemctl", c.failing, c.error.substr(std::string("systemctl: ").size()));
        // An existing domain switching from PHP 8.1 to 8.2 with www: everything as before.
        clearCalls();
        auto r = applyDomain(nullptr, existing, "8.2", true, false);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), c.error);
        // All three are reloaded after the files are back, including the one that failed. The
        // script still refuses it at that point, so the list also shows that the rollback goes on
        // after a failing reload. In the first case nginx appears here although the forward run
        // never got to it.
        const std::vector<std::string> again = {
            "systemctl reload php8.1-fpm", "systemctl reload php8.2-fpm", "systemctl reload nginx"};
        std::vector<std::string> all = calls();
        ASSERT_GE(all.size(), 3u);
        EXPECT_EQ(std::vector<std::string>(all.end() - 3, all.end()), again);
        EXPECT_EQ(readFile(poolPath(existing, "8.1")).value_or("?"), oldPool);
        EXPECT_FALSE(fs::exists(poolPath(existing, "8.2")));
        EXPECT_EQ(readFile(vhostPath(existing)).value_or("?"), oldVhost);
        EXPECT_EQ(fs::read_symlink(vhostLink(existing)), vhostPath(existing));
        EXPECT_EQ(readFile(logrotatePath(existing)).value_or("?"), oldRotation);
        EXPECT_EQ(readFile(site(existing) + "/public/keep.txt").value_or("?"), "data");

        // A new domain: nothing of it stays.
        clearCalls();
        r = applyDomain(nullptr, fresh, "8.2", false, false);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), c.error);
        all = calls();
        ASSERT_GE(all.size(), 3u);
        // A new domain has no old version to reload. The account is removed last, after both
        // services have been told to drop the domain's files.
        EXPECT_EQ(std::vector<std::string>(all.end() - 3, all.end()),
                  (std::vector<std::string>{"systemctl reload php8.2-fpm", "systemctl reload nginx",
                                            "userdel " + sysUserOf(fresh)}));
        EXPECT_FALSE(fs::exists(poolPath(fresh, "8.2")));
        EXPECT_FALSE(fs::exists(vhostPath(fresh)));
        EXPECT_FALSE(fs::is_symlink(vhostLink(fresh)));
        EXPECT_FALSE(fs::exists(logrotatePath(fresh)));
        EXPECT_FALSE(fs::exists(site(fresh)));

        // Back to the stand-in that always succeeds (it takes its name from its own path).
        AtomicWriteOptions exe;
        exe.mode = 0755;
        // The next round needs working reloads for its first apply, and failOnlyFor has
        // overwritten the script.
        ASSERT_TRUE(writeFileAtomic(root + "/bin/systemctl", *readFile(root + "/bin/nginx"), exe));
    }
}

// A tree that a later failure removes is emptied without following the links in it.
TEST_F(DomainsTest, RemovedTreeLeavesWhatItsLinksPointAt) {
    const std::string outside = root + "/outside";
    fs::create_directories(outside + "/sub");
    ASSERT_TRUE(writeFileAtomic(outside + "/file", "keep"));
    // The tree is built by hand with the awkward entries in it: nested directories, a link to a
    // directory, a link to a file and a dangling one.
    const std::string tree = site("gone.example.com");
    fs::create_directories(tree + "/public/a/b");
    ASSERT_TRUE(writeFileAtomic(tree + "/public/a/b/page.html", "x"));
    fs::create_directory_symlink(outside, tree + "/public/dirlink");
    fs::create_symlink(outside + "/file", tree + "/logs");
    fs::create_symlink(root + "/nowhere", tree + "/tmp");
    // A trailing slash is accepted as part of the path.
    ASSERT_TRUE(removeTree(tree + "/"));
    // symlink_status looks at the entry itself. A plain exists() follows links and would also say
    // no for a dangling link left behind.
    EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
    EXPECT_EQ(readFile(outside + "/file").value_or("?"), "keep");
    EXPECT_TRUE(fs::is_directory(outside + "/sub"));
    EXPECT_TRUE(removeTree(tree)); // already gone

    // Root itself a link: the link goes, not its target.
    fs::create_directory_symlink(outside, tree);
    // With a link as root, following it would empty the directory outside, whose subdirectory is
    // checked below.
    ASSERT_TRUE(removeTree(tree));
    EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
    EXPECT_TRUE(fs::is_directory(outside + "/sub"));
}

// Two applies of one domain run one after the other, never interleaved.
TEST_F(DomainsTest, ApplyIsSerialisedPerDomain) {
    // Makes the first run pause for 0.3 seconds in its PHP-FPM test. Without serialisation the
    // second thread would run into that gap and its calls would appear between those of the first.
    ASSERT_TRUE(writeFileAtomic(root + "/sleep-php-fpm8.2", ""));
    std::thread a([] { (void)applyDomain(nullptr, "example.com", "8.2", false, false); });
    std::thread b([] { (void)applyDomain(nullptr, "example.com", "8.2", false, false); });
    a.join();
    b.join();
    const std::vector<std::string> one = {"php-fpm8.2 -t", "nginx -t",
                                          "systemctl reload php8.2-fpm", "systemctl reload nginx"};
    // One useradd for two applies: the second starts after the first has finished and finds the
    // account. Overlapping runs would give two php-fpm8.2 -t in a row or a second useradd.
    EXPECT_EQ(calls(), concat(concat({useradd("example.com", "w_example_com")}, one), one));
}

// sysUserOf maps a.b-c.com and a-b.c.com to one name: the second domain must not take over the
// first one's user, whose home tells them apart.
TEST_F(DomainsTest, UserOfAnotherTreeIsRefusedBeforeAnyChange) {
    struct Case {
        std::string home; // of w_a_b_c_com in the account database
        bool accepted;
    };
    // The refused home has to come first, because its checks expect no site directory and an
    // accepted case creates one. The second case shows that a trailing slash on the home does not
    // make it another directory.
    const Case cases[] = {
        {site("a-b.c.com"), false},
        {site("a.b-c.com") + "/", true},
        {site("a.b-c.com"), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.home);
        ASSERT_TRUE(writeFileAtomic(root + "/passwd", "w_a_b_c_com:" + c.home + "\n"));
        clearCalls();
        auto r = applyDomain(nullptr, "a.b-c.com", "8.2", false, false);
        EXPECT_EQ(bool(r), c.accepted);
        if (c.accepted)
            continue;
        EXPECT_EQ(r.error().message(), "Systembenutzer w_a_b_c_com gehört bereits zu " + c.home);
        // Not a single program may have run, so the refusal comes before the configuration tests
        // as well as before any file is written.
        EXPECT_TRUE(calls().empty());
        EXPECT_FALSE(fs::exists(site("a.b-c.com")));
        EXPECT_FALSE(fs::exists(poolPath("a.b-c.com", "8.2")));
    }
    // The last case left the matching home in the account file; the conflict is set up again for
    // the request through the action and for the dry run.
    ASSERT_TRUE(writeFileAtomic(root + "/passwd", "w_a_b_c_com:" + site("a-b.c.com") + "\n"));
    json a = answer("domain.apply", {{"domain", "a.b-c.com"}, {"php", "8.2"}});
    EXPECT_EQ(a["error"], "Systembenutzer w_a_b_c_com gehört bereits zu " + site("a-b.c.com"));

    // In test mode there is no real user to ask; "id" counts as successful as before.
    dryRun.set("PANEL_DRYRUN", "1");
    // The account file still names the other site, so success here proves that the lookup is
    // skipped in this mode.
    auto dry = applyDomain(nullptr, "a.b-c.com", "8.2", false, false);
    dryRun.set("PANEL_DRYRUN", nullptr);
    EXPECT_TRUE(dry) << dry.error().message();
}

TEST_F(DomainsTest, ApplyActionNormalisesAndChecksTheCertificate) {
    // The name is trimmed and put in lower case before the user name and the paths are derived
    // from it. The flags www and ssl are left out and count as false.
    json a = answer("domain.apply", {{"domain", " Example.COM "}, {"php", "8.2"}});
    EXPECT_EQ(a, json::parse(R"({"ok":true,"data":{"user":"w_example_com"}})"));
    EXPECT_TRUE(fs::exists(vhostPath("example.com")));

    json noCert =
        answer("domain.apply", {{"domain", "example.com"}, {"php", "8.2"}, {"ssl", true}});
    EXPECT_EQ(noCert["error"], "kein Zertifikat für example.com vorhanden");
    // The refused request must leave the vhost of the first one as it was, without TLS.
    EXPECT_EQ(renderVhost(siteLayout("example.com"), {.www = false, .ssl = false}),
              *readFile(vhostPath("example.com")));

    // The content is no certificate, and the request still passes: the check asks for the file,
    // not for what is in it.
    ASSERT_TRUE(writeFile(root + "/etc/letsencrypt/live/example.com/fullchain.pem", "x", 0644));
    json tls = answer("domain.apply", {{"domain", "example.com"}, {"php", "8.2"}, {"ssl", true}});
    EXPECT_EQ(tls["ok"], true) << tls.dump();
    EXPECT_NE(readFile(vhostPath("example.com"))->find("listen 443 ssl http2;"), std::string::npos);
}

TEST_F(DomainsTest, DeleteArchivesTheTreeAndRemovesTheRest) {
    ASSERT_TRUE(applyDomain(nullptr, "example.com", "8.2", false, false));
    ASSERT_TRUE(writeFileAtomic(site("example.com") + "/public/keep.txt", "data"));
    const std::string outside = root + "/outside";
    ASSERT_TRUE(writeFileAtomic(outside, "not the site's"));
    const auto site_owner =
        std::make_pair(testing::scratchAccount("").uid, testing::scratchWebGroup());
    // The file outside gets the site's owner on purpose. If handing the archive to root followed
    // the planted link, this owner would change and the check below would see it.
    ASSERT_EQ(::chown(outside.c_str(), site_owner.first, site_owner.second), 0);
    fs::create_symlink(outside, site("example.com") + "/logs/planted");
    ASSERT_EQ(::lchown((site("example.com") + "/logs/planted").c_str(), site_owner.first,
                       site_owner.second),
              0);
    // Applies again so that keep.txt, written by the test process, gets the site's owner; the
    // later check for root would otherwise prove nothing.
    ASSERT_TRUE(applyDomain(nullptr, "example.com", "8.2", false, false));
    ASSERT_EQ(ownerOf(site("example.com") + "/public/keep.txt"), site_owner);
    ASSERT_TRUE(fs::exists(logrotatePath("example.com")));
    clearCalls();
    // Names PHP 8.1 although the pool belongs to 8.2. The expected calls reload 8.2 alone, so the
    // version is taken from the pool that exists and not from the request.
    json a = answer("domain.delete", {{"domain", "Example.com"}, {"php", "8.1"}});
    ASSERT_EQ(a["ok"], true) << a.dump();
    const std::string archive = a["data"]["archive"];
    // The archive name is the domain with a date and time behind it, eight and six digits, so a
    // domain that is created and deleted again later gets a different directory.
    EXPECT_TRUE(std::regex_match(archive, std::regex(root + "/www/\\.deleted/example\\.com-"
                                                            "[0-9]{8}-[0-9]{6}")))
        << archive;
    EXPECT_EQ(*readFile(archive + "/public/keep.txt"), "data");
    // userdel frees the uid for the next new user: the archive belongs to root, links included,
    // and what a link points at is left alone.
    for (const char* entry : {"", "/public", "/public/keep.txt", "/logs", "/logs/planted", "/tmp"})
        EXPECT_EQ(ownerOf(archive + entry), std::make_pair(uid_t{0}, gid_t{0})) << entry;
    EXPECT_EQ(ownerOf(outside), site_owner);
    EXPECT_FALSE(fs::exists(logrotatePath("example.com")));
    EXPECT_FALSE(fs::exists(site("example.com")));
    // Closed to all but its owner, since archived sites may hold private data.
    EXPECT_EQ(modeOf(root + "/www/.deleted"), 0700u);
    EXPECT_FALSE(fs::is_symlink(vhostLink("example.com")));
    EXPECT_FALSE(fs::exists(vhostPath("example.com")));
    EXPECT_FALSE(fs::exists(poolPath("example.com", "8.2")));
    // The services let go of the domain before its user is removed, and the certificate comes
    // last.
    EXPECT_EQ(calls(),
              (std::vector<std::string>{
                  "systemctl reload php8.2-fpm", "systemctl reload nginx", "userdel w_example_com",
                  "certbot delete --non-interactive --cert-name example.com"}));
}

TEST_F(DomainsTest, DeleteWithoutDirectoryStillAnswersAndIgnoresFailures) {
    failWith("userdel", "userdel: user does not exist");
    failWith("certbot", "No certificate found");
    failWith("systemctl", "nope");
    json a = answer("domain.delete", {{"domain", "gone.example.com"}});
    ASSERT_EQ(a["ok"], true) << a.dump();
    EXPECT_TRUE(a["data"]["archive"].get<std::string>().starts_with(root + "/www/.deleted/gone."));
    EXPECT_FALSE(fs::exists(root + "/www/.deleted"));
}

TEST_F(DomainsTest, DeleteRenameFailureIsReported) {
    fs::create_directories(site("example.com"));
    // A regular file where the archive directory should be makes the move fail. Unlike a failing
    // program, that is reported, and the site has to remain in its place.
    ASSERT_TRUE(writeFileAtomic(root + "/www/.deleted", "a file in the way"));
    json a = answer("domain.delete", {{"domain", "example.com"}});
    EXPECT_EQ(a["ok"], false);
    EXPECT_TRUE(a["error"].get<std::string>().starts_with("rename " + site("example.com") + " "))
        << a.dump();
    EXPECT_TRUE(fs::is_directory(site("example.com")));
}

TEST_F(DomainsTest, PhpVersionsAndValidation) {
    AtomicWriteOptions exe;
    exe.mode = 0755;
    for (const char* v : {"10.0", "4.4", "8", "8.10"}) {
        fs::create_directories(root + "/etc/php/" + v + "/fpm");
        ASSERT_TRUE(writeFileAtomic(root + "/bin/php-fpm" + std::string(v), "", exe));
    }
    fs::create_directories(root + "/etc/php/7.4/cli"); // no fpm: not a PHP-FPM version
    // The configuration a removed package left behind, without its program (or with a program
    // that cannot run): not offered.
    fs::create_directories(root + "/etc/php/7.3/fpm");
    fs::create_directories(root + "/etc/php/7.2/fpm");
    // Written with the default options, so without the execute bit: a file of the right name is
    // not enough.
    ASSERT_TRUE(writeFileAtomic(root + "/bin/php-fpm7.2", "", AtomicWriteOptions{}));
    // A directory of that name is not a program either, even though directories usually carry
    // execute bits.
    fs::create_directories(root + "/bin/php-fpm7.1");
    fs::create_directories(root + "/etc/php/7.1/fpm");
    // Found in sbin like the runner would find it through a PATH that names it.
    fs::create_directories(root + "/etc/php/7.0/fpm");
    fs::create_directories(root + "/sbin");
    ASSERT_TRUE(writeFileAtomic(root + "/sbin/php-fpm7.0", "", exe));
    // The order is that of text, not of numbers: "10.0" comes before "4.4" and "8.10" before
    // "8.2".
    EXPECT_EQ(phpVersions(),
              (std::vector<std::string>{"10.0", "4.4", "7.0", "8", "8.1", "8.10", "8.2"}));

    struct Case {
        std::string domain;
        std::string php;
        std::string error; // empty: valid
    };
    // Being listed by phpVersions is not enough: 8.10, 8, 10.0 and 4.4 are found on disk and
    // refused all the same. The domain is trimmed before the check, but the version is not, so
    // "8.2\n" fails where "\t Example.COM\n" passes.
    const Case cases[] = {
        {"example.com", "8.2", ""},
        {"\t Example.COM\n", "8.1", ""},
        {"example.com", "8.10", "PHP-Version 8.10 ist nicht installiert"},
        {"example.com", "8", "PHP-Version 8 ist nicht installiert"},
        {"example.com", "10.0", "PHP-Version 10.0 ist nicht installiert"},
        {"example.com", "4.4", "PHP-Version 4.4 ist nicht installiert"},
        {"example.com", "../8.2", "PHP-Version ../8.2 ist nicht installiert"},
        {"example.com", "8.2\n", "PHP-Version 8.2\n ist nicht installiert"},
        {"example.com", "8.3", "PHP-Version 8.3 ist nicht installiert"}, // well-formed, absent
        {"example.com", "", "PHP-Version  ist nicht installiert"},
        {"exa mple.com", "8.2", "ungültiger Domainname"},
        {"example.com;reboot", "8.2", "ungültiger Domainname"},
        {"../etc.com", "8.2", "ungültiger Domainname"},
        {"", "8.2", "ungültiger Domainname"},
    };
    for (const Case& c : cases) {
        proto::DomainSpec spec{c.domain, c.php, false, false};
        // Works on the spec in place: after success, spec.domain holds the normalised name that
        // later steps use for paths.
        auto r = validateDomainSpec(spec);
        EXPECT_EQ(r ? "" : r.error().message(), c.error) << c.domain << " " << c.php;
        if (r) {
            EXPECT_EQ(spec.domain, "example.com");
        }
    }

    // A missing directory means that no version is installed and is not an error.
    fs::remove_all(root + "/etc/php");
    EXPECT_TRUE(phpVersions().empty());
}

TEST(SysUser, Names) {
    const std::string exact = std::string(27, 'a') + ".de"; // "w_" + 27 + "_de" = 32 bytes
    EXPECT_EQ(sysUserOf(exact), "w_" + std::string(27, 'a') + "_de");
    const std::string longer = std::string(28, 'a') + ".de"; // 33 bytes: shortened
    const std::string user = sysUserOf(longer);
    EXPECT_EQ(user.size(), 32u);
    // A name over 32 bytes is cut to make room for the digest: "w_", 23 letters and "_" are 26
    // bytes, and six hex digits bring it to exactly 32.
    EXPECT_EQ(user.substr(0, 26), "w_" + std::string(23, 'a') + "_");
    EXPECT_EQ(user.substr(26), "8a2db4"); // sha1sum of the domain, computed outside
    EXPECT_EQ(sysUserOf("example.com"), "w_example_com");
    // Dots and hyphens both become underscores, so short names can collide. That is why
    // applyDomain compares the home directory of an account it finds.
    EXPECT_EQ(sysUserOf("my-site.example.com"), sysUserOf("my.site.example.com"));
}

// The candidate here would have 40 bytes and is shortened. Taking the digest of the domain keeps a
// difference between dot and hyphen that is already lost in the candidate, so long names that
// differ in nothing else still get different users.
TEST(SysUser, DigestOfTheDomainNotOfTheCandidate) {
    EXPECT_EQ(sysUserOf("abcdefghijklmnopqrstuvwxyz.example.com"),
              "w_abcdefghijklmnopqrstuvw_598678");
}

} // namespace
} // namespace zorna::agent

namespace zorna::agent {
namespace {

// A vhost as earlier releases wrote it: nginx's logs inside the site's logs/.
std::string withLogsInTheTree(const std::string& domain, std::string vhost) {
    const SiteLayout d = siteLayout(domain);
    // The two lines exactly as the renderer writes them now, indentation included. If its format
    // changes, nothing is found here and the vhost comes back with the current lines still in it.
    const std::string now =
        "    access_log " + d.accessLog + ";\n    error_log " + d.errorLog + ";\n";
    // Removes every occurrence, as a vhost can have more than one server block. Each round
    // shortens the text, so searching from the start again comes to an end.
    for (size_t at; (at = vhost.find(now)) != std::string::npos;)
        vhost.erase(at, now.size());
    const std::string index = "    index index.php index.html;\n";
    const std::string old = index + "    access_log " + d.logs + "/access.log;\n    error_log " +
                            d.logs + "/error.log;\n";
    // The inserted text begins with the index line itself. Continuing behind all of it keeps the
    // search from finding the same line again and inserting without end.
    for (size_t at = 0; (at = vhost.find(index, at)) != std::string::npos; at += old.size())
        vhost.replace(at, index.size(), old);
    return vhost;
}

// A vhost as releases wrote it before nginx refused links to other owners' files.
std::string withoutLinkGuard(const std::string&, std::string vhost) {
    const std::string guard = "    disable_symlinks if_not_owner;\n";
    for (size_t at; (at = vhost.find(guard)) != std::string::npos;)
        vhost.erase(at, guard.size());
    return vhost;
}

std::string unchanged(const std::string&, std::string vhost) {
    return vhost;
}

// Only sites whose vhost or pool differs from what applyDomain writes now are applied again, with
// the settings the vhost holds; a site without a pool has none to take and stays.
TEST_F(DomainsTest, StartRendersOnlyOutdatedSitesAgain) {
    const std::string sites = root + "/etc/nginx/sites-available/";
    using Form = std::string (*)(const std::string&, std::string);
    enum class Pool { none, current, old };
    struct Site {
        std::string domain;
        bool www, ssl;
        Form vhost; // how the vhost on disk differs from a fresh one
        Pool pool;
        bool rendered;
    };
    const Site cases[] = {
        {"old.example.com", true, true, withLogsInTheTree, Pool::current, true},
        {"plain.example.com", false, false, withLogsInTheTree, Pool::old, true},
        {"links.example.com", true, false, withoutLinkGuard, Pool::current, true},
        {"oldpool.example.com", false, true, unchanged, Pool::old, true},
        {"current.example.com", false, false, unchanged, Pool::current, false},
        {"nopool.example.com", false, false, withLogsInTheTree, Pool::none, false},
    };
    for (const Site& c : cases) {
        const SiteLayout d = siteLayout(c.domain);
        const std::string fresh = renderVhost(d, {.www = c.www, .ssl = c.ssl});
        ASSERT_NE(c.vhost(c.domain, fresh) == fresh, c.vhost != unchanged) << c.domain;
        ASSERT_TRUE(writeFileAtomic(vhostPath(c.domain), c.vhost(c.domain, fresh)));
        if (c.pool != Pool::none) {
            fs::create_directories(fs::path(poolPath(c.domain, "8.2")).parent_path());
            ASSERT_TRUE(writeFileAtomic(poolPath(c.domain, "8.2"),
                                        c.pool == Pool::old ? "old pool" : renderPool(d)));
        }
    }
    const std::string foreign = "server { access_log " + root + "/x/logs/access.log; }\n";
    ASSERT_TRUE(writeFileAtomic(sites + "default", foreign));
    ASSERT_TRUE(writeFileAtomic(sites + "zorna-bad_name.conf", foreign));

    bringSitesUpToDate();

    const auto tested = std::vector<std::string>{
        "php-fpm8.2 -t", "nginx -t", "systemctl reload php8.2-fpm", "systemctl reload nginx"};
    std::vector<std::string> want;
    std::vector<const Site*> sorted;
    for (const Site& c : cases)
        sorted.push_back(&c);
    std::sort(sorted.begin(), sorted.end(),
              [](const Site* a, const Site* b) { return a->domain < b->domain; });
    for (const Site* c : sorted) {
        const SiteLayout d = siteLayout(c->domain);
        const std::string fresh = renderVhost(d, {.www = c->www, .ssl = c->ssl});
        const std::string now = readFile(vhostPath(c->domain)).value_or("");
        EXPECT_EQ(now, c->pool == Pool::none ? c->vhost(c->domain, fresh) : fresh) << c->domain;
        if (c->pool != Pool::none) {
            EXPECT_EQ(readFile(poolPath(c->domain, "8.2")).value_or(""), renderPool(d))
                << c->domain;
        }
        if (c->rendered)
            want = concat(concat(want, setupCalls(c->domain, sysUserOf(c->domain))), tested);
    }
    EXPECT_EQ(*readFile(sites + "default"), foreign);
    EXPECT_EQ(*readFile(sites + "zorna-bad_name.conf"), foreign);
    EXPECT_EQ(calls(), want);

    // A failing test keeps the old file; the next start tries again.
    const std::string before =
        withoutLinkGuard("plain.example.com", renderVhost(siteLayout("plain.example.com"),
                                                          {.www = false, .ssl = false}));
    ASSERT_TRUE(writeFileAtomic(vhostPath("plain.example.com"), before));
    failWith("nginx", "emerg");
    bringSitesUpToDate();
    EXPECT_EQ(*readFile(vhostPath("plain.example.com")), before);
}

// At start nginx's log files of every managed site get www-data:adm 0640, missing ones are made;
// nothing in their place is followed. A current site is not applied again for it.
TEST_F(DomainsTest, StartGivesNginxLogsTheirOwnerWithoutFollowingLinks) {
    ASSERT_TRUE(applyDomain(nullptr, "example.com", "8.2", false, false));
    const SiteLayout d = siteLayout("example.com");
    const std::string outside = root + "/outside";
    ASSERT_TRUE(writeFileAtomic(outside, "root only\n", {.mode = 0600}));
    const auto outsideOwner = ownerOf(outside);
    ASSERT_TRUE(writeFileAtomic(d.accessLog, "GET /?token=secret\n", {.mode = 0644}));
    ASSERT_EQ(::chmod(d.accessLog.c_str(), 0644), 0);
    ASSERT_EQ(::chown(d.accessLog.c_str(), 0, 0), 0);
    fs::remove(d.errorLog);
    fs::create_symlink(outside, d.errorLog);
    clearCalls();

    bringSitesUpToDate();
    EXPECT_EQ(modeOf(d.accessLog), 0640u);
    EXPECT_EQ(ownerOf(d.accessLog), std::make_pair(scratchWebUser(), scratchAdmGroup()));
    EXPECT_EQ(*readFile(d.accessLog), "GET /?token=secret\n");
    EXPECT_TRUE(fs::is_symlink(d.errorLog));
    EXPECT_EQ(modeOf(outside), 0600u);
    EXPECT_EQ(ownerOf(outside), outsideOwner);
    EXPECT_TRUE(calls().empty());

    fs::remove(d.errorLog);
    bringSitesUpToDate();
    EXPECT_EQ(modeOf(d.errorLog), 0640u);
    EXPECT_EQ(ownerOf(d.errorLog), std::make_pair(scratchWebUser(), scratchAdmGroup()));
}

// A site whose files are current but whose tree an earlier release left (Root the user's, no
// private/, an entry planted in Root): the first start gives Root to root, makes private/ and
// moves the entry into the archive, without rendering anything again; the next start finds the
// tree current. Test mode changes nothing.
TEST_F(DomainsTest, StartBringsATreeOfAnEarlierReleaseUpToDate) {
    ASSERT_TRUE(applyDomain(nullptr, "example.com", "8.2", false, false));
    const std::string r = site("example.com");
    const SiteAccount user = testing::scratchAccount("");
    fs::remove_all(r + "/private");
    fs::create_directories(r + "/.ssh");
    ASSERT_EQ(::chown(r.c_str(), user.uid, testing::scratchWebGroup()), 0);
    ASSERT_EQ(::chmod(r.c_str(), 02750), 0);
    {
        testing::EnvOverride test{"PANEL_DRYRUN", "1"};
        bringSitesUpToDate();
    }
    EXPECT_EQ(modeOf(r), 02750u);
    EXPECT_TRUE(fs::exists(r + "/.ssh"));
    EXPECT_FALSE(fs::exists(r + "/private"));

    clearCalls();
    bringSitesUpToDate();
    EXPECT_EQ(modeOf(r), 0751u);
    EXPECT_EQ(ownerOf(r), std::make_pair(::geteuid(), user.gid));
    EXPECT_TRUE(fs::is_directory(r + "/private"));
    EXPECT_FALSE(fs::exists(r + "/.ssh"));
    std::vector<std::string> moved;
    for (const auto& e : fs::directory_iterator(root + "/www/.deleted"))
        moved.push_back(e.path().filename().string());
    ASSERT_EQ(moved.size(), 1u);
    EXPECT_TRUE(std::regex_match(moved[0], std::regex("example\\.com-entfernt-[0-9]{8}-[0-9]{6}")))
        << moved[0];
    EXPECT_TRUE(fs::is_directory(root + "/www/.deleted/" + moved[0] + "/.ssh"));
    EXPECT_TRUE(calls().empty());

    fs::create_directories(r + "/.ssh"); // only root can still do this
    bringSitesUpToDate();
    EXPECT_TRUE(fs::exists(r + "/.ssh")) << "a current tree is not checked again";
}

// nginx's logs of the domain and their rotated copies go into the archive's nginx/, also when
// the domain had no tree left; another domain's logs stay, even one whose name begins with this
// domain's log name (they belong to example.com.access.log.de).
TEST_F(DomainsTest, DeleteMovesTheNginxLogsIntoTheArchive) {
    const std::string logs = root + "/var/log/nginx/";
    struct Log {
        std::string suffix; // after the domain
        bool moved;
    };
    const Log files[] = {
        {".access.log", true},       {".error.log", true},
        {".access.log.1", true},     {".error.log.2.gz", true},
        {".access.log.14.gz", true}, {".access.log.de.access.log", false},
        {".access.logx", false},     {".de.access.log", false},
        {".access.log.", false},     {".error.log.1.gz.old", false},
    };
    for (const bool withTree : {true, false}) {
        const std::string domain = withTree ? "example.com" : "gone.example.com";
        SCOPED_TRACE(domain);
        if (withTree) {
            ASSERT_TRUE(applyDomain(nullptr, domain, "8.2", false, false));
        }
        for (const Log& f : files) {
            ASSERT_TRUE(writeFileAtomic(logs + domain + f.suffix, f.suffix, {.mode = 0640}));
            ASSERT_EQ(
                ::chown((logs + domain + f.suffix).c_str(), scratchWebUser(), scratchAdmGroup()),
                0);
        }
        ASSERT_TRUE(writeFileAtomic(logs + "www." + domain + ".access.log", "other"));
        json a = answer("domain.delete", {{"domain", domain}});
        ASSERT_EQ(a["ok"], true) << a.dump();
        const std::string archive = a["data"]["archive"];
        EXPECT_EQ(fs::is_directory(archive + "/public"), withTree);
        EXPECT_EQ(modeOf(archive + "/nginx"), 0700u);
        for (const Log& f : files) {
            const std::string name = domain + f.suffix;
            EXPECT_EQ(fs::exists(logs + name), !f.moved) << name;
            EXPECT_EQ(readFile(archive + "/nginx/" + name).value_or("-"), f.moved ? f.suffix : "-")
                << name;
            if (f.moved && ::geteuid() == 0) {
                EXPECT_EQ(ownerOf(archive + "/nginx/" + name), std::make_pair(uid_t{0}, gid_t{0}));
            }
        }
        EXPECT_EQ(readFile(logs + "www." + domain + ".access.log").value_or("-"), "other");
    }
}

// /var/log may be a file system of its own: there the logs are copied into the archive, then
// removed, and come out as a rename would leave them.
TEST_F(DomainsTest, DeleteCopiesTheNginxLogsAcrossFileSystems) {
    testing::ScratchDir elsewhere{"zorna-nginx-log", "/dev/shm"};
    struct stat logsFs {
    }, archiveFs{};
    if (::stat(elsewhere.path.c_str(), &logsFs) != 0 || ::stat(root.c_str(), &archiveFs) != 0 ||
        logsFs.st_dev == archiveFs.st_dev)
        GTEST_SKIP() << "/dev/shm is no other file system than " << root;
    SystemPaths p = systemPaths();
    p.nginxLog = elsewhere.path;
    setSystemPathsForTest(p);
    ASSERT_TRUE(applyDomain(nullptr, "example.com", "8.2", false, false));
    const std::string log = elsewhere.path + "/example.com.access.log";
    ASSERT_TRUE(writeFileAtomic(log, "GET /\n", {.mode = 0640}));
    ASSERT_TRUE(writeFileAtomic(log + ".1", "GET /alt\n", {.mode = 0640}));
    json a = answer("domain.delete", {{"domain", "example.com"}});
    ASSERT_EQ(a["ok"], true) << a.dump();
    const std::string archived = a["data"]["archive"].get<std::string>() + "/nginx/";
    EXPECT_EQ(readFile(archived + "example.com.access.log").value_or("-"), "GET /\n");
    EXPECT_EQ(readFile(archived + "example.com.access.log.1").value_or("-"), "GET /alt\n");
    EXPECT_EQ(readFile(archived + "example.com.error.log").value_or("-"), "");
    EXPECT_EQ(modeOf(archived + "example.com.access.log"), 0640u);
    if (::geteuid() == 0) {
        EXPECT_EQ(ownerOf(archived + "example.com.access.log"), std::make_pair(uid_t{0}, gid_t{0}));
    }
    EXPECT_TRUE(fs::is_empty(elsewhere.path));
}

} // namespace
} // namespace zorna::agent

#include "agent/certs.hpp"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <sys/stat.h>

#include "agent/domains.hpp"
#include "agent/server.hpp"
#include "agent/site_layout.hpp"
#include "core/file.hpp"
#include "job_fixtures.hpp"
#include "paths/paths.hpp"

namespace zorna::agent {
namespace {

using testing::AccountLookupOverride;
using testing::EnvOverride;
using testing::FakeBin;
using testing::scratchAccount;
using testing::ScratchDir;
using testing::scratchWebGroup;
using testing::SystemPathsOverride;
using testing::waitForEnd;

TEST(ValidEmail, WholeAddressWithinTheLengthBounds) {
    // Each of these sits exactly on a limit; the table uses it once as it is and once with one
    // more character. The local part may have 64 characters but not 65, the name before ".de" 190
    // but not 191, and the last label 63 but not 64.
    const std::string local64(64, 'a'), domain190(190, 'b'), tld63(63, 'c');
    struct Case {
        std::string email;
        bool ok;
    };
    const Case cases[] = {
        {"admin@example.com", true},
        {"first.last+tag%x_y-z@mail.example-host.de", true},
        {"A@B.CO", true},
        {local64 + "@example.com", true},
        {local64 + "a@example.com", false},
        {"a@" + domain190 + ".de", true},
        {"a@" + domain190 + "b.de", false},
        {"a@example." + tld63, true},
        {"a@example." + tld63 + "c", false},
        {"a@example.c", false},
        {"a@example.d3", false},
        {"a@localhost", false}, // no dot in the domain part
        {"@example.com", false},
        {"a@.de", false},
        {"a@@example.com", false},
        {"a b@example.com", false},
        {"ab@exa mple.com", false},
        {" admin@example.com", false},
        {"admin@example.com ", false},
        {"admin@example.com\n", false},
        {"admin@example.com\nfoo@bar.de", false},
        {"ädmin@example.com", false},
        {"admin@example.com;rm", false},
        {"-m@x.de --dry-run", false},
        {"-admin@example.com", false}, // certbot would take it for an option
        {"--agree-tos@example.com", false},
        {"a-dmin@example.com", true},
        {"", false},
        {std::string(100000, 'a') + "@example.com", false},
    };
    // The message is cut to 80 characters because one case is more than 100,000 long.
    for (const Case& c : cases)
        EXPECT_EQ(validEmail(c.email), c.ok) << c.email.substr(0, 80);
}

TEST(CertbotArgs, OneNamePairWithoutWwwTwoWithIt) {
    const std::vector<std::string> base = {"certonly",
                                           "--webroot",
                                           "-w",
                                           "/var/www/.acme",
                                           "--non-interactive",
                                           "--agree-tos",
                                           "-m",
                                           "a@b.de",
                                           "--cert-name",
                                           "example.com",
                                           "--keep-until-expiring",
                                           "-d",
                                           "example.com"};
    EXPECT_EQ(certbotArgs("/var/www/.acme", "a@b.de", "example.com", false), base);
    std::vector<std::string> www = base;
    www.insert(www.end(), {"-d", "www.example.com"});
    EXPECT_EQ(certbotArgs("/var/www/.acme", "a@b.de", "example.com", true), www);
}

// The counter part of the identifier the next job will get.
long nextJobCounter() {
    // Asking costs a number, because the probe is a real job. If the probe gets 7 the result is 8,
    // and a second call with nothing in between returns 9. The probe is waited for so that it does
    // not run on into the test.
    std::string id = startJob("t", "probe", [](ProgressWriter&) { return Result<ojson>(ojson()); });
    waitForEnd(id);
    return testing::jobCounterOf(id) + 1;
}

TEST(SslIssue, RefusesBadParametersWithoutStartingAJob) {
    EnvOverride dry("PANEL_DRYRUN", "1");
    const std::string badEmail(errInvalidEmail);
    struct Case {
        json params;
        std::string error;
    };
    // The cases also fix the order of the checks. A value of the wrong type is reported before any
    // value is judged, as the "www": "yes" case shows, which has no PHP version either. Then comes
    // the domain, and only later the address. A missing member is treated like an empty one, and
    // null parameters like an object without members.
    const Case cases[] = {
        {json{{"domain", "example..com"}, {"php", "8.2"}, {"email", "a@b.de"}},
         "ungültiger Domainname"},
        {json{{"domain", "exa mple.com"}, {"php", "8.2"}, {"email", "a@b.de"}},
         "ungültiger Domainname"},
        {json{{"php", "8.2"}, {"email", "a@b.de"}}, "ungültiger Domainname"},
        {json{{"domain", "example.com"}, {"php", "7.4"}, {"email", "a@b.de"}},
         "PHP-Version 7.4 ist nicht installiert"},
        {json{{"domain", "example.com"}, {"php", "8.2"}, {"email", "a@localhost"}}, badEmail},
        {json{{"domain", "example.com"}, {"php", "8.2"}, {"email", "a b@example.com"}}, badEmail},
        {json{{"domain", "example.com"}, {"php", "8.2"}, {"email", std::string(65, 'a') + "@b.de"}},
         badEmail},
        {json{{"domain", "example.com"}, {"php", "8.2"}}, badEmail},
        // The domain is checked before the address.
        {json{{"domain", "-x.com"}, {"php", "8.2"}, {"email", "bad"}}, "ungültiger Domainname"},
        {json{{"domain", "example.com"}, {"php", "8.2"}, {"email", 5}}, "ungültige Parameter"},
        {json{{"domain", "example.com"}, {"php", 8.2}, {"email", "a@b.de"}}, "ungültige Parameter"},
        {json{{"domain", "example.com"}, {"www", "yes"}, {"email", "a@b.de"}},
         "ungültige Parameter"},
        {json::array({"example.com"}), "ungültige Parameter"},
        {json(nullptr), "ungültiger Domainname"},
    };
    for (const Case& c : cases) {
        // Each call of nextJobCounter starts one probe, so the second result is exactly one higher
        // when the action started nothing. A job started by the action would take a number of its
        // own and make the difference 2.
        const long before = nextJobCounter();
        auto r = runAction("ssl.issue", c.params);
        // An assertion, since the next line reads the error, which a successful result does not
        // have.
        ASSERT_FALSE(r) << c.params.dump();
        EXPECT_EQ(r.error().message(), c.error) << c.params.dump();
        EXPECT_EQ(nextJobCounter(), before + 1) << "a job was started for " << c.params.dump();
    }
}

TEST(SslIssue, TestModeJobLogsCertbotAndEndsDoneWithTheNormalisedDomain) {
    EnvOverride dry("PANEL_DRYRUN", "1");
    ScratchDir dir;
    EnvOverride www("PANEL_WWW", dir.path.c_str());
    // The member names differ in case from those in the other tests, and the domain has blanks and
    // capitals. The job has to find them all the same and use example.com in its title, its result
    // and the command.
    auto r = runAction("ssl.issue", json{{"Domain", " Example.COM "},
                                         {"PHP", "8.3"},
                                         {"www", true},
                                         {"Email", "admin@example.com"}});
    ASSERT_TRUE(r) << r.error().message();
    proto::Job job = waitForEnd((*r)["job"].get<std::string>());
    EXPECT_EQ(job.type, "ssl.issue");
    EXPECT_EQ(job.title, "SSL-Zertifikat für example.com");
    EXPECT_EQ(job.status, "done") << job.error;
    ASSERT_TRUE(job.result);
    EXPECT_EQ(jsonCompact(*job.result), R"({"domain":"example.com","ssl":true})");
    // The log opens with the command line as it would be typed, with the challenge directory
    // placed under the PANEL_WWW set above.
    EXPECT_TRUE(job.log.starts_with("$ certbot certonly --webroot -w " + dir.path +
                                    "/.acme --non-interactive --agree-tos -m "
                                    "admin@example.com --cert-name example.com "
                                    "--keep-until-expiring -d example.com -d www.example.com\n"))
        << job.log;
    EXPECT_TRUE(job.log.ends_with("\nFertig.\n"));
}

// A scratch system: PHP 8.2 installed, nginx and certificate roots, every command a stand-in.
class LiveSite {
public:
    // The member order counts here. www_ is built from dir_.path, so dir_ has to be declared
    // before it. Destruction runs the other way round, so the overrides that point into the
    // scratch directory are gone before the directory is.
    LiveSite() : live_("PANEL_DRYRUN", nullptr), www_("PANEL_WWW", (dir_.path + "/www").c_str()) {
        SystemPaths p;
        p.phpEtc = dir_.path + "/php";
        p.nginxEtc = dir_.path + "/nginx";
        p.letsencrypt = dir_.path + "/letsencrypt";
        p.logrotateEtc = dir_.path + "/logrotate.d";
        p.phpRun = dir_.path + "/run-php";
        p.rebootRequired = dir_.path + "/reboot-required";
        // The pool directory below 8.2 is what makes that PHP version count as installed. The
        // letsencrypt directory is not created here, so a job also has to cope with its absence.
        for (const std::string& d : {p.phpEtc + "/8.2/fpm/pool.d", p.nginxEtc + "/sites-available",
                                     p.nginxEtc + "/sites-enabled", p.logrotateEtc})
            (void)makeDirs(d, 0755);
        paths_.emplace(p);
        // Every site's user exists, with the home its name stands for (w_a_b_de: a.b.de).
        const std::string www = dir_.path + "/www/";
        // The lookup outlives this constructor, so it holds its own copy of the www path. It drops
        // the first two characters of the user name and turns underscores into dots: w_example_com
        // gives example.com and the home www/example.com.
        accounts_.emplace(AccountLookup{
            [www](const std::string& user) -> Result<std::optional<SiteAccount>> {
                std::string domain = user.substr(2);
                std::replace(domain.begin(), domain.end(), '_', '.');
                return scratchAccount(www + domain);
            },
            [](const std::string&) -> Result<std::optional<gid_t>> { return scratchWebGroup(); }});
        for (const char* name :
             {"id", "useradd", "chown", "chmod", "php-fpm8.2", "nginx", "systemctl"})
            bin_.add(name, "echo \"" + std::string(name) + " $*\" >> " + calls());
    }
    void add(const std::string& name, const std::string& body) { bin_.add(name, body); }
    std::string calls() const { return dir_.file("calls"); }
    std::string path(const std::string& name) const { return dir_.file(name); }

private:
    EnvOverride live_;
    ScratchDir dir_;
    EnvOverride www_;
    // Optional, because the values for these two overrides are put together only in the
    // constructor's body.
    std::optional<SystemPathsOverride> paths_;
    std::optional<AccountLookupOverride> accounts_;
    FakeBin bin_;
};

TEST(SslIssue, CertbotFailureEndsTheJobWithTheHintAndTheCause) {
    LiveSite site;
    // Writes one line to standard output and one to standard error before it fails. The job's
    // error has to carry both, joined by " | ", after the hint about the DNS entries.
    site.add("certbot", "echo \"certbot $*\" >> " + site.calls() +
                            "\necho 'Saving debug log'; echo 'Some challenges have failed.' >&2; "
                            "exit 1");
    auto r = runAction("ssl.issue",
                       json{{"domain", "example.com"}, {"php", "8.2"}, {"email", "a@b.de"}});
    ASSERT_TRUE(r) << r.error().message();
    proto::Job job = waitForEnd((*r)["job"].get<std::string>());
    EXPECT_EQ(job.status, "failed");
    EXPECT_EQ(job.error, "Zertifikat konnte nicht ausgestellt werden – zeigt die Domain "
                         "(A/AAAA-Eintrag) auf diesen Server? certbot: Saving debug log | Some "
                         "challenges have failed.");
    EXPECT_TRUE(job.log.ends_with("\nFEHLER: " + job.error + "\n"));
    // Nothing after certbot ran: the site is left as it was.
    EXPECT_EQ(readFile(site.calls()).value_or("?"),
              "certbot certonly --webroot -w " + site.path("www") +
                  "/.acme --non-interactive --agree-tos -m a@b.de --cert-name "
                  "example.com --keep-until-expiring -d example.com\n");
    // The challenges' directory is root's own, not the site's public/.
    struct stat st {};
    // lstat does not follow links, so a symbolic link to a directory would fail the next check.
    // The owner check further down holds only when the tests run as root.
    ASSERT_EQ(::lstat(site.path("www/.acme").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(st.st_uid, 0u);
}

TEST(SslIssue, SuccessRendersTheSiteAgainWithTls) {
    LiveSite site;
    // The site has to exist first: a job that finds no vhost after certbot does not set one up.
    // The commands of this preparation are then removed, so that the record begins with certbot.
    ASSERT_TRUE(applyDomain(nullptr, "example.com", "8.2", false, false));
    std::filesystem::remove(site.calls());
    site.add("certbot", "echo \"certbot $*\" >> " + site.calls());
    auto r = runAction("ssl.issue",
                       json{{"domain", "example.com"}, {"php", "8.2"}, {"email", "a@b.de"}});
    ASSERT_TRUE(r) << r.error().message();
    proto::Job job = waitForEnd((*r)["job"].get<std::string>());
    EXPECT_EQ(job.status, "done") << job.error;
    ASSERT_TRUE(job.result);
    EXPECT_EQ(jsonCompact(*job.result), R"({"domain":"example.com","ssl":true})");
    std::string vhost = readFile(vhostPath("example.com")).value_or("");
    EXPECT_NE(vhost.find("listen 443 ssl"), std::string::npos) << vhost;
    EXPECT_NE(vhost.find(site.path("letsencrypt") + "/live/example.com/fullchain.pem"),
              std::string::npos)
        << vhost;
    std::string calls = readFile(site.calls()).value_or("");
    // The order is the point: certbot first, and the reload as the very last command. The
    // configuration test also has to be among the calls.
    EXPECT_TRUE(calls.starts_with("certbot certonly")) << calls;
    EXPECT_NE(calls.find("nginx -t\n"), std::string::npos) << calls;
    EXPECT_TRUE(calls.ends_with("systemctl reload nginx\n")) << calls;
    EXPECT_TRUE(job.log.ends_with("\nFertig.\n"));
}

// Without the hook nginx keeps serving a renewed certificate's predecessor; installs without the
// package get it from the first certificate job.
TEST(SslIssue, DeployHookIsInPlaceBeforeCertbotRuns) {
    // The text has to match the agent's hook byte for byte, comments included. Whoever changes the
    // hook there has to change it here too, or the "in place" case will see a rewrite.
    const std::string hook = "#!/bin/sh\n"
                             "# certbot runs this after it renewed a certificate: nginx keeps "
                             "serving the old one until it\n"
                             "# reloads its configuration.\n"
                             "set -e\n"
                             "if nginx -t -q; then\n"
                             "    systemctl reload nginx\n"
                             "fi\n";
    struct Case {
        const char* name;
        std::optional<std::string> before; // content present before the job
        mode_t mode;
        bool rewritten;
    };
    // Content and mode are judged separately: the right text with mode 0644 still has to be
    // replaced, since certbot could not run it. Only the last case may leave the file untouched.
    const Case cases[] = {
        {"missing", std::nullopt, 0, true},
        {"other content", "#!/bin/sh\nexit 0\n", 0755, true},
        {"not executable", hook, 0644, true},
        {"in place", hook, 0755, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LiveSite site;
        const std::string path = site.path("letsencrypt/renewal-hooks/deploy/zorna-reload-nginx");
        EXPECT_EQ(deployHookPath(), path);
        // Stays 0 when there was no file before. No real file has that number, so the comparison
        // at the end then counts as rewritten.
        ino_t inode = 0;
        if (c.before) {
            AtomicWriteOptions options;
            options.mode = c.mode;
            ASSERT_TRUE(makeDirs(site.path("letsencrypt/renewal-hooks/deploy"), 0755));
            ASSERT_TRUE(writeFileAtomic(path, *c.before, options));
            struct stat st {};
            ASSERT_EQ(::stat(path.c_str(), &st), 0);
            inode = st.st_ino;
        }
        Result<> applied = applyDomain(nullptr, "example.com", "8.2", false, false);
        ASSERT_TRUE(applied) << applied.error().message();
        // Records its line only if the hook is executable at the moment certbot runs, which a look
        // at the file after the job could not prove. The final "exit 0" keeps a missing hook from
        // failing the job, so that the check on the calls file reports it.
        site.add("certbot", "[ -x " + path + " ] && echo \"certbot sees the hook\" >> " +
                                site.calls() + "\nexit 0");
        auto r = runAction("ssl.issue",
                           json{{"domain", "example.com"}, {"php", "8.2"}, {"email", "a@b.de"}});
        ASSERT_TRUE(r) << r.error().message();
        proto::Job job = waitForEnd((*r)["job"].get<std::string>());
        EXPECT_EQ(job.status, "done") << job.error;
        EXPECT_EQ(readFile(path).value_or("?"), hook);
        struct stat st {};
        ASSERT_EQ(::lstat(path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0755u);
        EXPECT_EQ(st.st_uid, 0u);
        // A file replaced through an atomic write has a new inode, and one left alone keeps its
        // own. This shows a needless rewrite even when content and mode come out the same.
        EXPECT_EQ(st.st_ino != inode, c.rewritten);
        EXPECT_NE(readFile(site.calls()).value_or("").find("certbot sees the hook\n"),
                  std::string::npos);
    }
}

// Takes the way of a real request, as one line of JSON in and one out, so the result is the full
// answer with "ok" and "error" and not the Result that runAction gives.
json answer(const std::string& action, const json& params) {
    return json::parse(answerLine(json{{"action", action}, {"params", params}}.dump()));
}

// certbot waits until the test releases it: meanwhile the domain's apply and delete are refused
// at once, and afterwards the site is set up again only if its vhost is still there.
TEST(SslIssue, RunningJobHoldsTheDomainAndDoesNotBringADeletedOneBack) {
    registerAllActions();
    for (const bool deletedMeanwhile : {false, true}) {
        SCOPED_TRACE(deletedMeanwhile ? "vhost removed while certbot runs" : "vhost stays");
        LiveSite site;
        site.add("userdel", "exit 0");
        ASSERT_TRUE(applyDomain(nullptr, "example.com", "8.2", false, false));
        std::filesystem::remove(site.calls());
        // Two marker files keep test and job in step: certbot creates the first once it is
        // running, and the test creates the second to let it go on.
        const std::string started = site.path("certbot-started");
        const std::string release = site.path("certbot-release");
        // Waits at most 600 times 0.05 seconds, about 30 seconds, so that a test that stops early
        // does not leave the job hanging for good.
        site.add("certbot", "echo \"certbot $*\" >> " + site.calls() + "\n: > " + started +
                                "\ni=0\nwhile [ ! -e " + release +
                                " ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done");
        auto r = runAction("ssl.issue",
                           json{{"domain", "example.com"}, {"php", "8.2"}, {"email", "a@b.de"}});
        ASSERT_TRUE(r) << r.error().message();
        const std::string id = (*r)["job"].get<std::string>();
        // Up to 2000 times 10 milliseconds, about 20 seconds. Without this wait the requests below
        // could arrive before certbot runs and would not test the held domain.
        for (int i = 0; i < 2000 && ::access(started.c_str(), F_OK) != 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_EQ(::access(started.c_str(), F_OK), 0) << "certbot never started";

        const json busy = {{"ok", false}, {"error", std::string(errCertificateJobRunning)}};
        EXPECT_EQ(answer("domain.delete", {{"domain", "example.com"}}), busy);
        EXPECT_EQ(answer("domain.apply", {{"domain", "example.com"}, {"php", "8.2"}}), busy);
        // Another domain is not held up.
        EXPECT_EQ(answer("domain.apply", {{"domain", "other.example.com"}, {"php", "8.2"}})["ok"],
                  true);
        EXPECT_TRUE(std::filesystem::exists(vhostPath("example.com")));
        // The files are removed by hand, because domain.delete is refused while the job holds the
        // domain.
        if (deletedMeanwhile) {
            std::filesystem::remove(vhostLink("example.com"));
            std::filesystem::remove(vhostPath("example.com"));
            std::filesystem::remove(poolPath("example.com", "8.2"));
        }
        // Drops certbot's own line and the commands of the other domain's apply. This has to
        // happen before the release, so that whatever is in the file afterwards was run by the job
        // after certbot.
        std::filesystem::remove(site.calls());
        ASSERT_TRUE(writeFileAtomic(release, ""));

        proto::Job job = waitForEnd(id);
        const std::string calls = readFile(site.calls()).value_or("");
        if (deletedMeanwhile) {
            EXPECT_EQ(job.status, "failed");
            EXPECT_EQ(job.error,
                      "Die Domain example.com wurde inzwischen gelöscht und wird nicht neu "
                      "eingerichtet");
            EXPECT_FALSE(std::filesystem::exists(vhostPath("example.com")));
            EXPECT_FALSE(std::filesystem::exists(poolPath("example.com", "8.2")));
            // Empty means that no command ran after certbot, not even a configuration test or a
            // reload.
            EXPECT_EQ(calls, "") << calls;
        } else {
            EXPECT_EQ(job.status, "done") << job.error;
            EXPECT_NE(readFile(vhostPath("example.com")).value_or("").find("listen 443 ssl"),
                      std::string::npos);
            EXPECT_TRUE(calls.ends_with("systemctl reload nginx\n")) << calls;
        }
        // Once the job has ended the domain is free again.
        EXPECT_EQ(answer("domain.delete", {{"domain", "example.com"}})["ok"], true);
    }
}

} // namespace
} // namespace zorna::agent

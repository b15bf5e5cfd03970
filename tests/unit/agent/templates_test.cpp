/*
 * Pins the text generated for a hosted site: PHP-FPM pool, nginx vhost, logrotate rule and start
 * page. A domain goes through siteLayout, whose result feeds the renderers, and their output is
 * compared with literal text, so a changed space or line order fails. Two further tests hand the
 * rendered files to the installed logrotate, nginx and PHP-FPM, and skip where the machine lacks
 * what they need. The web root comes from PANEL_WWW and other directories from SystemPaths, so a
 * test changes these before it calls siteLayout or a renderer.
 */
#include "agent/templates.hpp"

#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <unistd.h>

#include "../scoped_env.hpp"
#include "../temp_dir.hpp"
#include "agent/runner.hpp"
#include "agent/system_paths.hpp"
#include "core/file.hpp"

namespace zorna::agent {
namespace {

namespace fs = std::filesystem;

using test_support::TempDir;

// PANEL_WWW and PANEL_DRYRUN for one test.
class TemplateTest : public testing::Test {
protected:
    // The system paths are set through a free function and so outlive the fixture object. Without
    // this reset, the log directories one test redirects would leak into the literal paths the
    // next one expects.
    void TearDown() override { setSystemPathsForTest(SystemPaths{}); }

    test_support::ScopedEnv dryRun{"PANEL_DRYRUN", nullptr};
    // Tests that set no web root expect /var/www in their literals, so a value inherited from the
    // caller's shell must not reach siteLayout.
    test_support::ScopedEnv www{"PANEL_WWW", nullptr};
};

TEST_F(TemplateTest, PoolLines) {
    // The domain keeps its dots in the pool name, socket and directories, but the user and group
    // turn them into underscores: example.com gives w_example_com. Upload, session and temp
    // directories all lie below the first open_basedir entry, so PHP scripts can reach them.
    const std::string want =
        "; verwaltet von zorna – Änderungen werden überschrieben\n"
        "[example.com]\n"
        "user = w_example_com\n"
        "group = w_example_com\n"
        "listen = /run/php/zorna-example.com.sock\n"
        "listen.owner = www-data\n"
        "listen.group = www-data\n"
        "listen.mode = 0660\n"
        "pm = ondemand\n"
        "pm.max_children = 10\n"
        "pm.process_idle_timeout = 30s\n"
        "pm.max_requests = 500\n"
        "chdir = /\n"
        "php_admin_value[open_basedir] = /var/www/example.com/:/usr/share/php/\n"
        "php_admin_value[upload_tmp_dir] = /var/www/example.com/tmp\n"
        "php_admin_value[session.save_path] = /var/www/example.com/tmp\n"
        "php_admin_value[sys_temp_dir] = /var/www/example.com/tmp\n"
        "php_admin_value[error_log] = /var/www/example.com/logs/php-error.log\n"
        "php_admin_flag[log_errors] = on\n"
        "php_admin_value[disable_functions] = "
        "exec,passthru,shell_exec,system,proc_open,popen,putenv,dl,pcntl_exec,pcntl_fork,"
        "proc_nice,posix_kill,posix_setuid,posix_setgid\n";
    EXPECT_EQ(renderPool(siteLayout("example.com")), want);
}

// nginx's own log files, opened by its master process as root: never inside the site's tree.
const std::string logLines = "    access_log /var/log/nginx/example.com.access.log;\n"
                             "    error_log /var/log/nginx/example.com.error.log;\n";

// On port 80 the challenges come from root's directory, not from the site's public/.
const std::string acmePort80 =
    "    location ^~ /.well-known/acme-challenge/ { root /var/www/.acme; }\n";

// nginx follows no link whose owner differs from its target's.
std::string bodyLines(const std::string& acmeLine) {
    // The caller passes the challenge location because it differs between port 80 and TLS. Its ^~
    // prefix stops nginx from trying the regex locations once it matches, and the lookahead in the
    // dot-file rule spares .well-known as well. The fastcgi_pass socket has to equal the pool's
    // listen line, or nginx finds no PHP behind it.
    return "    root /var/www/example.com/public;\n"
           "    disable_symlinks if_not_owner;\n"
           "    index index.php index.html;\n"
           "    client_max_body_size 64m;\n"
           "\n" +
           acmeLine +
           "    location ~ /\\.(?!well-known) { deny all; }\n"
           "\n"
           "    location / { try_files $uri $uri/ /index.php?$query_string; }\n"
           "    location ~ \\.php$ {\n"
           "        include snippets/fastcgi-php.conf;\n"
           "        fastcgi_pass unix:/run/php/zorna-example.com.sock;\n"
           "    }\n";
}

TEST_F(TemplateTest, VhostWithoutTls) {
    // Without TLS there is one server block which serves the site itself. The www option adds the
    // second server_name.
    const std::string want = "# verwaltet von zorna – Änderungen werden überschrieben\n"
                             "server {\n"
                             "    listen 80;\n"
                             "    listen [::]:80;\n"
                             "    server_name example.com www.example.com;\n" +
                             logLines + bodyLines(acmePort80) + "}\n";
    EXPECT_EQ(renderVhost(siteLayout("example.com"), {.www = true, .ssl = false}), want);
}

TEST_F(TemplateTest, VhostWithTls) {
    // With TLS the port 80 block keeps just the challenge location and a redirect, so a challenge
    // is still answered over plain HTTP. The site body moves to the 443 block, where challenge
    // files come from public/ and are typed as text/plain, since their names carry no extension
    // for the MIME table. Both blocks log to the same two files.
    const std::string want =
        "# verwaltet von zorna – Änderungen werden überschrieben\n"
        "server {\n"
        "    listen 80;\n"
        "    listen [::]:80;\n"
        "    server_name example.com;\n" +
        logLines + acmePort80 +
        "    location / { return 301 https://$host$request_uri; }\n"
        "}\n"
        "server {\n"
        "    listen 443 ssl http2;\n"
        "    listen [::]:443 ssl http2;\n"
        "    server_name example.com;\n" +
        logLines +
        "    ssl_certificate /etc/letsencrypt/live/example.com/fullchain.pem;\n"
        "    ssl_certificate_key /etc/letsencrypt/live/example.com/privkey.pem;\n"
        "    ssl_protocols TLSv1.2 TLSv1.3;\n"
        "    add_header Strict-Transport-Security \"max-age=31536000\" always;\n" +
        bodyLines("    location ^~ /.well-known/acme-challenge/ { default_type "
                  "\"text/plain\"; }\n") +
        "}\n";
    EXPECT_EQ(renderVhost(siteLayout("example.com"), {.www = false, .ssl = true}), want);
}

// A site's PHP values: in the pool after the fixed lines in their order, sizes in MiB; in the
// vhost a body limit of the larger of 64m and post_max_size, and beyond 50 s of PHP a longer wait
// for it. Without values both files are the ones above.
TEST_F(TemplateTest, PhpValuesInPoolAndVhost) {
    // One set of PHP values and what it changes in both files. A field left out of php yields no
    // line, which differs from a field set to false: displayErrors = false still writes "off".
    struct Case {
        proto::PhpSettings php;
        std::string poolLines;
        std::string bodySize;    // client_max_body_size
        std::string readTimeout; // the fastcgi_read_timeout line, or none
    };
    // The rows with 50 and 51 seconds, and 64 and 65 MiB, sit on both sides of the limits. At 50
    // no timeout line appears, as 50 + 10 equals nginx's default of 60 s; at 51 the line reads
    // 61s. A post size of 1 keeps 64m, while 65 raises the limit to 65m.
    const Case cases[] = {
        {{}, "", "64m", ""},
        {{.memoryLimit = 256,
          .uploadMaxFilesize = 100,
          .postMaxSize = 128,
          .maxExecutionTime = 120,
          .maxInputVars = 3000,
          .displayErrors = true},
         "php_value[memory_limit] = 256M\n"
         "php_value[upload_max_filesize] = 100M\n"
         "php_value[post_max_size] = 128M\n"
         "php_value[max_execution_time] = 120\n"
         "php_value[max_input_vars] = 3000\n"
         "php_flag[display_errors] = on\n",
         "128m",
         "        fastcgi_read_timeout 130s;\n"},
        {{.memoryLimit = 32,
          .uploadMaxFilesize = 1,
          .postMaxSize = 1,
          .maxExecutionTime = 1,
          .maxInputVars = 1000,
          .displayErrors = false},
         "php_value[memory_limit] = 32M\n"
         "php_value[upload_max_filesize] = 1M\n"
         "php_value[post_max_size] = 1M\n"
         "php_value[max_execution_time] = 1\n"
         "php_value[max_input_vars] = 1000\n"
         "php_flag[display_errors] = off\n",
         "64m",
         ""},
        {{.memoryLimit = 2048,
          .uploadMaxFilesize = 2048,
          .postMaxSize = 2048,
          .maxExecutionTime = 3600,
          .maxInputVars = 100000},
         "php_value[memory_limit] = 2048M\n"
         "php_value[upload_max_filesize] = 2048M\n"
         "php_value[post_max_size] = 2048M\n"
         "php_value[max_execution_time] = 3600\n"
         "php_value[max_input_vars] = 100000\n",
         "2048m",
         "        fastcgi_read_timeout 3610s;\n"},
        {{.postMaxSize = 64, .maxExecutionTime = 50},
         "php_value[post_max_size] = 64M\nphp_value[max_execution_time] = 50\n",
         "64m",
         ""},
        {{.postMaxSize = 65, .maxExecutionTime = 51},
         "php_value[post_max_size] = 65M\nphp_value[max_execution_time] = 51\n",
         "65m",
         "        fastcgi_read_timeout 61s;\n"},
        // upload_max_filesize alone leaves the body limit: PHP's post_max_size still caps it.
        {{.uploadMaxFilesize = 100}, "php_value[upload_max_filesize] = 100M\n", "64m", ""},
        {{.displayErrors = true}, "php_flag[display_errors] = on\n", "64m", ""},
    };
    const SiteLayout d = siteLayout("example.com");
    const std::string pass = "        fastcgi_pass unix:/run/php/zorna-example.com.sock;\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.poolLines);
        // Values must come after the complete plain pool, so the expectation is that text with the
        // lines appended.
        EXPECT_EQ(renderPool(d, c.php), renderPool(d) + c.poolLines);
        for (const bool ssl : {false, true}) {
            // The expected vhost is built from the one rendered without values and then edited in
            // two places, so any other difference shows up as a failure.
            std::string want = renderVhost(d, {.www = true, .ssl = ssl});
            const size_t size = want.find("client_max_body_size 64m;");
            ASSERT_NE(size, std::string::npos);
            // 25 is the length of "client_max_body_size 64m;". The first hit is enough under TLS
            // too, because the redirect block on port 80 has no body limit.
            want.replace(size, 25, "client_max_body_size " + c.bodySize + ";");
            const size_t at = want.find(pass);
            ASSERT_NE(at, std::string::npos);
            // The timeout belongs directly after fastcgi_pass, inside the PHP location. An empty
            // readTimeout inserts nothing.
            want.insert(at + pass.size(), c.readTimeout);
            EXPECT_EQ(renderVhost(d, {.www = true, .ssl = ssl, .php = c.php}), want);
        }
    }
}

TEST_F(TemplateTest, DataFollowsTheWebRoot) {
    // The trailing slash must not show up as a double slash in the paths below. Sockets, nginx
    // logs and certificates stay in their system directories, whereas the challenge directory
    // moves along with the web root.
    www.set("PANEL_WWW", "/srv/sites/");
    SiteLayout d = siteLayout("a-b.example.org");
    EXPECT_EQ(d.root, "/srv/sites/a-b.example.org");
    EXPECT_EQ(d.publicDir, "/srv/sites/a-b.example.org/public");
    EXPECT_EQ(d.logs, "/srv/sites/a-b.example.org/logs");
    EXPECT_EQ(d.tmp, "/srv/sites/a-b.example.org/tmp");
    // Hyphens become underscores just as dots do, but file names keep the domain unchanged.
    EXPECT_EQ(d.user, "w_a_b_example_org");
    EXPECT_EQ(d.socket, "/run/php/zorna-a-b.example.org.sock");
    EXPECT_EQ(d.accessLog, "/var/log/nginx/a-b.example.org.access.log");
    EXPECT_EQ(d.errorLog, "/var/log/nginx/a-b.example.org.error.log");
    EXPECT_EQ(d.acme, "/srv/sites/.acme");
    EXPECT_EQ(d.certDir, "/etc/letsencrypt/live/a-b.example.org");
    EXPECT_EQ(poolPath("a-b.example.org", "8.3"),
              "/etc/php/8.3/fpm/pool.d/zorna-a-b.example.org.conf");
    EXPECT_EQ(vhostPath("a-b.example.org"),
              "/etc/nginx/sites-available/zorna-a-b.example.org.conf");
    EXPECT_EQ(vhostLink("a-b.example.org"), "/etc/nginx/sites-enabled/zorna-a-b.example.org.conf");
}

TEST_F(TemplateTest, LogRotation) {
    SystemPaths p;
    p.logrotateEtc = "/srv/logrotate.d";
    setSystemPathsForTest(p);
    EXPECT_EQ(logrotatePath("example.com"), "/srv/logrotate.d/zorna-example.com");
    // The su line makes logrotate work with the site user's rights inside the site's tree. With
    // copytruncate the log keeps its inode, so a PHP-FPM process that holds it open goes on
    // writing to the same file. Weekly rotation with rotate 8 keeps about eight weeks.
    EXPECT_EQ(renderLogrotate(siteLayout("example.com")),
              "# verwaltet von zorna – Änderungen werden überschrieben\n"
              "/var/www/example.com/logs/*.log {\n"
              "    su w_example_com w_example_com\n"
              "    weekly\n"
              "    rotate 8\n"
              "    compress\n"
              "    delaycompress\n"
              "    missingok\n"
              "    notifempty\n"
              "    copytruncate\n"
              "}\n");
}

// Debian's logrotate reads the rendered file and picks up the log the pool names. The site's
// user does not exist here, so root stands in for it.
TEST_F(TemplateTest, RealLogrotateAcceptsTheRenderedFile) {
    if (::access("/usr/sbin/logrotate", X_OK) != 0)
        GTEST_SKIP() << "logrotate is not installed (scripts/setup installs it)";
    TempDir dir;
    www.set("PANEL_WWW", dir.path + "/www");
    SiteLayout d = siteLayout("example.com");
    d.user = "root";
    ASSERT_TRUE(makeDirs(d.logs, 0755));
    const std::string pool = renderPool(d);
    const std::string errorLog = d.logs + "/php-error.log";
    ASSERT_NE(pool.find("php_admin_value[error_log] = " + errorLog + "\n"), std::string::npos);
    ASSERT_TRUE(writeFileAtomic(errorLog, "PHP Warning: x\n"));
    const std::string conf = dir.path + "/zorna-example.com";
    ASSERT_TRUE(writeFileAtomic(conf, renderLogrotate(d)));
    // Debug mode -d reads the configuration and reports what it would do without rotating, and -s
    // keeps the state file in the temp directory instead of the system's.
    RunResult r = runDirect({}, "/usr/sbin/logrotate", {"-d", "-s", dir.path + "/state", conf});
    EXPECT_FALSE(r.error) << r.output;
    EXPECT_EQ(r.output.find("error:"), std::string::npos) << r.output;
    // Because of missingok, a pattern that matches nothing raises no error, so the log has to be
    // named in the output.
    EXPECT_NE(r.output.find("considering log " + errorLog + "\n"), std::string::npos) << r.output;
}

TEST_F(TemplateTest, StartPage) {
    const std::string page = defaultStartPage("example.com");
    // Three newlines, the last at the very end, make three lines.
    EXPECT_EQ(std::count(page.begin(), page.end(), '\n'), 3);
    EXPECT_TRUE(page.ends_with("\n"));
    for (const char* part :
         {"lang=\"de\"", "charset=\"utf-8\"", "<title>example.com</title>", "<h1>example.com</h1>",
          "Diese Website wurde gerade eingerichtet.", "#f4f5f7", "margin:0", "min-height:100vh",
          "align-items:center", "justify-content:center", "system-ui"})
        EXPECT_NE(page.find(part), std::string::npos) << part;
}

// The rendered files against the real nginx and PHP-FPM from Debian's packages, in a private
// mount namespace: copies of /etc/passwd and /etc/group that know the pool users (PHP-FPM
// resolves them) and a tmpfs over /etc/letsencrypt with a throwaway certificate. The machine's
// own /etc is never written.
TEST_F(TemplateTest, RealNginxAndPhpFpmAcceptTheRenderedFiles) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root for a private mount namespace";
    for (const char* program : {"/usr/sbin/nginx", "/usr/sbin/php-fpm8.2", "/usr/bin/unshare"})
        if (::access(program, X_OK) != 0)
            GTEST_SKIP() << program << " is not installed (scripts/setup installs it)";
    // Being root is not enough everywhere, for example in a restricted container, so a harmless
    // command tries the namespace first.
    if (RunResult probe = run("unshare", {"-m", "true"}); probe.error)
        GTEST_SKIP() << "mount namespaces unavailable: " << probe.error->message();
    if (!fs::is_directory("/etc/letsencrypt"))
        GTEST_SKIP() << "/etc/letsencrypt is missing, nothing to mount the test certificate over";

    TempDir root;
    www.set("PANEL_WWW", root.path + "/www");
    // nginx -t opens the log files, so they go to a throwaway directory, not /var/log/nginx.
    SystemPaths scratch;
    scratch.nginxLog = root.path + "/nginx-log";
    setSystemPathsForTest(scratch);
    // nginx creates missing log files but not their directory.
    ASSERT_TRUE(makeDirs(scratch.nginxLog, 0755));
    // 63 characters is the longest label DNS allows. With ".example.de" the domain has 74, and the
    // socket path 15 + 74 + 5 = 94 bytes, below the 108 Linux offers for a socket address.
    const std::string label63(63, 'a');
    struct Case {
        std::string domain;
        bool www;
        bool ssl;
        proto::PhpSettings php{};
    };
    // example.com occurs twice on purpose of coverage, with and without www, so both cases share
    // one site tree and one pool user.
    const Case cases[] = {
        {"example.com", false, false},
        {"example.com", true, false},
        {"tls.example.com", false, true},
        {"www-tls.example.com", true, true},
        {label63 + ".example.de", true, true},
        {"xn--mnchen-3ya.xn--p1ai", true, false},
        {"shop.xn--mnchen-3ya.de", false, true},
        {"php.example.com",
         false,
         false,
         {.memoryLimit = 256,
          .uploadMaxFilesize = 100,
          .postMaxSize = 128,
          .maxExecutionTime = 120,
          .maxInputVars = 3000,
          .displayErrors = true}},
        {"php-tls.example.com",
         true,
         true,
         {.memoryLimit = 2048,
          .postMaxSize = 2048,
          .maxExecutionTime = 3600,
          .displayErrors = false}},
    };

    // The copies start from the machine's real entries, so existing names such as www-data still
    // resolve once the copies are mounted over the originals.
    std::string passwd = *readFile("/etc/passwd");
    std::string group = *readFile("/etc/group");
    // set -e ends the script at the first failing command, and the mounts come first because the
    // later checks rely on them. The tmpfs hides real certificates and takes the generated ones.
    std::string script = "set -e\n"
                         "mount --bind " +
                         root.path +
                         "/passwd /etc/passwd\n"
                         "mount --bind " +
                         root.path +
                         "/group /etc/group\n"
                         "mount -t tmpfs tmpfs /etc/letsencrypt\n";
    int uid = 64000;
    int n = 0;
    for (const Case& c : cases) {
        const std::string dir = root.path + "/case" + std::to_string(n++);
        SiteLayout d = siteLayout(c.domain);
        ASSERT_TRUE(makeDirs(d.logs, 0755));
        ASSERT_TRUE(makeDirs(dir + "/pool.d", 0755));
        ASSERT_TRUE(writeFileAtomic(dir + "/pool.d/pool.conf", renderPool(d, c.php)));
        ASSERT_TRUE(writeFileAtomic(dir + "/vhost.conf",
                                    renderVhost(d, {.www = c.www, .ssl = c.ssl, .php = c.php})));
        ASSERT_TRUE(writeFileAtomic(dir + "/php-fpm.conf",
                                    "[global]\npid = " + dir + "/fpm.pid\nerror_log = " + dir +
                                        "/fpm.log\ninclude = " + dir + "/pool.d/*.conf\n"));
        ASSERT_TRUE(writeFileAtomic(dir + "/nginx.conf",
                                    "pid " + dir + "/nginx.pid;\nerror_log " + dir +
                                        "/error.log;\nevents {}\nhttp {\n"
                                        "    include /etc/nginx/mime.types;\n    include " +
                                        dir + "/vhost.conf;\n}\n"));
        // nginx resolves a relative include against the directory of its main configuration file.
        // The vhost includes snippets/fastcgi-php.conf, and Debian's snippet includes
        // fastcgi.conf, so both must be reachable beside nginx.conf.
        fs::create_directory_symlink("/etc/nginx/snippets", dir + "/snippets");
        fs::create_symlink("/etc/nginx/fastcgi.conf", dir + "/fastcgi.conf");
        // The newline and colon make the search match a whole name at the start of a line. The
        // second example.com case finds the user added by the first, so no duplicate entry arises.
        if (passwd.find("\n" + d.user + ":") == std::string::npos) {
            passwd += fmt::format("{}:x:{}:{}::/nonexistent:/usr/sbin/nologin\n", d.user, uid, uid);
            group += fmt::format("{}:x:{}:\n", d.user, uid);
            ++uid;
        }
        // nginx -t loads certificate and key, so they must exist before its check runs. -nodes
        // leaves the key without a passphrase, which nginx would otherwise ask for.
        if (c.ssl) {
            const std::string live = "/etc/letsencrypt/live/" + c.domain;
            script += "mkdir -p " + live + "\n" +
                      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 "
                      "-nodes -days 2 -subj /CN=zorna-test -keyout " +
                      live + "/privkey.pem -out " + live + "/fullchain.pem 2>&1\n";
        }
        // The echoed heading shows which case a failure in the shared output belongs to. -e sends
        // nginx's earliest messages to the case directory, before the configuration's own
        // error_log applies.
        script += "echo '== " + c.domain + (c.www ? " www" : "") + (c.ssl ? " tls" : "") +
                  "'\nphp-fpm8.2 -t -y " + dir + "/php-fpm.conf\nnginx -t -c " + dir +
                  "/nginx.conf -p " + dir + "/ -e " + dir + "/error.log\n";
    }
    AtomicWriteOptions readable;
    // Stands in for /etc/passwd and /etc/group, which processes without root rights also need to
    // read.
    readable.mode = 0644;
    ASSERT_TRUE(writeFileAtomic(root.path + "/passwd", passwd, readable));
    ASSERT_TRUE(writeFileAtomic(root.path + "/group", group, readable));
    ASSERT_TRUE(writeFileAtomic(root.path + "/check.sh", script));

    // Private propagation keeps the mounts out of the machine's own namespace. They vanish with
    // the shell, so nothing has to be unmounted.
    RunResult r = run("unshare", {"-m", "--propagation", "private", "sh", root.path + "/check.sh"});
    EXPECT_TRUE(r.ok()) << (r.error ? r.error->message() : "") << "\n" << r.output;
    // Each case reached both checks and both answered "successful".
    size_t ok = 0;
    // nginx and PHP-FPM both end a passed check with this phrase, so nine cases must give 18 hits.
    // Stepping at by one moves past the hit just counted.
    for (size_t at = 0; (at = r.output.find("test is successful", at)) != std::string::npos; ++at)
        ++ok;
    EXPECT_EQ(ok, 2 * std::size(cases)) << r.output;
    // nginx opened the log files the vhosts name, and none inside a site's tree.
    for (const Case& c : cases) {
        // The scratch paths are still in force, so siteLayout names the same log files as during
        // rendering. They lie in the temp directory, which the script did not mount over, and so
        // remain visible here.
        SiteLayout d = siteLayout(c.domain);
        EXPECT_TRUE(fs::exists(d.accessLog)) << d.accessLog;
        EXPECT_TRUE(fs::exists(d.errorLog)) << d.errorLog;
        EXPECT_TRUE(fs::is_empty(d.logs)) << d.logs;
    }
}

} // namespace
} // namespace zorna::agent

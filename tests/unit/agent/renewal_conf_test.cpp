/*
 * Checks how certbot renewal files are rewritten to name one shared webroot, in three layers. The
 * pure text function withWebroot is run over tables of input and expected output or exact error
 * message. pointRenewalAt is then run on one planted filesystem object at a time, with its state
 * captured before and after the call. Last, pointRenewalsAtAcme runs over a scratch tree holding
 * several domains. The first two layers share the sample texts built by oldForm, and the last two
 * need root and skip themselves otherwise.
 */
#include "agent/renewal_conf.hpp"

#include <filesystem>
#include <fmt/format.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

#include "agent/certs.hpp"
#include "agent/site_layout.hpp"
#include "core/file.hpp"
#include "job_fixtures.hpp"

namespace zorna::agent {
namespace {

using testing::EnvOverride;
using testing::ScratchDir;
using testing::SystemPathsOverride;

// The webroot that the withWebroot and pointRenewalAt cases ask for. The expected texts spell the
// same path out, so changing it here means changing them as well.
constexpr std::string_view acme = "/var/www/.acme";

// What certbot wrote for a certificate issued with -w <root>/public for two names.
std::string oldForm(std::string_view webrootPath, std::string_view map) {
    // Both arguments go in as whole lines, so a caller supplies key, value and trailing newline.
    // The first lands between authenticator and server, the second becomes the body of
    // [[webroot_map]] at the end of the text. The fixed lines around them are what a rewrite must
    // leave byte for byte.
    return fmt::format("# renew_before_expiry = 30 days\n"
                       "version = 2.1.0\n"
                       "archive_dir = /etc/letsencrypt/archive/example.com\n"
                       "cert = /etc/letsencrypt/live/example.com/cert.pem\n"
                       "privkey = /etc/letsencrypt/live/example.com/privkey.pem\n"
                       "chain = /etc/letsencrypt/live/example.com/chain.pem\n"
                       "fullchain = /etc/letsencrypt/live/example.com/fullchain.pem\n"
                       "\n"
                       "# Options used in the renewal process\n"
                       "[renewalparams]\n"
                       "account = 0123456789abcdef0123456789abcdef\n"
                       "authenticator = webroot\n"
                       "{}"
                       "server = https://acme-v02.api.letsencrypt.org/directory\n"
                       "key_type = ecdsa\n"
                       "[[webroot_map]]\n"
                       "{}",
                       webrootPath, map);
}

// The trailing comma marks webroot_path as a list, even with a single path in it.
const std::string oldTwoNames = oldForm("webroot_path = /var/www/example.com/public,\n",
                                        "example.com = /var/www/example.com/public\n"
                                        "www.example.com = /var/www/example.com/public\n");
// Differs from oldTwoNames in three values only, the list and the two map entries, so comparing
// with it also proves that the other lines were kept.
const std::string newTwoNames =
    oldForm("webroot_path = /var/www/.acme,\n", "example.com = /var/www/.acme\n"
                                                "www.example.com = /var/www/.acme\n");

// The expected text is compared whole, so a changed line ending, comment or indentation fails a
// case just as a wrong path does.
TEST(WithWebroot, PointsEveryNameAtTheWebrootAndKeepsEveryOtherByte) {
    struct Case {
        const char* name;
        std::string conf;
        std::string want;
    };
    // A rewritten line keeps its indentation and line ending, but its key and value are joined by
    // exactly one space on either side of the equals sign: "\t
    // webroot_path=/var/www/a.de/public,\r\n" becomes "\t webroot_path = /var/www/.acme,\r\n". A
    // list of several paths shrinks to the one webroot. Keys of the same name before
    // [renewalparams], in [[ other ]] or in [later] stay as they are.
    const Case cases[] = {
        {"old form, two names", oldTwoNames, newTwoNames},
        {"already the new form", newTwoNames, newTwoNames},
        {"several webroots, names on different ones",
         oldForm("webroot_path = /var/www/a.de/public, /srv/other,\n",
                 "a.de = /var/www/a.de/public\nb.de = /srv/other\nc.de = /var/www/.acme\n"),
         oldForm("webroot_path = /var/www/.acme,\n",
                 "a.de = /var/www/.acme\nb.de = /var/www/.acme\nc.de = /var/www/.acme\n")},
        {"the webroot first among others",
         oldForm("webroot_path = /var/www/.acme, /var/www/a.de/public,\n",
                 "a.de = /var/www/.acme\n"),
         oldForm("webroot_path = /var/www/.acme,\n", "a.de = /var/www/.acme\n")},
        {"webroot_path already new, the map not",
         oldForm("webroot_path = /var/www/.acme,\n", "example.com = /var/www/example.com/public\n"),
         oldForm("webroot_path = /var/www/.acme,\n", "example.com = /var/www/.acme\n")},
        {"no webroot_map",
         "[renewalparams]\nauthenticator = webroot\nwebroot_path = /var/www/a.de/public,\n",
         "[renewalparams]\nauthenticator = webroot\nwebroot_path = /var/www/.acme,\n"},
        {"a single path without the list's comma",
         "[renewalparams]\nauthenticator = webroot\nwebroot_path = /var/www/a.de/public\n",
         "[renewalparams]\nauthenticator = webroot\nwebroot_path = /var/www/.acme,\n"},
        {"no webroot_path",
         "[renewalparams]\nauthenticator = webroot\n[[webroot_map]]\na.de = /x\n",
         "[renewalparams]\nauthenticator = webroot\n[[webroot_map]]\na.de = /var/www/.acme\n"},
        {"comments, blanks, indentation, CRLF and other sections kept",
         "webroot_path = /top/level,\n"
         "# comment = [x]\n"
         "[ renewalparams ]  # why\r\n"
         "  authenticator = webroot\r\n"
         "\t webroot_path=/var/www/a.de/public,\r\n"
         "\n"
         "  [[ other ]]\n"
         "  webroot_path = /not/renewal,\n"
         "  [[webroot_map]]\n"
         "    # names\n"
         "    a.de   =   /var/www/a.de/public\n"
         "[later]\n"
         "a.de = /var/www/a.de/public\n"
         "webroot_path = /later,",
         "webroot_path = /top/level,\n"
         "# comment = [x]\n"
         "[ renewalparams ]  # why\r\n"
         "  authenticator = webroot\r\n"
         "\t webroot_path = /var/www/.acme,\r\n"
         "\n"
         "  [[ other ]]\n"
         "  webroot_path = /not/renewal,\n"
         "  [[webroot_map]]\n"
         "    # names\n"
         "    a.de = /var/www/.acme\n"
         "[later]\n"
         "a.de = /var/www/a.de/public\n"
         "webroot_path = /later,"},
        {"no newline at the end",
         "[renewalparams]\nauthenticator = webroot\n[[webroot_map]]\na.de = /var/www/a.de/public",
         "[renewalparams]\nauthenticator = webroot\n[[webroot_map]]\na.de = /var/www/.acme"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The result is dereferenced below, so a refusal has to end the test here with its
        // message.
        auto r = withWebroot(c.conf, acme);
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(*r, c.want);
    }
}

TEST(WithWebroot, RefusesWhatCertbotDoesNotWrite) {
    const std::string head = "[renewalparams]\nauthenticator = webroot\n";
    struct Case {
        std::string conf;
        std::string error;
    };
    // The binary input is built with an explicit length of 9, since a plain C string would end at
    // its first NUL. Its literal is split after \x7f because the E that follows would otherwise be
    // read as a further hex digit. The order of the checks shows too: a missing authenticator is
    // reported before anything is said about the webroot.
    const Case cases[] = {
        {"", "kein Abschnitt [renewalparams]"},
        {"version = 2.1.0\nwebroot_path = /var/www/a.de/public,\n",
         "kein Abschnitt [renewalparams]"},
        {std::string("\x7f"
                     "ELF\x02\x01\x01\0\0",
                     9),
         "Zeile 1: weder Abschnitt noch Schlüssel = Wert"},
        {"[renewalparams]\nwebroot_path = /var/www/a.de/public,\n",
         "kein authenticator eingetragen"},
        {"[renewalparams]\nauthenticator = nginx\n[[webroot_map]]\na.de = /x\n",
         "ausgestellt über nginx statt webroot"},
        {"[renewalparams]\nauthenticator = webroot # set by hand\nwebroot_path = /x,\n",
         "ausgestellt über webroot # set by hand statt webroot"},
        {head + "server = https://x/dir\n", "kein Webroot eingetragen"},
        {"[renewalparams\nauthenticator = webroot\n", "Zeile 1: Abschnittskopf nicht lesbar"},
        {"[[renewalparams]\n", "Zeile 1: Abschnittskopf nicht lesbar"},
        {"[]\n", "Zeile 1: Abschnittskopf nicht lesbar"},
        {"[renewalparams] x\n", "Zeile 1: Abschnittskopf nicht lesbar"},
        {"[[webroot_map]]\na.de = /x\n",
         "Zeile 1: Abschnitt webroot_map ohne übergeordneten Abschnitt"},
        {head + "[renewalparams]\n", "Zeile 3: Abschnitt [renewalparams] doppelt"},
        {head + "[[webroot_map]]\na.de = /x\n[[webroot_map]]\n",
         "Zeile 5: Abschnitt [[webroot_map]] doppelt"},
        {head + "webroot_path = /a,\nwebroot_path = /b,\n",
         "Zeile 4: Schlüssel webroot_path doppelt"},
        {head + "[[webroot_map]]\na.de = /x\na.de = /y\n", "Zeile 5: Schlüssel a.de doppelt"},
        {head + "webroot_path\n", "Zeile 3: weder Abschnitt noch Schlüssel = Wert"},
        {head + " = /x\n", "Zeile 3: Schlüssel fehlt"},
        {head + "pre_hook = '''echo\nwebroot_path = /x,\n'''\n", "Zeile 3: mehrzeiliger Wert"},
        {head + "webroot_path = \"/var/www/a.de/public\",\n",
         "Zeile 3: webroot_path nicht in der Form, die certbot schreibt"},
        {head + "webroot_path = /var/www/a.de/public, # old\n",
         "Zeile 3: webroot_path nicht in der Form, die certbot schreibt"},
        {head + "webroot_path =\n",
         "Zeile 3: webroot_path nicht in der Form, die certbot schreibt"},
        {head + "webroot_path = public,\n",
         "Zeile 3: webroot_path nicht in der Form, die certbot schreibt"},
        {head + "[[webroot_map]]\n\"a.de\" = /x\n", "Zeile 4: \"a.de\" ist kein Domainname"},
        {head + "[[webroot_map]]\na.de = /x # old\n",
         "Zeile 4: Webroot von a.de nicht in der Form, die certbot schreibt"},
        {head + "[[webroot_map]]\na.de = '/x'\n",
         "Zeile 4: Webroot von a.de nicht in der Form, die certbot schreibt"},
    };
    for (const Case& c : cases) {
        auto r = withWebroot(c.conf, acme);
        ASSERT_FALSE(r) << c.conf;
        // The whole message is compared, so both the wording and the line number are fixed by
        // these cases.
        EXPECT_EQ(r.error().message(), c.error) << c.conf;
    }
    // A webroot that an unquoted value cannot carry is not written at all.
    auto r = withWebroot(oldTwoNames, "/var/www,x/.acme");
    // The comma separates paths in webroot_path, so this one would read back as the two entries
    // /var/www and x/.acme.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "Webroot /var/www,x/.acme lässt sich nicht unverändert eintragen");
}

// What a rewrite may or may not change about a file. The inode tells a replaced file from one
// written in place, which the text alone cannot.
struct FileState {
    std::string text;
    ino_t inode = 0;
    mode_t mode = 0;
};

// Uses lstat, so a symbolic link is described itself and not the file it points to. nullopt stands
// for a path that cannot be examined, which for these tests means that nothing is there.
std::optional<FileState> stateOf(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return std::nullopt;
    FileState s{"", st.st_ino, st.st_mode};
    // Only a regular file is opened: reading the planted FIFO would block for want of a writer.
    // For other kinds the text stays empty, and "?" marks a regular file that could not be read.
    if (S_ISREG(st.st_mode))
        s.text = readFile(path).value_or("?");
    return s;
}

// The file's checks come before its text: a link, a FIFO, a directory or another owner's file is
// neither followed, read nor replaced.
TEST(PointRenewalAt, RewritesOnlyARegularFileOfRoots) {
    // Handing a file to another owner with chown takes root, and the accepted cases need files
    // that root owns.
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to own and hand over files";
    ScratchDir dir;
    const std::string path = dir.file("example.com.conf");
    const std::string elsewhere = dir.file("elsewhere.conf");
    struct Case {
        const char* name;
        // Runs once the path has been cleared, and puts there what the case is about.
        std::function<void()> plant;
        std::optional<RenewalRewrite> result; // nullopt: the error below
        std::string error;
    };
    // Returns a function that plants the file later. Text and mode are captured by value because
    // these parameters are gone by the time it runs; path is captured by reference and lives as
    // long as the test.
    auto regular = [&](const std::string& text, mode_t mode) {
        return [&, text, mode] {
            ASSERT_TRUE(writeFileAtomic(path, text, {.mode = mode}));
            // chmod is not subject to the umask, so the file has exactly the mode that is compared
            // after the rewrite.
            ASSERT_EQ(::chmod(path.c_str(), mode), 0);
        };
    };
    const Case cases[] = {
        {"old form, 0644", regular(oldTwoNames, 0644), RenewalRewrite::rewritten, ""},
        {"old form, 0600", regular(oldTwoNames, 0600), RenewalRewrite::rewritten, ""},
        {"new form", regular(newTwoNames, 0644), RenewalRewrite::unchanged, ""},
        {"unreadable form", regular("[renewalparams\n" + oldTwoNames, 0644), std::nullopt,
         "Zeile 1: Abschnittskopf nicht lesbar"},
        {"missing", [] {}, RenewalRewrite::missing, ""},
        {"link to an old form",
         [&] {
             // The link's target holds text that would be rewritten, so following the link would
             // show as a change in it.
             ASSERT_TRUE(writeFileAtomic(elsewhere, oldTwoNames, {.mode = 0644}));
             ASSERT_EQ(::symlink(elsewhere.c_str(), path.c_str()), 0);
         },
         std::nullopt, "ist ein symbolischer Link"},
        {"FIFO", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0); }, std::nullopt,
         "keine reguläre Datei"},
        {"directory", [&] { ASSERT_EQ(::mkdir(path.c_str(), 0755), 0); }, std::nullopt,
         "keine reguläre Datei"},
        {"another owner's file",
         [&] {
             // The same text is accepted while root owns the file, so the refusal can only come
             // from the owner.
             regular(oldTwoNames, 0644)();
             ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
         },
         std::nullopt, "gehört nicht root"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // remove_all copes with whatever the previous case left, be it a file, link, FIFO or
        // directory, and a missing path is no error to it.
        std::filesystem::remove_all(path);
        std::filesystem::remove_all(elsewhere);
        c.plant();
        // Taken after planting and before the call; both states are compared with what is there
        // afterwards.
        const auto before = stateOf(path);
        const auto target = stateOf(elsewhere);
        auto r = pointRenewalAt(path, acme);
        const auto after = stateOf(path);
        if (c.result) {
            ASSERT_TRUE(r) << r.error().message();
            EXPECT_EQ(*r, *c.result);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message(), c.error);
        }
        // An expected error leaves the optional empty, which compares unequal to rewritten, so
        // refusals fall through to the checks that nothing changed.
        if (c.result == RenewalRewrite::rewritten) {
            ASSERT_TRUE(after);
            EXPECT_EQ(after->text, newTwoNames);
            // Guards above all the 0600 case: the replacement must not come out more widely
            // readable than the file it replaces.
            EXPECT_EQ(after->mode, before->mode);
            EXPECT_NE(after->inode, before->inode) << "replaced, not written in place";
        } else if (before) {
            ASSERT_TRUE(after);
            EXPECT_EQ(after->text, before->text);
            EXPECT_EQ(after->inode, before->inode);
            EXPECT_EQ(after->mode, before->mode);
        } else {
            EXPECT_FALSE(after);
        }
        // Only the link case plants this second file.
        if (target) {
            EXPECT_EQ(stateOf(elsewhere)->text, target->text);
        }
        // Neither a success nor a refusal may leave the temporary file behind.
        EXPECT_FALSE(pathExists(path + ".tmp-zorna"));
    }
}

// At start the agent rewrites the renewal files of the domains it has a vhost for, and makes the
// challenges' directory that certbot needs; other certificates are the administrator's.
TEST(PointRenewalsAtAcme, RewritesTheManagedDomainsAndMakesTheWebroot) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "runs only as root";
    EnvOverride live("PANEL_DRYRUN", nullptr);
    ScratchDir dir;
    EnvOverride www("PANEL_WWW", dir.file("www").c_str());
    SystemPaths p;
    p.nginxEtc = dir.file("nginx");
    p.letsencrypt = dir.file("letsencrypt");
    // The scratch paths have to be in force before vhostPath and renewalPath are asked for names,
    // so that these fall into the directories made below.
    SystemPathsOverride paths(p);
    ASSERT_TRUE(makeDirs(p.nginxEtc + "/sites-available", 0755));
    ASSERT_TRUE(makeDirs(p.letsencrypt + "/renewal", 0755));
    ASSERT_TRUE(makeDirs(dir.file("www"), 0755));
    // other.org gets no vhost, and that alone sets it apart from example.com.
    for (const char* domain : {"example.com", "broken.de"})
        ASSERT_TRUE(writeFileAtomic(vhostPath(domain), "# verwaltet von zorna \n"));
    const std::string webroot = dir.file("www") + "/.acme";
    const std::string old = oldForm("webroot_path = /var/www/example.com/public,\n",
                                    "example.com = /var/www/example.com/public\n");
    const std::string want = oldForm(fmt::format("webroot_path = {},\n", webroot),
                                     fmt::format("example.com = {}\n", webroot));
    // The third line has no equals sign, so this text is refused as a whole and has to stay as it
    // is.
    const std::string broken = "[renewalparams]\nauthenticator = webroot\nwebroot_path\n";
    ASSERT_TRUE(writeFileAtomic(renewalPath("example.com"), old, {.mode = 0644}));
    ASSERT_TRUE(writeFileAtomic(renewalPath("broken.de"), broken, {.mode = 0644}));
    // Holds the same text as example.com, so if it stays unchanged that is due to the missing
    // vhost and not to its form.
    ASSERT_TRUE(writeFileAtomic(renewalPath("other.org"), old, {.mode = 0644}));

    // Nothing is returned to check, so the outcome is read from the files. The refused file of
    // broken.de must not keep example.com from being rewritten.
    pointRenewalsAtAcme();

    EXPECT_EQ(readFile(renewalPath("example.com")).value_or("?"), want);
    EXPECT_EQ(readFile(renewalPath("broken.de")).value_or("?"), broken);
    EXPECT_EQ(readFile(renewalPath("other.org")).value_or("?"), old);
    struct stat st {};
    // The test made only the parent directory, so the webroot has to come from the call. With
    // lstat a link in its place would not pass for a directory.
    ASSERT_EQ(::lstat(webroot.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The mask drops the file type but keeps the setuid, setgid and sticky bits, so the mode must
    // be exactly 0755.
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(st.st_uid, 0u);
}

} // namespace
} // namespace zorna::agent

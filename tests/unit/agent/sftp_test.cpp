// A site's SFTP access: the key parser against keys ssh-keygen made, sshd -T's answer, and the
// actions against a scratch tree whose stand-ins for gpasswd, chpasswd and sshd keep the group's
// members and the shadow field in files, so each action's effect can be read back.
#include "agent/sftp.hpp"

#include <crypt.h>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "agent/domains.hpp"
#include "agent/server.hpp"
#include "agent/site_layout.hpp"
#include "agent/ssh_access.hpp"
#include "core/crypto.hpp"
#include "core/file.hpp"
#include "job_fixtures.hpp"

namespace zorna::agent {
namespace {

// No test of this program may change the machine's keys or group: every domain deletion of the
// other tests removes a site's access, so the whole program gets a key directory that does not
// exist and a group without members unless a test sets its own.
SftpAccounts noAccounts() {
    // The first function answers with a group's members, the second with a user's shadow field.
    // Both succeed with nothing found, so code that removes access has nothing to do and does not
    // fail.
    return {[](const std::string&) -> Result<std::vector<std::string>> { return {}; },
            [](const std::string&) -> Result<std::optional<std::string>> { return std::nullopt; }};
}
// The initialiser runs for its side effects while the program's static objects are set up, before
// the tests are run. The final 0 of setenv keeps a directory that the environment already names.
const bool isolated = [] {
    ::setenv("PANEL_SSH_KEYS_DIR", "/nonexistent/zorna-unit-tests/keys", 0);
    setSftpAccountsForTest(noAccounts());
    return true;
}();

using testing::AccountLookupOverride;
using testing::EnvOverride;
using testing::FakeBin;
using testing::ScratchDir;
using testing::SystemPathsOverride;

// One line as ssh-keygen writes it, taken apart, with the fingerprint the parser has to arrive at.
struct ValidKey {
    const char* type;
    const char* base64;
    const char* fingerprint;
    const char* comment;
};

// Made once with ssh-keygen -t …; each fingerprint as "ssh-keygen -l -f" printed it. The
// security-key lines were put together from a random Ed25519 key and the P-256 point above, the
// application "ssh:", since keys of that kind need the device to be made.
const ValidKey validKeys[] = {
    {"ssh-ed25519", "AAAAC3NzaC1lZDI1NTE5AAAAILv++l3Bphp0HVGyaD0CDVtbfgv/izVPFNjGr1gmHl5G",
     "SHA256:w5WDspCDoYV6MZjdRXkrkU2trk1BB4XopasTWcW2APQ", "ed25519@example"},
    {"ecdsa-sha2-nistp256",
     "AAAAE2VjZHNhLXNoYTItbmlzdHAyNTYAAAAIbmlzdHAyNTYAAABBBBFUrbEil0Pej53fNt4oLnffDihf"
     "jfOL6UkZdn88BXRZo7vhNhrLid1qRSAjBEchaxDVrckCVRWPRreu8pPKqE8=",
     "SHA256:nZHAgyDXxFakCS81g6Rvhcfnh6vKsaW/kqE9byP6hhs", "ecdsa@example"},
    {"ecdsa-sha2-nistp384",
     "AAAAE2VjZHNhLXNoYTItbmlzdHAzODQAAAAIbmlzdHAzODQAAABhBGxDXTeIhXwgW8vJBfUnH16sashE"
     "e3fXhp5g/rEh4esWhTZwL7bY7j14b/PF0jxM60rPt2oBw3Bu48tz8tm+gfrM5ZiPuHCvdRp7zjBMJ+YM"
     "O2EPwG/nJ+HN2YLkIOS9cg==",
     "SHA256:D/aT+XGPbbY0Q9aaA1R5fimrfZAzdghnZmxwJDMHMw4", "ecdsa384@example"},
    {"ecdsa-sha2-nistp521",
     "AAAAE2VjZHNhLXNoYTItbmlzdHA1MjEAAAAIbmlzdHA1MjEAAACFBAEZPYkXtbwdjH1MXQ5Q3y/nr+8C"
     "fUvl9RxgkvXEdDG4R1Erp6VC18shA8dznrOJFnbh1oyj0L3Oj4+Fbzim+bscNgA59I26BrzxY7F8O6mp"
     "cKhS72Y1PBVOKZ1kXPRwugtLWFw9AnQmc5bVLesUty0+jpd4ACLPO9juLCV7bx0naOJNnA==",
     "SHA256:8vkuCPOfM7qyCOjdYG/mi12QiUAMH4LNl/3DVpqcU9Y", "ecdsa521@example"},
    {"sk-ssh-ed25519@openssh.com",
     "AAAAGnNrLXNzaC1lZDI1NTE5QG9wZW5zc2guY29tAAAAIGdUEdVXF+W8lanvs/a9e4Fih9F+tjRTwHWX"
     "s4qHwI29AAAABHNzaDo=",
     "SHA256:oksMDikPq2UR8uTZXi/hK1Fbt43+haj+I2CkTFTHd1c", "sked@example"},
    {"sk-ecdsa-sha2-nistp256@openssh.com",
     "AAAAInNrLWVjZHNhLXNoYTItbmlzdHAyNTZAb3BlbnNzaC5jb20AAAAIbmlzdHAyNTYAAABBBBFUrbEi"
     "l0Pej53fNt4oLnffDihfjfOL6UkZdn88BXRZo7vhNhrLid1qRSAjBEchaxDVrckCVRWPRreu8pPKqE8A"
     "AAAEc3NoOg==",
     "SHA256:JIhV/PzDGPLMDTUO+jysvS2pdUL5Yb9JOmZ/dIS9XLs", "skec@example"},
    {"ssh-rsa",
     "AAAAB3NzaC1yc2EAAAADAQABAAABgQC/U4O/wrIvz4SSWzplppxXUgTC970UxHJDzaJK4kl54L8agiSJ"
     "ZCi3fDOLJ2EtDoRMyQGMceEU9eXyjIDEk9Wm7I6uM3eAkKBCWMxZVGcf/u2Q+ZGqoIzP3aHYxocv66MK"
     "SW6GKpBGWSU5SUYwEhfJRS2COvKTC2w9CJie/9jXx6qqHj96sREjp2wIE42Ql8LzRPsqWLkftp7Qtcm0"
     "HqclN19zyU3j9yETkP7jrw5PKLAs6JNI31SKQcSRt45aVbrHOdt/1RD91AGg/uml+F7YAVuRgUCPX7ch"
     "SEuhu3dr9EKGAYr5o0c3yRpLVOfrRRQ49oZ9/tjstWhF0shRuPO9qtnUIPg8OrmdN3DJGHyw9RolLwmf"
     "X9yHM8vUoOhIQYehxpPvRhy8hpxwNrpCzkceBCnhQ8/A55BO+q1GBrhT6vz2QEsXs0Bh1g5wJtE3deZp"
     "JtJhEjVGd3IvTqufxfjgrd1jhmBwXU5YtVV/XW6HTlxhJ0AVK0EOKgiXMcMJaU8=",
     "SHA256:G9iYn+Z/WJ4uNCgqawv3g3fP+XDQdOUqO7WOX0TLKKM", "rsa3072@example"},
};
// Well formed in every respect but its size, so it reaches the length check and is refused there.
const std::string rsa1024Blob =
    "AAAAB3NzaC1yc2EAAAADAQABAAAAgQDH4MyGce318BH1oZkyzGLOalgqYu0zhOFxVJVkKIJnyTq3SOqs"
    "UEEiC2pZF2PN3mInl49PzdbP45J833VU7opZBTH/lI+m8Oav8mNfLmlxlVcgM8yy9FSo+nRXWyswbhQQ"
    "3tQa051OWFMXgYHoSd8kNmq4F8FPFYO3+GfbV6OTPQ==";
// Together with the 3072-bit key above, which is accepted, this places the lower limit for RSA
// above 2048 bits.
const std::string rsa2048Blob =
    "AAAAB3NzaC1yc2EAAAADAQABAAABAQCq24KH0odxw74BfrDhrUm5I74FFburNp2P1rgtfRjhX4R+f4N+"
    "TsBs5M1qGFbX6jiScZ1TMRUAAIvWr01iDdEkB8yD//YbKgN0kWgqheJoQwCQxQ17DTY3NvaD2O8fp+6h"
    "XI05j0MTov28Sc/dEqwV3w0HFxXF9DcN0CNbNf/VbVPFQSWGKohrimWr3QFL6JJKg286nA57fLvtFxfu"
    "wGI11PMgfbmxeaVImAtIpiilO3boYfjQzMKKTzFK6zUstyNrHvDBLynSjZ7kWfXe9GziePakSo4W0RCa"
    "XZFuHcs+7sCJGdBBdilmEMCNMsZ5UwhI17s71MbLlJH3qOYI80dF";

// The string form used inside SSH key blobs: a length of four bytes, most significant first, and
// then the bytes themselves. "ssh-ed25519" has 11 characters and so starts with 00 00 00 0b.
std::string sshString(std::string_view s) {
    const auto n = static_cast<uint32_t>(s.size());
    std::string out{static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                    static_cast<char>(n >> 8), static_cast<char>(n)};
    return out + std::string(s);
}

// An Ed25519 key line of its own for each seed.
std::string ed25519Line(int seed, std::string_view comment = "") {
    // The key consists of 32 bytes that all have the seed's value, so seeds from 0 to 255 give
    // distinct keys and thus distinct ids. The parser accepts them because it looks at the blob's
    // structure.
    std::string line =
        "ssh-ed25519 " + base64Encode(sshString("ssh-ed25519") +
                                      sshString(std::string(32, static_cast<char>(seed))));
    if (!comment.empty())
        line += " " + std::string(comment);
    return line;
}

TEST(PublicKeyParser, EveryAllowedTypeAsSshKeygenFingerprintsIt) {
    // Makes the program-wide isolation a condition of the tests and uses a constant that otherwise
    // exists only for its initialiser.
    ASSERT_TRUE(isolated);
    for (const ValidKey& k : validKeys) {
        const std::string line = std::string(k.type) + " " + k.base64 + " " + k.comment;
        // Key files end in a newline, which has to be dropped without counting as a second line.
        auto key = parsePublicKey(line + "\n");
        ASSERT_TRUE(key) << k.type << ": " << key.error().message();
        EXPECT_EQ(key->info.type, k.type);
        EXPECT_EQ(key->info.fingerprint, k.fingerprint);
        EXPECT_EQ(key->info.comment, k.comment);
        // The id is the start of the same hash in hex.
        auto digest = base64Decode(std::string_view(k.fingerprint).substr(7), false);
        // The decoded text starts after the 7 characters of "SHA256:". What follows is Base64
        // without padding, the way ssh-keygen prints it.
        ASSERT_TRUE(digest);
        // Sixteen hex digits are the first 8 of the hash's 32 bytes. sftpKeyDelete identifies a
        // key by this id.
        EXPECT_EQ(key->info.id, hexLower(*digest).substr(0, 16));
        // For a line that is already in its plain form, parsing and writing back must change
        // nothing.
        EXPECT_EQ(keyLine(*key), line);
    }
}

TEST(PublicKeyParser, WhatIsWrittenBackIsOnlyTypeDataAndComment) {
    const std::string data = validKeys[0].base64;
    const std::string p256 = validKeys[1].base64; // ends in one "="
    // The same data without its padding; the parser accepts it, but the written line has the "="
    // again.
    const std::string unpadded = p256.substr(0, p256.size() - 1);
    // Blanks around the line and between its parts are reduced to single spaces, while those
    // inside the comment stay. The comment of 100 characters is the longest allowed; the refusals
    // below try 101.
    struct Case {
        std::string text;
        std::string line;
    } cases[] = {
        {"ssh-ed25519 " + data, "ssh-ed25519 " + data},
        {"  ssh-ed25519\t" + data + "  \r\n", "ssh-ed25519 " + data},
        {"ssh-ed25519 " + data + "   Jane Doe (laptop) ",
         "ssh-ed25519 " + data + " Jane Doe (laptop)"},
        {"ecdsa-sha2-nistp256 " + unpadded + " x", "ecdsa-sha2-nistp256 " + p256 + " x"},
        {"ssh-ed25519 " + data + " " + std::string(100, 'c'),
         "ssh-ed25519 " + data + " " + std::string(100, 'c')},
    };
    for (const Case& c : cases) {
        auto key = parsePublicKey(c.text);
        ASSERT_TRUE(key) << c.text << ": " << key.error().message();
        EXPECT_EQ(keyLine(*key), c.line) << c.text;
    }
}

TEST(PublicKeyParser, RefusalsSayWhy) {
    const std::string ed = std::string("ssh-ed25519 ") + validKeys[0].base64;
    // A correct blob of 51 bytes: 4 for a length, 11 for the name, 4 for a length and 32 for the
    // key. The cases damage it in one way each. Cut to 30 bytes, for instance, it still announces
    // 32 key bytes but holds only 11.
    const std::string edBlob = sshString("ssh-ed25519") + sshString(std::string(32, 'k'));
    // The type and its space take 20 characters, so p256.substr(20) below is the bare Base64 that
    // gets paired with the wrong type.
    const std::string p256 = std::string("ecdsa-sha2-nistp256 ") + validKeys[1].base64;
    // Several cases break more than one rule, so the expected text also fixes which check comes
    // first. The 16 KiB comment is reported for the line's length and not for the comment's, and
    // ssh-dss for its type although the data belongs to another one. The NUL is added through a
    // counted string, as a literal would end there.
    struct Case {
        const char* name;
        std::string text;
        const char* error; // part of the refusal
    } cases[] = {
        {"empty", "", "Kein Schlüssel"},
        {"blanks only", " \t\n", "Kein Schlüssel"},
        {"two lines", ed + "\n" + ed, "genau eine Zeile"},
        {"a carriage return inside", ed + "\r x", "genau eine Zeile"},
        {"a NUL", ed + std::string(1, '\0') + "x", "genau eine Zeile"},
        {"more than 16 KiB", ed + " " + std::string(16 * 1024, 'c'), "länger als 16 KiB"},
        {"command= option", "command=\"/bin/sh -c 'id'\" " + ed, "Optionen"},
        {"from= option", "from=\"10.0.0.1\" " + ed, "Optionen"},
        {"option without a value", "no-pty,restrict " + ed, "Optionen"},
        {"an unknown type", std::string("ssh-dss ") + validKeys[0].base64,
         "Schlüsseltyp nicht unterstützt"},
        {"garbage", "hello world", "Schlüsseltyp nicht unterstützt"},
        {"no data", "ssh-ed25519", "kein gültiges Base64"},
        {"data that is no base64", "ssh-ed25519 AAAA$$$$", "kein gültiges Base64"},
        {"an Ed25519 blob called ECDSA", "ecdsa-sha2-nistp256 " + base64Encode(edBlob),
         "passen nicht zum Typ ecdsa-sha2-nistp256"},
        {"a P-256 key called P-384", "ecdsa-sha2-nistp384 " + p256.substr(20),
         "passen nicht zum Typ"},
        {"an Ed25519 key called security key", "sk-ssh-ed25519@openssh.com " + base64Encode(edBlob),
         "passen nicht zum Typ"},
        {"bytes after the key", "ssh-ed25519 " + base64Encode(edBlob + "x"),
         "passen nicht zum Typ"},
        {"a short Ed25519 key",
         "ssh-ed25519 " + base64Encode(sshString("ssh-ed25519") + sshString("short")),
         "passen nicht zum Typ"},
        {"a cut blob", "ssh-ed25519 " + base64Encode(edBlob.substr(0, 30)), "passen nicht zum Typ"},
        {"RSA 1024", "ssh-rsa " + rsa1024Blob, "1024 Bit sind zu kurz"},
        {"RSA 2048", "ssh-rsa " + rsa2048Blob, "2048 Bit sind zu kurz"},
        {"a comment of 101 characters", ed + " " + std::string(101, 'c'), "Kommentar"},
        {"a control character in the comment", ed + " a\x1b[2Jb", "Kommentar"},
        {"a tab in the comment", ed + " a\tb", "Kommentar"},
        {"a non-ASCII comment", ed + " J\xc3\xbcrgen", "Kommentar"},
    };
    for (const Case& c : cases) {
        auto key = parsePublicKey(c.text);
        ASSERT_FALSE(key) << c.name;
        // The kind is the same for each refusal; only the text tells the reasons apart.
        EXPECT_EQ(key.error().kind(), ErrorKind::refused) << c.name;
        EXPECT_NE(key.error().message().find(c.error), std::string::npos)
            << c.name << ": " << key.error().message();
    }
}

// parseSshdSettings reads the text that sshd -T prints, one lower-case keyword with its value per
// line.
TEST(SshdSettings, FirstPortAndPasswordAuthentication) {
    struct Case {
        const char* name;
        const char* text;
        int64_t port;
        bool passwordLogin;
    } cases[] = {
        {"Debian's defaults",
         "port 22\naddressfamily any\npasswordauthentication yes\npermittty no\n", 22, true},
        {"two ports: the first", "port 2222\nport 22\npasswordauthentication no\n", 2222, false},
        {"a port out of range is no port", "port 70000\nport 2200\n", 2200, false},
        {"keywords only at the start", "x port 1\nkbdinteractiveauthentication yes\n", 22, false},
        {"nothing", "", 22, false},
    };
    for (const Case& c : cases) {
        const SshdSettings s = parseSshdSettings(c.text);
        EXPECT_EQ(s.port, c.port) << c.name;
        EXPECT_EQ(s.passwordLogin, c.passwordLogin) << c.name;
    }
}

TEST(ShadowField, OnlyACryptHashIsAPassword) {
    // An exclamation mark in front of a hash locks it, so "!$6$salt$hash" is no password although
    // a hash is there. An asterisk matches no password at all.
    for (auto [field, password] : {std::pair{"$6$salt$hash", true},
                                   {"$y$j9T$x$y", true},
                                   {"*", false},
                                   {"!", false},
                                   {"!$6$salt$hash", false},
                                   {"", false}})
        EXPECT_EQ(shadowHasPassword(field), password) << field;
}

// A site "example.com" with its vhost and user, the OpenSSH server present, and stand-ins that
// record their calls and keep the group's members and the shadow field in scratch files.
class SftpActions : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(makeDirs(scratch.file("sshd_config.d"), 0755));
        ASSERT_TRUE(makeDirs(scratch.file("nginx/sites-available"), 0755));
        // This vhost file is what makes example.com a domain the agent knows.
        ASSERT_TRUE(writeFileAtomic(scratch.file("nginx/sites-available/zorna-example.com.conf"),
                                    "# vhost\n"));
        // The lock useradd leaves on a new account, from which enabling has to start.
        ASSERT_TRUE(writeFileAtomic(shadowFile, "!"));
        ASSERT_TRUE(writeFileAtomic(scratch.file("members"), ""));
        ASSERT_TRUE(
            writeFileAtomic(scratch.file("sshd-T"), "port 22\npasswordauthentication yes\n"));
        const std::string record = "echo \"$(/usr/bin/basename \"$0\") $*\" >> " + calls +
                                   "\n[ -f " + scratch.file("fail-") +
                                   "$(/usr/bin/basename \"$0\") ] && { echo kaputt; exit 1; }\n";
        // With -a the user is appended to the members; with -d the lines equal to the user are
        // filtered out. The commands are joined by semicolons because grep exits with 1 when no
        // other member is left, and the file has to be replaced even then.
        bin.add("gpasswd",
                record + "m=" + scratch.file("members") +
                    "\ncase \"$1\" in -a) echo \"$2\" >> $m;; -d) grep -vx \"$2\" $m > $m.new; "
                    "mv $m.new $m;; esac\nexit 0");
        // Standard input is saved before the common part, so it can be read back even when the
        // program is told to fail. Everything after the first colon becomes the shadow field:
        // "w_example_com:*" leaves "*". The newline is removed because the field is compared as it
        // stands.
        bin.add("chpasswd", "cat > " + stdinFile + "\n" + record + "cut -d: -f2- " + stdinFile +
                                " | tr -d '\\n' > " + shadowFile + "\nexit 0");
        // Only -T prints the prepared settings. The configuration check with -t is just recorded
        // and succeeds.
        bin.add("sshd", record + "[ \"$1\" = -T ] && cat " + scratch.file("sshd-T") + "\nexit 0");
        // These are recorded and do nothing, so /run/sshd is not created and no service of the
        // machine is reloaded.
        for (const char* name : {"groupadd", "mkdir", "systemctl"})
            bin.add(name, record + "exit 0");
    }
    // The fixture's lookups hold a pointer to it, so they have to be replaced before it is
    // destroyed.
    void TearDown() override { setSftpAccountsForTest(noAccounts()); }

    // Splits at newlines. A final newline adds no empty line, and a missing file gives no lines,
    // so "a\nb" and "a\nb\n" both give a and b.
    std::vector<std::string> lines(const std::string& path) {
        std::vector<std::string> out;
        auto text = readFile(path);
        std::string_view rest = text ? std::string_view(*text) : "";
        while (!rest.empty()) {
            const size_t lf = rest.find('\n');
            out.emplace_back(rest.substr(0, lf));
            // Without a further newline the rest has been taken whole and is dropped whole;
            // otherwise the newline goes along with its line.
            rest.remove_prefix(lf == std::string_view::npos ? rest.size() : lf + 1);
        }
        return out;
    }
    // The calls since the last look.
    std::vector<std::string> takeCalls() {
        // Removing the file makes the next look start afresh; if nothing is called until then, the
        // result is empty.
        std::vector<std::string> out = lines(calls);
        std::filesystem::remove(calls);
        return out;
    }
    // Stays in force until the marker file is deleted, so later calls of the same program in the
    // test fail too.
    void failWith(const std::string& program) {
        ASSERT_TRUE(writeFileAtomic(scratch.file("fail-" + program), ""));
    }
    std::string keyFile() { return scratch.file("keys/w_example_com"); }

    // Declared first because the initialisers of the members below build their paths from it;
    // being destroyed last, it also outlives them.
    ScratchDir scratch{"zorna-sftp"};
    const std::string calls = scratch.file("calls");
    const std::string stdinFile = scratch.file("chpasswd-stdin");
    const std::string shadowFile = scratch.file("shadow");
    FakeBin bin;
    EnvOverride live{"PANEL_DRYRUN", nullptr};
    EnvOverride www{"PANEL_WWW", scratch.file("www").c_str()};
    EnvOverride sshdDir{"PANEL_SSHD_DIR", scratch.file("sshd_config.d").c_str()};
    EnvOverride keysDir{"PANEL_SSH_KEYS_DIR", scratch.file("keys").c_str()};
    SystemPathsOverride systemPaths{[this] {
        SystemPaths p;
        p.nginxEtc = scratch.file("nginx");
        return p;
    }()};
    // Looked up anew on each account query, so a test can move the user to another tree by
    // assigning to it.
    std::string home = scratch.file("www/example.com");
    AccountLookupOverride accounts{
        {[this](const std::string& user) -> Result<std::optional<SiteAccount>> {
             // Any other user counts as not existing, which is an answer and not an error.
             if (user != "w_example_com")
                 return std::nullopt;
             return testing::scratchAccount(home);
         },
         [](const std::string&) -> Result<std::optional<gid_t>> { return 990; }}};
    // Runs for its side effect when the fixture is constructed, replacing the program-wide lookups
    // with ones that read the scratch files. TearDown puts the empty ones back.
    const bool accountsSet = [this] {
        setSftpAccountsForTest(
            {[this](const std::string& group) -> Result<std::vector<std::string>> {
                 // The group is checked in the lookup itself, so asking for a different one fails
                 // whichever test is running.
                 EXPECT_EQ(group, "zorna-sftp");
                 return lines(scratch.file("members"));
             },
             [this](const std::string& user) -> Result<std::optional<std::string>> {
                 EXPECT_EQ(user, "w_example_com");
                 return readFile(shadowFile).value_or("");
             }});
        return true;
    }();
};

// sshd refuses to run, even just to check or print its settings, without its privilege separation
// directory. This call therefore precedes sshd -t and sshd -T in the expected lists.
const std::string privsep = "mkdir -p -m 0755 /run/sshd";
// With -C sshd evaluates its Match blocks for the given connection, so the settings printed are
// those that apply to this user and not only the global ones.
const std::string sshdT = "sshd -T -C user=w_example_com,host=localhost,addr=127.0.0.1";

TEST_F(SftpActions, EnablingJoinsTheGroupAndTurnsUseraddsLockIntoAPasswordLock) {
    // The upper case and the trailing blank are part of the test: the name has to be normalised
    // before the user and the paths are derived from it.
    auto on = sftpSet({"Example.COM ", true});
    ASSERT_TRUE(on) << on.error().message();
    EXPECT_TRUE(on->enabled);
    EXPECT_EQ(on->user, "w_example_com");
    // Both values rule out a password. But an sshd that runs without PAM takes a field starting
    // with "!" for a locked account and turns its keys away as well, which "*" avoids.
    EXPECT_EQ(readFile(shadowFile).value_or(""), "*");
    EXPECT_EQ(readFile(stdinFile).value_or(""), "w_example_com:*\n");
    EXPECT_EQ(readFile(scratch.file("sshd_config.d/zorna.conf")).value_or(""), renderSshAccess());
    // The order matters: the drop-in is checked with sshd -t before the service is reloaded, and
    // only after that does the user join the group. The last two calls read the state for the
    // answer.
    EXPECT_EQ(takeCalls(),
              (std::vector<std::string>{privsep, "sshd -t", "systemctl try-reload-or-restart ssh",
                                        "gpasswd -a w_example_com zorna-sftp", "chpasswd -e",
                                        privsep, sshdT}));

    // Again: nothing to change. A set password stays.
    ASSERT_TRUE(writeFileAtomic(shadowFile, "$6$salt$hash"));
    // The user is a member, the drop-in is in place and the field holds a hash, so no step is
    // repeated; above all chpasswd must not run, as it would wipe the password.
    auto again = sftpSet({"example.com", true});
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_TRUE(again->password);
    EXPECT_EQ(takeCalls(), (std::vector<std::string>{privsep, sshdT}));

    // Disabling takes the user out of the group and nothing more. The password stays, so enabling
    // again restores the access as it was.
    auto off = sftpSet({"example.com", false});
    ASSERT_TRUE(off) << off.error().message();
    EXPECT_FALSE(off->enabled);
    EXPECT_TRUE(off->password);
    EXPECT_EQ(takeCalls(),
              (std::vector<std::string>{"gpasswd -d w_example_com zorna-sftp", privsep, sshdT}));
    auto offAgain = sftpSet({"example.com", false});
    ASSERT_TRUE(offAgain);
    // A user who is no longer a member is not removed a second time; only the reading of the state
    // remains.
    EXPECT_EQ(takeCalls(), (std::vector<std::string>{privsep, sshdT}));
}

TEST_F(SftpActions, StateReadsGroupKeysShadowAndSshd) {
    ASSERT_TRUE(
        writeFileAtomic(scratch.file("sshd-T"), "port 2222\nport 22\npasswordauthentication no\n"));
    // The user stands second, behind another member, so the whole list has to be searched.
    ASSERT_TRUE(writeFileAtomic(scratch.file("members"), "w_other\nw_example_com\n"));
    ASSERT_TRUE(writeFileAtomic(shadowFile, "$6$salt$hash"));
    ASSERT_TRUE(makeDirs(scratch.file("keys"), 0755));
    // A line the parser refuses (written by hand) is not listed.
    ASSERT_TRUE(writeFileAtomic(keyFile(), "# comment\n" + ed25519Line(1, "one") +
                                               "\ncommand=\"id\" " + ed25519Line(2) + "\n\n" +
                                               ed25519Line(3) + "\n"));
    auto state = sftpGet({"example.com"});
    ASSERT_TRUE(state) << state.error().message();
    EXPECT_TRUE(state->enabled);
    EXPECT_EQ(state->port, 2222);
    EXPECT_FALSE(state->passwordLogin);
    EXPECT_TRUE(state->password);
    // Of the five lines with content or without, the comment, the key with an option and the blank
    // one drop out; keys 1 and 3 remain, in the order of the file.
    ASSERT_EQ(state->keys.size(), 2u);
    EXPECT_EQ(state->keys[0].comment, "one");
    EXPECT_EQ(state->keys[1].id, parsePublicKey(ed25519Line(3))->info.id);
    // Reading the state runs no program that would change anything.
    EXPECT_EQ(takeCalls(), (std::vector<std::string>{privsep, sshdT}));

    // If sshd cannot be asked, the state is an error carrying the program's output, and not an
    // answer with default settings.
    failWith("sshd");
    auto broken = sftpGet({"example.com"});
    ASSERT_FALSE(broken);
    EXPECT_NE(broken.error().message().find("sshd: kaputt"), std::string::npos)
        << broken.error().message();
}

TEST_F(SftpActions, KeysAreAddedOnceUpToTheLimitAndRemovedByTheirId) {
    std::vector<proto::SftpKey> added;
    // The seeds start at 0, so 98 and 99, used below as new keys, are free only as long as the
    // limit is at most 98.
    for (int i = 0; i < static_cast<int>(proto::maxSftpKeys); ++i) {
        auto key = sftpKeyAdd({"example.com", ed25519Line(i, "key" + std::to_string(i)) + "\n"});
        ASSERT_TRUE(key) << i << ": " << key.error().message();
        added.push_back(*key);
    }
    struct stat st {};
    ASSERT_EQ(::stat(keyFile().c_str(), &st), 0);
    // sshd's StrictModes rejects key files and directories that group or others may write to, so
    // the exact modes of both matter.
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(st.st_uid, ::geteuid());
    ASSERT_EQ(::stat(scratch.file("keys").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    std::vector<std::string> file = lines(keyFile());
    // The header line and one line for each key.
    ASSERT_EQ(file.size(), proto::maxSftpKeys + 1);
    EXPECT_EQ(file[0], "# verwaltet von zorna – Änderungen werden überschrieben");
    EXPECT_EQ(file[1], ed25519Line(0, "key0"));

    // The key data decides, not the comment. The list is full at this point, so the duplicate is
    // also shown to be reported before the limit.
    auto duplicate = sftpKeyAdd({"example.com", ed25519Line(3, "another comment")});
    ASSERT_FALSE(duplicate);
    EXPECT_EQ(duplicate.error().kind(), ErrorKind::exists);
    EXPECT_EQ(duplicate.error().message(), proto::errSftpKeyExists);
    // A key that is really new, so here the limit is what refuses it.
    auto tooMany = sftpKeyAdd({"example.com", ed25519Line(99)});
    ASSERT_FALSE(tooMany);
    EXPECT_EQ(tooMany.error().kind(), ErrorKind::refused);
    EXPECT_EQ(tooMany.error().message(), proto::errSftpTooManyKeys);
    auto refused = sftpKeyAdd({"example.com", "from=\"*\" " + ed25519Line(98)});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), ErrorKind::refused);
    // None of the three refused additions may have touched the file.
    EXPECT_EQ(lines(keyFile()).size(), proto::maxSftpKeys + 1);

    // An id is exactly 16 lower-case hex digits. These are upper case, 15 and 17 digits long, a
    // path, and 16 characters with a "g" at the end; all are refused for their form before the
    // keys are searched.
    for (const char* id : {"0123456789ABCDEF", "0123456789abcde", "0123456789abcdef0",
                           "../../etc/passw", "0123456789abcdeg"}) {
        auto bad = sftpKeyDelete({"example.com", id});
        ASSERT_FALSE(bad) << id;
        EXPECT_EQ(bad.error().kind(), ErrorKind::refused) << id;
    }
    // The form is right but no key has this id, so the kind is notFound and not refused.
    auto unknown = sftpKeyDelete({"example.com", "0123456789abcdef"});
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().kind(), ErrorKind::notFound);
    EXPECT_EQ(unknown.error().message(), proto::errSftpKeyNotFound);

    // The answer describes the key that was removed, so the caller can still name it afterwards.
    auto removed = sftpKeyDelete({"example.com", added[5].id});
    ASSERT_TRUE(removed) << removed.error().message();
    EXPECT_EQ(removed->fingerprint, added[5].fingerprint);
    EXPECT_EQ(removed->comment, "key5");
    auto state = sftpGet({"example.com"});
    ASSERT_TRUE(state);
    EXPECT_EQ(state->keys.size(), proto::maxSftpKeys - 1);
    EXPECT_TRUE(std::ranges::none_of(state->keys,
                                     [&](const proto::SftpKey& k) { return k.id == added[5].id; }));
    // Room again for one.
    EXPECT_TRUE(sftpKeyAdd({"example.com", ed25519Line(99)}));

    // The loop runs over a list fetched beforehand, so the deletions do not disturb it. The last
    // one leaves no key and has to remove the file as well.
    auto left = sftpGet({"example.com"});
    ASSERT_TRUE(left);
    for (const proto::SftpKey& k : left->keys)
        ASSERT_TRUE(sftpKeyDelete({"example.com", k.id}));
    EXPECT_FALSE(pathExists(keyFile())); // no key, no file
}

TEST_F(SftpActions, ThePasswordReachesChpasswdOnItsStandardInputOnly) {
    auto set = sftpPasswordSet({"example.com"});
    ASSERT_TRUE(set) << set.error().message();
    // The password is returned to the caller in plain text here; chpasswd gets only its hash, as
    // the checks below show.
    EXPECT_TRUE(std::regex_match(set->password, std::regex("[A-Za-z0-9]{24}"))) << set->password;
    // The recorded arguments hold nothing but -e, which tells chpasswd that its input is already
    // hashed.
    EXPECT_EQ(takeCalls(), std::vector<std::string>{"chpasswd -e"});
    const std::string input = readFile(stdinFile).value_or("");
    // The prefix $6$ stands for SHA-512 crypt.
    ASSERT_TRUE(input.starts_with("w_example_com:$6$") && input.ends_with("\n")) << input;
    EXPECT_EQ(input.find(set->password), std::string::npos);
    // "w_example_com:" has 14 characters and the newline is one more, so size - 15 leaves exactly
    // the hash.
    const std::string hash = input.substr(14, input.size() - 15);
    crypt_data data{};
    // The stored hash serves as the setting, since it carries method and salt. Hashing the
    // returned password with it must give the same string, which proves that the two belong
    // together.
    const char* again = crypt_rn(set->password.c_str(), hash.c_str(), &data, sizeof data);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(std::string(again), hash);
    EXPECT_TRUE(sftpGet({"example.com"})->password);

    auto other = sftpPasswordSet({"example.com"});
    ASSERT_TRUE(other);
    EXPECT_NE(other->password, set->password);
    EXPECT_NE(readFile(stdinFile).value_or(""), input); // a salt of its own

    // Deleting writes the same "*" that enabling puts in place of the lock, so keys go on working
    // without a password.
    ASSERT_TRUE(sftpPasswordDelete({"example.com"}));
    EXPECT_EQ(readFile(stdinFile).value_or(""), "w_example_com:*\n");
    EXPECT_FALSE(sftpGet({"example.com"})->password);

    // The failure names the user and comes back as an error, so no password is handed out that was
    // never set.
    failWith("chpasswd");
    auto failed = sftpPasswordSet({"example.com"});
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().message().find("Passwort von w_example_com nicht geändert"),
              std::string::npos)
        << failed.error().message();
}

TEST_F(SftpActions, EveryActionChecksDomainServerAndAccountFirst) {
    struct Case {
        const char* name;
        // Breaks one precondition after SetUp has put everything in order.
        std::function<void()> arrange;
        std::string domain;
        ErrorKind kind;
        // A part of the message, as in the refusals of the key parser.
        const char* error;
    } cases[] = {
        {"an invalid name", [] {}, "a/../b.de", ErrorKind::refused, "ungültiger Domainname"},
        {"an unknown domain", [] {}, "other.example.com", ErrorKind::notFound,
         "Domain nicht gefunden"},
        {"no sshd program", [this] { std::filesystem::remove(bin.dir() + "/sshd"); }, "example.com",
         ErrorKind::unavailable, "OpenSSH-Server ist nicht installiert"},
        {"no drop-in directory", [this] { std::filesystem::remove(scratch.file("sshd_config.d")); },
         "example.com", ErrorKind::unavailable, "OpenSSH-Server ist nicht installiert"},
        {"the user of another tree", [this] { home = scratch.file("www/other"); }, "example.com",
         ErrorKind::unspecified, "gehört bereits zu"},
    };
    for (const Case& c : cases) {
        // Each case starts from a complete site again, since the one before may have removed the
        // program or the directory.
        SetUp();
        c.arrange();
        const json domain = c.domain;
        // The params are valid apart from the domain, with a good key and a well-formed id, so a
        // refusal can only come from the precondition of the case. Going through runAction covers
        // the decoding and the table's rows too.
        const std::pair<const char*, json> requests[] = {
            {"sftp.get", {{"domain", domain}}},
            {"sftp.set", {{"domain", domain}, {"enabled", true}}},
            {"sftp.key.add", {{"domain", domain}, {"key", ed25519Line(1)}}},
            {"sftp.key.delete", {{"domain", domain}, {"id", "0123456789abcdef"}}},
            {"sftp.password", {{"domain", domain}}},
            {"sftp.password.delete", {{"domain", domain}}},
        };
        std::vector<std::pair<const char*, Result<ojson>>> results;
        for (const auto& [action, params] : requests)
            results.emplace_back(action, runAction(action, params));
        for (const auto& [action, r] : results) {
            ASSERT_FALSE(r) << c.name << ": " << action;
            EXPECT_EQ(r.error().kind(), c.kind) << c.name << ": " << action;
            EXPECT_NE(r.error().message().find(c.error), std::string::npos)
                << c.name << ": " << action << ": " << r.error().message();
        }
        // No program was called, the shadow field still has its first value and there is no key
        // file: the checks came before any change.
        EXPECT_EQ(takeCalls(), std::vector<std::string>{}) << c.name;
        EXPECT_EQ(readFile(shadowFile).value_or(""), "!") << c.name;
        EXPECT_FALSE(pathExists(keyFile())) << c.name;
        // SetUp does not reset the home directory, so it is put back here for the cases that
        // follow.
        home = scratch.file("www/example.com");
    }
}

TEST_F(SftpActions, ADomainsDeletionTakesItsAccessAwayFirstAndStopsWhereThatFails) {
    ASSERT_TRUE(sftpSet({"example.com", true}));
    ASSERT_TRUE(sftpKeyAdd({"example.com", ed25519Line(1)}));
    // Drops the calls made while preparing, so that the check below sees only those of the
    // deletion.
    takeCalls();

    // Leaving the group is the first step of the deletion. When it fails, the vhost and the key
    // file must both still be there, so that the deletion can be tried again.
    failWith("gpasswd");
    auto stopped = domainDelete({"example.com", "8.2"});
    ASSERT_FALSE(stopped);
    EXPECT_NE(stopped.error().message().find("SFTP-Zugang von w_example_com nicht entfernt"),
              std::string::npos)
        << stopped.error().message();
    EXPECT_TRUE(domainExists("example.com"));
    EXPECT_TRUE(pathExists(keyFile()));
    // Nothing was called after the failing program.
    EXPECT_EQ(takeCalls(), std::vector<std::string>{"gpasswd -d w_example_com zorna-sftp"});

    std::filesystem::remove(scratch.file("fail-gpasswd"));
    ASSERT_TRUE(removeSiteSftp("w_example_com"));
    EXPECT_EQ(lines(scratch.file("members")), std::vector<std::string>{});
    EXPECT_FALSE(pathExists(keyFile()));
    // Nothing left to remove is no failure, also without the OpenSSH server.
    std::filesystem::remove(bin.dir() + "/sshd");
    // The user is in no group and has no key file by now, so there is nothing left for which the
    // server would be needed.
    EXPECT_TRUE(removeSiteSftp("w_example_com"));
}

TEST(SftpTestMode, SampleAnswersAndRefusalsWithoutTheSystem) {
    EnvOverride dry{"PANEL_DRYRUN", "1"};
    auto state = sftpGet({"example.com"});
    ASSERT_TRUE(state) << state.error().message();
    EXPECT_EQ(state->user, "w_example_com");
    EXPECT_EQ(state->port, 22);
    ASSERT_EQ(state->keys.size(), 1u);
    // The sample state holds the first key of the table above. The calls below rely on it: adding
    // that key is a duplicate, and deleting it by its id succeeds.
    EXPECT_EQ(state->keys[0].fingerprint, validKeys[0].fingerprint);
    EXPECT_FALSE(state->password);
    EXPECT_TRUE(state->passwordLogin);
    // The answer follows the value asked for.
    EXPECT_FALSE(sftpSet({"example.com", false})->enabled);
    EXPECT_TRUE(sftpSet({"example.com", true})->enabled);

    auto added = sftpKeyAdd(
        {"example.com", std::string("ecdsa-sha2-nistp256 ") + validKeys[1].base64 + " me"});
    ASSERT_TRUE(added);
    // The key is really parsed in test mode as well: its fingerprint is computed, and an RSA key
    // that is too short is refused.
    EXPECT_EQ(added->fingerprint, validKeys[1].fingerprint);
    EXPECT_EQ(sftpKeyAdd({"example.com", "ssh-rsa " + rsa1024Blob}).error().kind(),
              ErrorKind::refused);
    EXPECT_EQ(sftpKeyAdd({"example.com", std::string("ssh-ed25519 ") + validKeys[0].base64})
                  .error()
                  .kind(),
              ErrorKind::exists);
    EXPECT_EQ(sftpKeyDelete({"example.com", state->keys[0].id})->id, state->keys[0].id);
    EXPECT_EQ(sftpKeyDelete({"example.com", "0123456789abcdef"}).error().kind(),
              ErrorKind::notFound);
    // Passwords are generated anew on each call and are not a fixed sample.
    auto a = sftpPasswordSet({"example.com"});
    auto b = sftpPasswordSet({"example.com"});
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->password.size(), 24u);
    EXPECT_NE(a->password, b->password);
    EXPECT_TRUE(sftpPasswordDelete({"example.com"}));
    // The domain name is checked in test mode too, before any sample is returned.
    EXPECT_EQ(sftpGet({"-bad-"}).error().kind(), ErrorKind::refused);
}

} // namespace
} // namespace zorna::agent

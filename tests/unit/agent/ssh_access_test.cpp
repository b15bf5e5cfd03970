// The sites' SSH drop-in: its text, and writing it against stand-ins for groupadd, sshd and
// systemctl first in PATH, which record their calls and fail on request.
#include <cstdlib>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <gtest/gtest.h>

#include "agent/site_layout.hpp"
#include "agent/ssh_access.hpp"
#include "core/file.hpp"
#include "job_fixtures.hpp"

namespace zorna::agent {
namespace {

// No test of this program may write the machine's own drop-in: every agent action that changes
// a domain writes it, so the whole program points PANEL_SSHD_DIR at a directory that does not
// exist unless a test sets it itself.
const bool sshdDirForTests = [] {
    ::setenv("PANEL_SSHD_DIR", "/nonexistent/zorna-unit-tests/sshd_config.d", 0);
    // The last argument 0 of setenv keeps a value the environment already holds. The returned true
    // merely gives the constant something to store, and a test that reads the constant also makes
    // sure this initialiser has run.
    return true;
}();

using testing::AccountLookupOverride;
using testing::EnvOverride;
using testing::FakeBin;
using testing::ScratchDir;

// Compared byte for byte with what renderSshAccess builds. It is also copied into the table below
// as the content before or after a call, so it has to be defined above the table. sshd itself
// expands %h to the user's home and %u to the user's name.
const std::string wantText = "# verwaltet von zorna – Änderungen werden überschrieben\n"
                             "Match User w_*\n"
                             "    AllowGroups zorna-sftp\n"
                             "    ChrootDirectory %h\n"
                             "    ForceCommand internal-sftp -u 0027 -P setstat,fsetstat,lsetstat\n"
                             "    AuthorizedKeysFile /etc/ssh/zorna-keys/%u\n"
                             "    DisableForwarding yes\n"
                             "    PermitTTY no\n";

TEST(SshAccessText, KeepsEverySiteUserOut) {
    ASSERT_TRUE(sshdDirForTests);
    // With no directory given, the text must name the built-in /etc/ssh/zorna-keys, whatever the
    // environment of the test run holds.
    EnvOverride keys{"PANEL_SSH_KEYS_DIR", nullptr};
    EXPECT_EQ(renderSshAccess(), wantText);
    {
        // sshd reads the keys from where the agent writes them.
        EnvOverride elsewhere{"PANEL_SSH_KEYS_DIR", "/srv/keys"};
        // The line feeds at both ends make this match a whole line, so a path that merely contains
        // /srv/keys would not pass.
        EXPECT_NE(renderSshAccess().find("\n    AuthorizedKeysFile /srv/keys/%u\n"),
                  std::string::npos);
    }
    EXPECT_EQ(sftpGroup(), "zorna-sftp");
    // The Match pattern must cover every name the domains get, the shortened ones included.
    for (const std::string& domain :
         {std::string("example.com"), std::string("a-b.example.org"), std::string(60, 'a') + ".de"})
        EXPECT_TRUE(sysUserOf(domain).starts_with("w_")) << domain;
}

// One row: the state of the machine before writeSshAccess, the one command that fails, and what
// must be left afterwards.
struct Case {
    const char* name;
    bool dirExists;
    // What the replaced group lookup answers; when false, a groupadd call is expected before
    // anything else.
    bool groupExists;
    std::optional<std::string> before; // the drop-in before the call
    std::string failing;               // the stand-in that fails, if any
    // Full command lines in the order they must run; one call more, fewer or out of turn fails the
    // row.
    std::vector<std::string> calls;
    std::optional<std::string> after; // the drop-in after the call
    std::string error;                // part of the error's text; empty: success
};

// googletest finds this overload by argument-dependent lookup when it prints a parameter; without
// it a failing row would appear as a dump of the struct's bytes.
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

const std::string groupadd = "groupadd --system zorna-sftp";
// sshd refuses even a configuration test when its privilege separation directory is missing, so
// this call has to come before the check.
const std::string privsep = "mkdir -p -m 0755 /run/sshd";
const std::string check = "sshd -t";
// The try- form leaves a stopped SSH service stopped instead of starting it.
const std::string reload = "systemctl try-reload-or-restart ssh";
// Differs from wantText, so the call has something to replace and, after a refusal, something to
// restore.
const std::string older = "Match User w_*\n    PermitTTY no\n";

// The rows follow the order of the steps: group, file, privilege separation directory, check,
// reload. A failing step ends the list of calls there: with sshd failing, the calls are mkdir and
// sshd -t, and systemctl is not reached.
const Case cases[] = {
    {"no sshd drop-in directory: nothing happens",
     false,
     false,
     std::nullopt,
     "",
     {},
     std::nullopt,
     ""},
    {"first write creates the group, checks and reloads",
     true,
     false,
     std::nullopt,
     "",
     {groupadd, privsep, check, reload},
     wantText,
     ""},
    {"an existing group is kept",
     true,
     true,
     std::nullopt,
     "",
     {privsep, check, reload},
     wantText,
     ""},
    {"an older drop-in is replaced", true, true, older, "", {privsep, check, reload}, wantText, ""},
    {"the same drop-in again: no check, no reload", true, true, wantText, "", {}, wantText, ""},
    {"a group that cannot be made stops before the file",
     true,
     false,
     std::nullopt,
     "groupadd",
     {groupadd},
     std::nullopt,
     "Gruppe zorna-sftp nicht angelegt: groupadd: kaputt"},
    {"refused by sshd: the previous drop-in comes back",
     true,
     true,
     older,
     "sshd",
     {privsep, check},
     older,
     "SSH-Konfiguration ungültig, "},
    {"refused by sshd without a previous drop-in: removed",
     true,
     true,
     std::nullopt,
     "sshd",
     {privsep, check},
     std::nullopt,
     "sshd: kaputt"},
    {"a failed reload keeps the checked drop-in",
     true,
     true,
     std::nullopt,
     "systemctl",
     {privsep, check, reload},
     wantText,
     "SSH-Dienst nicht neu geladen: systemctl: kaputt"},
};

class SshAccessWrite : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override {
        for (const char* name : {"groupadd", "mkdir", "sshd", "systemctl"})
            bin.add(name, "echo \"$(/usr/bin/basename \"$0\") $*\" >> " + calls + "\n[ -f " +
                              scratch.file("fail-") +
                              "$(/usr/bin/basename \"$0\") ] && { echo kaputt; exit 1; }\nexit 0");
    }
    std::vector<std::string> recorded() {
        std::vector<std::string> out;
        std::string_view rest;
        auto text = readFile(calls);
        if (text)
            rest = *text;
        while (!rest.empty()) {
            const size_t lf = rest.find('\n');
            out.emplace_back(rest.substr(0, lf));
            // A last line without a line feed takes the whole rest; otherwise the loop would not
            // end.
            rest.remove_prefix(lf == std::string_view::npos ? rest.size() : lf + 1);
        }
        return out;
    }

    // The order of the members matters: calls and dir are built from scratch, and env takes its
    // value from dir.
    ScratchDir scratch{"zorna-ssh-access"};
    const std::string calls = scratch.file("calls");
    const std::string dir = scratch.file("sshd_config.d");
    FakeBin bin;
    EnvOverride env{"PANEL_SSHD_DIR", dir.c_str()};
    EnvOverride keys{"PANEL_SSH_KEYS_DIR", nullptr};
    EnvOverride live{"PANEL_DRYRUN", nullptr};
};

TEST_P(SshAccessWrite, Cases) {
    const Case& c = GetParam();
    if (c.dirExists) {
        ASSERT_TRUE(makeDirs(dir, 0755));
    }
    const std::string path = dir + "/zorna.conf";
    EXPECT_EQ(sshAccessPath(), path);
    if (c.before) {
        // Mode 0600 differs from the 0644 expected of a fresh drop-in, so the mode check further
        // down cannot pass on the file planted here.
        ASSERT_TRUE(writeFileAtomic(path, *c.before, {.mode = 0600}));
    }
    if (!c.failing.empty()) {
        ASSERT_TRUE(writeFileAtomic(scratch.file("fail-" + c.failing), ""));
    }
    const bool groupExists = c.groupExists;
    // The id 990 is arbitrary; what counts is whether there is one, as an empty optional stands
    // for a group that does not exist.
    AccountLookupOverride accounts({nullptr, [&](const std::string& group) {
                                        EXPECT_EQ(group, "zorna-sftp");
                                        return Result<std::optional<gid_t>>(
                                            groupExists ? std::optional<gid_t>(990) : std::nullopt);
                                    }});

    const Result<> result = writeSshAccess();

    if (c.error.empty()) {
        EXPECT_TRUE(result) << result.error().message();
    } else {
        ASSERT_FALSE(result);
        EXPECT_NE(result.error().message().find(c.error), std::string::npos)
            << result.error().message();
    }
    EXPECT_EQ(recorded(), c.calls);
    // Tells an absent file from one that could not be read; the rows without an expected drop-in
    // require the former.
    bool missing = false;
    auto content = readFile(path, &missing);
    if (c.after) {
        EXPECT_EQ(content.value_or("<missing>"), *c.after);
        struct stat st {};
        // A drop-in the call wrote is world-readable, as sshd's own files are.
        if (c.after == wantText && c.before != wantText && ::stat(path.c_str(), &st) == 0) {
            EXPECT_EQ(st.st_mode & 07777, 0644u);
        }
    } else {
        EXPECT_TRUE(missing) << content.value_or("");
    }
    // No temporary file is left where sshd reads its drop-ins.
    if (c.dirExists) {
        std::vector<std::string> left;
        for (const auto& entry : std::filesystem::directory_iterator(dir))
            left.push_back(entry.path().filename().string());
        EXPECT_EQ(left,
                  c.after ? std::vector<std::string>{"zorna.conf"} : std::vector<std::string>{});
    }
}

INSTANTIATE_TEST_SUITE_P(All, SshAccessWrite, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             // googletest accepts just letters, digits and underscores in these
                             // names. "sshd: kaputt" would become "sshd__kaputt", one underscore
                             // per replaced character.
                             std::string name;
                             for (char ch : std::string_view(info.param.name))
                                 name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                             return name;
                         });

} // namespace
} // namespace zorna::agent

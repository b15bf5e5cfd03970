// The installer's pieces, and install itself as root in a temporary tree with stand-ins for
// systemctl and chown first in PATH.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <sys/file.h>
#include <sys/stat.h>

#include "../scoped_env.hpp"
#include "package_fixture.hpp"
#include "tls_responder.hpp"
#include "update/install.hpp"
#include "update/package.hpp"

namespace zorna::update {
namespace {

using test::PackageSpec;
using test::TempDir;
using test_support::ScopedEnv;
using Clock = std::chrono::steady_clock;

// Tests the steps of an update one by one and then install as a whole. The helpers for paths,
// copying and the health check run against scratch files and local listeners. The InstallTree
// tests point every directory, the PATH and the panel's address at a temporary tree through
// environment variables, build a package there, and then look at the program, the store, the
// backup and the recorded calls. Those need root and are skipped otherwise. A package that is
// refused must leave the tree as it was, and a failure after the program has been replaced must
// bring the old state back.
mode_t modeOf(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// An unreadable file gives a marker text instead of an error, so a comparison fails and shows what
// was there.
std::string contentOf(const std::string& path) {
    auto r = readFile(path);
    return r ? *r : "<missing>";
}

TEST(StagedPath, StaysStrictlyInsideTheStagingDirectory) {
    // The directory is never created here, so the paths have to be resolved without it being on
    // disk.
    const std::string staging = "/tmp/zorna-update-abc";
    struct Case {
        std::string path, expected; // expected empty: refused
    };
    // The path is resolved before it is judged: "a/../b" goes down and up again and stays inside,
    // while "a/../../evil" goes up once more than it went down. "", "." and "x/.." end at the
    // staging directory itself, which is refused too, since an entry has to be a file below it.
    const std::vector<Case> cases = {
        {"bin/zorna-amd64", staging + "/bin/zorna-amd64"},
        {"bin/../bin/zorna-amd64", staging + "/bin/zorna-amd64"},
        {"hooks/./post-update.sh", staging + "/hooks/post-update.sh"},
        {"a/../b", staging + "/b"},
        {"/etc/passwd", staging + "/etc/passwd"}, // joined, not taken as absolute
        {"../evil", ""},
        {"a/../../evil", ""},
        {"../zorna-update-abcd/x", ""}, // a sibling sharing the prefix
        {"", ""},
        {".", ""},
        {"x/..", ""},
    };
    for (const Case& c : cases) {
        auto r = stagedPath(staging, c.path);
        if (c.expected.empty()) {
            ASSERT_FALSE(r) << c.path;
            EXPECT_EQ(r.error().message(), errBadPath);
        } else {
            ASSERT_TRUE(r) << c.path;
            EXPECT_EQ(*r, c.expected);
        }
    }
}

TEST(BackupName, LevelAndLocalTime) {
    // Only the shape is checked, because the time moves on: level 3 gives a name such as
    // stand-3-20260102-030405.
    EXPECT_TRUE(std::regex_match(backupName(3), std::regex(R"(stand-3-\d{8}-\d{6})")))
        << backupName(3);
}

TEST(CopyFile, ReplacesTheDestinationThroughNew) {
    TempDir dir;
    ASSERT_TRUE(writeFileAtomic(dir.file("src"), "neu"));
    // The old text is longer than the new one, so writing over it without cutting it off would
    // leave a visible rest.
    ASSERT_TRUE(writeFileAtomic(dir.file("dst"), "alt und länger"));
    ASSERT_TRUE(copyFile(dir.file("src"), dir.file("dst"), 0755));
    EXPECT_EQ(contentOf(dir.file("dst")), "neu");
    EXPECT_FALSE(std::filesystem::exists(dir.file("dst.new")));
    // The mode applies to the file the copy creates.
    EXPECT_EQ(modeOf(dir.file("dst")), 0755u & ~0022u);
    ASSERT_TRUE(copyFile(dir.file("src"), dir.file("fresh"), 0600));
    EXPECT_EQ(modeOf(dir.file("fresh")), 0600u);
}

// One destination goes through all the failing copies in turn, and its text is checked once at the
// end.
TEST(CopyFile, FailuresLeaveTheDestinationAlone) {
    TempDir dir;
    ASSERT_TRUE(writeFileAtomic(dir.file("src"), "neu"));
    ASSERT_TRUE(writeFileAtomic(dir.file("dst"), "alt"));
    // The target of the link placed at "dst.new" below. If the copy opened that link and wrote
    // through it, "neu" would land in this file.
    ASSERT_TRUE(writeFileAtomic(dir.file("victim"), "fremd"));
    std::filesystem::create_symlink(dir.file("src"), dir.file("link-to-src"));

    auto missing = copyFile(dir.file("nope"), dir.file("dst"), 0600);
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().message().find("No such file or directory"), std::string::npos);
    EXPECT_FALSE(copyFile(dir.file("src"), dir.file("no/such/dir"), 0600));
    // Links are not followed: not at the source, and not at a ".new" placed by someone else.
    EXPECT_FALSE(copyFile(dir.file("link-to-src"), dir.file("dst"), 0600));
    std::filesystem::create_symlink(dir.file("victim"), dir.file("dst.new"));
    EXPECT_FALSE(copyFile(dir.file("src"), dir.file("dst"), 0600));
    EXPECT_EQ(contentOf(dir.file("dst")), "alt");
    EXPECT_EQ(contentOf(dir.file("victim")), "fremd");
}

// Only a value without a host gets the loopback address, and an empty one also gets port 8443.
// With a host given the text stays as it is, even for 0.0.0.0.
TEST(HealthAddress, PutsTheLoopbackBeforeABarePort) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "127.0.0.1:8443"},
        {":9443", "127.0.0.1:9443"},
        {"0.0.0.0:8443", "0.0.0.0:8443"},
        {"[::1]:8443", "[::1]:8443"},
    };
    for (const auto& [listen, expected] : cases) {
        ScopedEnv env;
        env.set("PANEL_LISTEN", listen);
        EXPECT_EQ(healthAddress(), expected) << listen;
    }
}

// Small enough for tests: three attempts take at most about 3 * (50 + 400) = 1350 ms.
const HealthOptions quick{.attempts = 3,
                          .pause = std::chrono::milliseconds(50),
                          .timeout = std::chrono::milliseconds(400)};

TEST(Healthy, OnlyStatus200Counts) {
    struct Case {
        std::string response;
        bool expected;
    };
    // The status line alone decides. A redirect does not count as healthy, and neither does an
    // answer that is not HTTP at all.
    const std::vector<Case> cases = {
        {"HTTP/1.0 200 ok\r\nContent-Type: application/json\r\n\r\n{\"status\":\"ok\"}", true},
        {"HTTP/1.0 200 ok\r\n\r\n{\"level\":\"99\"}", true}, // the level it reports is not read
        {"HTTP/1.0 503 unavailable\r\n\r\n", false},
        {"HTTP/1.0 302 found\r\nLocation: /\r\n\r\n", false},
        {"kein HTTP", false},
    };
    for (const Case& c : cases) {
        // The responder lives for one round and picks its own port, so the address has to be set
        // again for each case.
        test::TlsResponder responder(c.response);
        ScopedEnv env;
        env.set("PANEL_LISTEN", ":" + std::to_string(responder.port()));
        EXPECT_EQ(healthy(quick), c.expected) << c.response;
    }
}

TEST(Healthy, GivesUpAfterTheAttemptsWhenNothingAnswers) {
    // A listener that never accepts: connecting works, the TLS handshake never completes.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays 0, so the kernel picks a free one at bind and getsockname reads it back.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // The kernel completes incoming connections up to the backlog without any accept. A client
    // therefore gets through and then waits for a handshake that never comes.
    ASSERT_EQ(::listen(fd, 16), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    const int silentPort = ntohs(addr.sin_port);
    // The other way of not answering: with no listener on the port there is nothing to connect to,
    // so an attempt does not need its timeout.
    const int closedPort = test::freePort();

    for (int port : {silentPort, closedPort}) {
        ScopedEnv env;
        env.set("PANEL_LISTEN", "127.0.0.1:" + std::to_string(port));
        const auto start = Clock::now();
        EXPECT_FALSE(healthy(quick)) << port;
        const auto took = Clock::now() - start;
        // The pause applies to every attempt, the failed connections included, so even the closed
        // port takes at least 3 * 50 = 150 ms.
        EXPECT_GE(took, 3 * quick.pause);
        // Each attempt is cut off at its timeout: without that the silent listener holds the
        // first one forever. The margin is for a busy machine, not a figure.
        EXPECT_LT(took, 3 * (quick.pause + quick.timeout) + std::chrono::seconds(5));
        if (port == silentPort) {
            // The silent listener uses up the full timeout each time, at least 3 * 400 = 1200 ms
            // in all. A shorter run would mean that attempts were skipped or cut off early.
            EXPECT_GE(took, 3 * quick.timeout);
        }
    }
    ::close(fd);
}

// With these values the check can take up to 20 * (1.5 + 3) = 90 seconds before the update is
// given up, which is the time a slow start has.
TEST(HealthOptions, ProductionValues) {
    const HealthOptions production;
    EXPECT_EQ(production.attempts, 20);
    EXPECT_EQ(production.pause, std::chrono::milliseconds(1500));
    EXPECT_EQ(production.timeout, std::chrono::milliseconds(3000));
}

// ---- install in a temporary tree ----

class InstallTree : public testing::Test {
protected:
    // Prepares a tree with an installed program and a store. Skipping here also keeps the test
    // body from running.
    void SetUp() override {
        if (::geteuid() != 0)
            GTEST_SKIP() << "the installer runs only as root";
        for (const char* d : {"opt/bin", "data", "log", "run", "tmp", "fakebin"})
            ASSERT_TRUE(makeDirs(root.file(d), 0755));
        env.set("PANEL_OPT", root.file("opt"));
        env.set("PANEL_DATA", root.file("data"));
        env.set("PANEL_LOG", root.file("log"));
        env.set("PANEL_RUN", root.file("run"));
        env.set("TMPDIR", root.file("tmp"));
        env.set("PATH", root.file("fakebin") + ":" + std::getenv("PATH"));
        env.set("PANEL_LISTEN", ":" + std::to_string(responder.port()));
        // Each call adds one line with its arguments. The file appears with the first call, so its
        // absence proves that the command was never run.
        writeScript("fakebin/systemctl", "echo \"$*\" >> " + root.file("systemctl.calls"));
        writeScript("fakebin/chown", "echo \"$*\" >> " + root.file("chown.calls"));
        ASSERT_TRUE(writeFileAtomic(program(), "old program"));
        ASSERT_TRUE(writeFileAtomic(root.file("data/store.json"), "{\"users\":[]}"));
    }

    void writeScript(const std::string& name, const std::string& body) {
        ASSERT_TRUE(
            writeFileAtomic(root.file(name), "#!/bin/bash\n" + body + "\n", {.mode = 0755}));
    }

    std::string program() const { return root.file("opt/bin/zorna"); }
    bool backupExists() const { return std::filesystem::exists(root.file("opt/backup")); }
    // TMPDIR points at this directory and SetUp leaves it empty, so anything found in it was left
    // by install.
    bool stagingLeft() const { return !std::filesystem::is_empty(root.file("tmp")); }

    InstallOptions options() const {
        // Accepts packages signed with the test key and uses the short health check, so a failing
        // update does not wait for the production times.
        InstallOptions o;
        o.updateKey = test::testKey().publicBase64;
        o.health = quick;
        return o;
    }

    // Members are destroyed in reverse order, so the tree outlives the environment that points
    // into it. The responder already runs when SetUp asks for its port, and it answers 200 unless
    // a test sets another address.
    TempDir root;
    ScopedEnv env;
    test::TlsResponder responder{"HTTP/1.0 200 ok\r\n\r\n{}"};
};

TEST_F(InstallTree, PathsThatLeaveTheStagingDirectoryAreRefusedBeforeAnyBackup) {
    struct Case {
        std::string path;
        bool accepted;
    };
    // The accepted path has to come last: it installs the new program and leaves a backup, and the
    // refused rows expect neither.
    const std::vector<Case> cases = {
        {"../evil", false},
        {"bin/../../evil", false},
        {"hooks/../extra.txt", true}, // the ".." stays inside
    };
    for (const Case& c : cases) {
        PackageSpec spec = PackageSpec::valid();
        spec.payload.push_back({c.path, "payload"});
        // Called after every change to the payload that the manifest is meant to cover, so that
        // the path is the only thing wrong with the package.
        spec.listPayload();
        spec.write(root.file("p.zip"));
        auto r = install(root.file("p.zip"), options());
        if (c.accepted) {
            EXPECT_TRUE(r) << c.path << ": " << r.error().message();
            EXPECT_EQ(contentOf(program()), "#!/bin/sh\necho new program\n");
        } else {
            ASSERT_FALSE(r) << c.path;
            EXPECT_EQ(r.error().message(), errBadPath);
            EXPECT_FALSE(backupExists()) << c.path;
            EXPECT_EQ(contentOf(program()), "old program");
        }
        // Looks for a file that got out of the staging area. One step up from a staging directory
        // would end in "tmp", and the check below notices that as well.
        EXPECT_FALSE(std::filesystem::exists(root.file("evil")));
        EXPECT_FALSE(stagingLeft()) << c.path;
    }
}

TEST_F(InstallTree, APackageWithoutTheProgramChangesNothing) {
    PackageSpec spec = PackageSpec::valid();
    // The package is signed and complete in itself, but has a program only for another processor.
    // That has to be noticed before anything is backed up or restarted.
    spec.payload = {{"bin/zorna-arm64", "other processor"}};
    spec.listPayload();
    spec.write(root.file("p.zip"));
    auto r = install(root.file("p.zip"), options());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Paket enthält kein Programm für amd64");
    EXPECT_FALSE(backupExists());
    EXPECT_EQ(contentOf(program()), "old program");
    // No call was recorded, so the running services were not touched.
    EXPECT_FALSE(std::filesystem::exists(root.file("systemctl.calls")));
    EXPECT_FALSE(stagingLeft());
}

TEST_F(InstallTree, RefusedPackagesChangeNothing) {
    PackageSpec unsignedSpec = PackageSpec::valid();
    unsignedSpec.withSignature = false;
    unsignedSpec.write(root.file("unsigned.zip"));
    PackageSpec old = PackageSpec::valid();
    // A level that is not above the installed one is refused even though the signature is in
    // order.
    old.manifest["level"] = 0;
    old.write(root.file("old.zip"));
    // A missing file and a directory give the same error as a file that is not a package, so the
    // caller needs no case of its own for them.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"unsigned.zip", std::string(errNoSignature)},
        {"old.zip", "Stand 0 (Version 0.2.0) ist bereits installiert"},
        {"missing.zip", std::string(errNotZip)},
        {"", std::string(errNotZip)}, // the tree's root: a directory
    };
    for (const auto& [file, expected] : cases) {
        auto r = install(root.file(file), options());
        ASSERT_FALSE(r) << file;
        EXPECT_EQ(r.error().message(), expected);
        EXPECT_FALSE(backupExists());
        EXPECT_FALSE(stagingLeft());
    }
}

TEST_F(InstallTree, TheCheckedCopyIsWhatGetsInstalledWhenThePackageIsSwapped) {
    PackageSpec genuine = PackageSpec::valid();
    genuine.write(root.file("upload.zip"));
    // Same manifest and signature, other program: what a swap after the check would bring in.
    PackageSpec forged = PackageSpec::valid();
    // listPayload is left out on purpose, so the manifest still describes the genuine program.
    forged.payload[0].data = "#!/bin/sh\necho forged\n";
    forged.write(root.file("forged.zip"));

    InstallOptions o = options();
    // The hook runs between the check and the installation. The rename puts the forged file under
    // the path that was just checked, so an installer that opened the path again would pick it up.
    o.checked = [&] { std::filesystem::rename(root.file("forged.zip"), root.file("upload.zip")); };
    auto r = install(root.file("upload.zip"), o);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(contentOf(program()), "#!/bin/sh\necho new program\n");
    EXPECT_EQ(contentOf(root.file("systemctl.calls")), "restart zorna-agent zorna\n");
}

TEST_F(InstallTree, ASecondInstallationFailsAtOnce) {
    PackageSpec::valid().write(root.file("p.zip"));
    // A flock belongs to the open file, not to the process, so the descriptor held here blocks the
    // one that install opens in the same process.
    UniqueFd held(::open(root.file("run/update.lock").c_str(), O_RDWR | O_CREAT, 0600));
    ASSERT_EQ(::flock(held.get(), LOCK_EX | LOCK_NB), 0);
    auto r = install(root.file("p.zip"), options());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), errBusy);
    EXPECT_EQ(contentOf(program()), "old program");
    // Closing the descriptor releases the lock while the file stays behind. Only the lock counts,
    // so a leftover update.lock does not block the next update.
    held.reset();
    EXPECT_TRUE(install(root.file("p.zip"), options()));
}

TEST_F(InstallTree, FailedRestartRollsBackAndNamesTheOutput) {
    writeScript("fakebin/systemctl", "echo \"$*\" >> " + root.file("systemctl.calls") +
                                         "\necho 'Unit zorna.service not found.' >&2\nexit 5");
    PackageSpec::valid().write(root.file("p.zip"));
    auto r = install(root.file("p.zip"), options());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Update abgebrochen, alte Version wiederhergestellt: exit "
                                   "status 5: Unit zorna.service not found.\n");
    // The cause can still be matched by its own text although the message puts a sentence before
    // it.
    EXPECT_TRUE(r.error().is("exit status 5: Unit zorna.service not found.\n"));
    EXPECT_EQ(contentOf(program()), "old program");
    // Restarted for the update, the panel stopped for the rollback and both restarted after it.
    EXPECT_EQ(contentOf(root.file("systemctl.calls")),
              "restart zorna-agent zorna\nstop zorna\nrestart zorna-agent zorna\n");
    // Restoring writes the store as root, so it has to be handed back to the panel's user. With -h
    // a symbolic link would be changed itself and not its target.
    EXPECT_EQ(contentOf(root.file("chown.calls")),
              "-h zorna:zorna " + root.file("data/store.json") + "\n");
}

TEST_F(InstallTree, RollbackStopsTheNewPanelBeforeRestoringAndStartsTheOldOneAfter) {
    // The stand-in notes the program and the store at each call; the update's restart brings up
    // a "new panel" that writes the store, as a running one would.
    writeScript("fakebin/systemctl",
                "echo \"$* | $(cat " + program() + ") | $(cat " + root.file("data/store.json") +
                    ")\" >> " + root.file("systemctl.calls") + "\n" +
                    "[ \"$1\" = restart ] && [ ! -e " + root.file("restarted") + " ] && touch " +
                    root.file("restarted") + " && echo '{\"by\":\"new\"}' > " +
                    root.file("data/store.json") + "\nexit 0");
    // Answers every check with 503, so the restart succeeds and only the health check sets off the
    // rollback.
    test::TlsResponder unhealthy("HTTP/1.0 503 unavailable\r\n\r\n");
    env.set("PANEL_LISTEN", ":" + std::to_string(unhealthy.port()));
    PackageSpec::valid().write(root.file("p.zip"));
    auto r = install(root.file("p.zip"), options());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "Update abgebrochen, alte Version wiederhergestellt: " + std::string(errNoAnswer));
    // Written without the final newline because the shell's $(cat ...) strips it.
    const std::string newProgram = "#!/bin/sh\necho new program";
    // The first line is noted before the new panel writes, so it still shows the old store. The
    // second shows the new program at the stop, so nothing has been restored yet. By the third
    // both files are back. Restoring before the stop would let the running panel overwrite the
    // store again.
    EXPECT_EQ(contentOf(root.file("systemctl.calls")),
              "restart zorna-agent zorna | " + newProgram + " | {\"users\":[]}\n" +
                  "stop zorna | " + newProgram + " | {\"by\":\"new\"}\n" +
                  "restart zorna-agent zorna | old program | {\"users\":[]}\n");
    // The marker file lets only the first restart write, so what the new panel stored can
    // disappear only through the restored backup.
    EXPECT_EQ(contentOf(root.file("data/store.json")), "{\"users\":[]}");
}

TEST_F(InstallTree, WithoutAStateFileTheBackupHoldsOnlyTheProgramAndNothingIsChowned) {
    std::filesystem::remove(root.file("data/store.json"));
    PackageSpec spec = PackageSpec::valid();
    // The hook fails after the program has been replaced, which sets off a rollback with no store
    // to restore.
    spec.payload.push_back({"hooks/post-update.sh", "exit 1\n"});
    spec.listPayload();
    spec.write(root.file("p.zip"));
    auto r = install(root.file("p.zip"), options());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "Update abgebrochen, alte Version wiederhergestellt: post-update.sh: exit status 1");
    // Both layers of the cause can be matched, with the name of the hook and without it.
    EXPECT_TRUE(r.error().is("post-update.sh: exit status 1"));
    EXPECT_TRUE(r.error().is("exit status 1"));
    std::vector<std::string> backups;
    // Goes through the files in every backup directory, so a second backup or an empty placeholder
    // for the store would show up as an extra name.
    for (const auto& e : std::filesystem::directory_iterator(root.file("opt/backup")))
        for (const auto& f : std::filesystem::directory_iterator(e.path()))
            backups.push_back(f.path().filename().string());
    EXPECT_EQ(backups, std::vector<std::string>{"zorna"});
    EXPECT_FALSE(std::filesystem::exists(root.file("chown.calls")));
    // The rollback must not create a store where there was none before the update.
    EXPECT_FALSE(std::filesystem::exists(root.file("data/store.json")));
    EXPECT_EQ(contentOf(program()), "old program");
}

} // namespace
} // namespace zorna::update

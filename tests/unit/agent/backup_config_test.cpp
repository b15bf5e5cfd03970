// root's backup configuration: what is read, what is refused, what is written, and the restic
// command line made of it.
#include "agent/backup_config.hpp"

#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/file.hpp"
#include "job_fixtures.hpp"

namespace zorna::agent {
namespace {

namespace fs = std::filesystem;
constexpr uid_t nobody = 65534;

mode_t modeOf(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(BackupLocation, TakesCredentialsOutOfURLsOnly) {
    struct Case {
        std::string_view repository, shown;
    };
    const Case cases[] = {
        {"/var/backups/zorna", "/var/backups/zorna"},
        {"rest:https://anna:geheim@backup.example:8000/", "rest:https://backup.example:8000/"},
        {"rest:http://anna@127.0.0.1:8000/zorna", "rest:http://127.0.0.1:8000/zorna"},
        {"rest:https://backup.example:8000/", "rest:https://backup.example:8000/"},
        // A password holding an @: the host is after the last one before the path.
        {"rest:https://u:p@ss@host/x", "rest:https://host/x"},
        // An @ in the path is no credential.
        {"rest:https://host/user@x", "rest:https://host/user@x"},
        {"rest:https://u:p@host?x=1", "rest:https://host?x=1"},
        {"s3:https://KEY:SECRET@s3.example/bucket", "s3:https://s3.example/bucket"},
        {"s3:s3.amazonaws.com/bucket", "s3:s3.amazonaws.com/bucket"},
        // sftp's user is a login name, not a secret, and restic needs it to say where.
        {"sftp:backup@host.example:/srv/zorna", "sftp:backup@host.example:/srv/zorna"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(backupLocation(c.repository), c.shown) << c.repository;
}

// A configuration directory below /run (only root may write there), for root's rule.
class BackupConfigTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0)
            GTEST_SKIP() << "the ownership rule applies to root";
        scratch.emplace("zorna-backup-config", "/run");
        ASSERT_EQ(::chmod(scratch->path.c_str(), 0755), 0);
        dir = scratch->path + "/backup";
    }
    void writeConfig(const std::string& limits = "") {
        ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
        for (auto [name, text] :
             {std::pair{"repository", std::string("/srv/repo\n")},
              std::pair{"password", std::string("pw\n")}, std::pair{"limits", limits}})
            ASSERT_TRUE(writeFileAtomic(dir + "/" + name, text, {.mode = 0600}));
    }

    std::optional<testing::ScratchDir> scratch;
    std::string dir;
};

TEST_F(BackupConfigTest, NotSetUpWithoutARepositoryFile) {
    auto none = readBackupConfig(dir);
    ASSERT_TRUE(none) << none.error().message();
    EXPECT_FALSE(*none);
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    none = readBackupConfig(dir);
    ASSERT_TRUE(none) << none.error().message();
    EXPECT_FALSE(*none);
}

TEST_F(BackupConfigTest, LimitsWithTheirDefaultsSuffixesAndBadLines) {
    struct Case {
        std::string text;
        proto::BackupKeep floor;
        int64_t larger;
        std::string error; // empty: read
    };
    const proto::BackupKeep def = proto::defaultBackupFloor;
    const Case cases[] = {
        {"", def, defaultExcludeLargerThan, ""},
        {"# only a comment\n\n", def, defaultExcludeLargerThan, ""},
        {"keep-daily=14\n  keep-weekly = 8 \nkeep-monthly=0",
         {14, 8, 0},
         defaultExcludeLargerThan,
         ""},
        {"exclude-larger-than=1048576\n", def, 1048576, ""},
        {"exclude-larger-than=512K\n", def, 512 << 10, ""},
        {"exclude-larger-than=100m\n", def, int64_t(100) << 20, ""},
        {"exclude-larger-than=2G\n", def, int64_t(2) << 30, ""},
        {"exclude-larger-than=1T\n", def, int64_t(1) << 40, ""},
        {"exclude-larger-than=300b\n", def, 300, ""},
        {"keep-daily=7\nkeep-dayly=3\n", def, 0, "limits, Zeile 2: unbekannter Name „keep-dayly“"},
        {"keep-daily\n", def, 0, "limits, Zeile 1: Name=Wert erwartet"},
        {"keep-weekly=-1\n", def, 0, "keep-weekly muss eine Zahl von 0 bis 1000 sein"},
        {"keep-monthly=1001\n", def, 0, "keep-monthly muss eine Zahl von 0 bis 1000 sein"},
        {"keep-daily=7x\n", def, 0, "keep-daily muss eine Zahl"},
        {"keep-daily=\n", def, 0, "keep-daily muss eine Zahl"},
        {"exclude-larger-than=4X\n", def, 0, "exclude-larger-than muss eine Größe sein"},
        {"exclude-larger-than=G\n", def, 0, "exclude-larger-than muss eine Größe sein"},
        {"exclude-larger-than=0\n", def, 0, "exclude-larger-than muss eine Größe sein"},
        {"exclude-larger-than=99999999999T\n", def, 0, "exclude-larger-than muss eine Größe sein"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        fs::remove_all(dir);
        writeConfig(c.text);
        auto read = readBackupConfig(dir);
        if (!c.error.empty()) {
            ASSERT_FALSE(read);
            EXPECT_NE(read.error().message().find(c.error), std::string::npos)
                << read.error().message();
            continue;
        }
        ASSERT_TRUE(read) << read.error().message();
        ASSERT_TRUE(*read);
        EXPECT_EQ((*read)->repository, "/srv/repo");
        EXPECT_EQ((*read)->limits.floor.daily, c.floor.daily);
        EXPECT_EQ((*read)->limits.floor.weekly, c.floor.weekly);
        EXPECT_EQ((*read)->limits.floor.monthly, c.floor.monthly);
        EXPECT_EQ((*read)->limits.excludeLargerThan, c.larger);
    }
}

TEST_F(BackupConfigTest, EnvAndOptionsLines) {
    writeConfig();
    ASSERT_TRUE(writeFileAtomic(dir + "/env",
                                "# keys\nAWS_ACCESS_KEY_ID=AK1\nAWS_SECRET_ACCESS_KEY=\"s e=c\"\n"
                                "\nRESTIC_X='q'\n",
                                {.mode = 0600}));
    ASSERT_TRUE(writeFileAtomic(
        dir + "/options", "sftp.command=ssh -i /k host\n\n# x\ns3.region=eu\n", {.mode = 0600}));
    auto read = readBackupConfig(dir);
    ASSERT_TRUE(read && *read) << (read ? "" : read.error().message());
    using Env = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(
        (*read)->env,
        (Env{{"AWS_ACCESS_KEY_ID", "AK1"}, {"AWS_SECRET_ACCESS_KEY", "s e=c"}, {"RESTIC_X", "q"}}));
    EXPECT_EQ((*read)->options,
              (std::vector<std::string>{"sftp.command=ssh -i /k host", "s3.region=eu"}));

    struct Case {
        std::string file, text, error;
    };
    const Case bad[] = {
        {"env", "AWS_KEY\n", "env, Zeile 1: NAME=Wert erwartet"},
        {"env", "A=1\n1X=2\n", "env, Zeile 2: ungültiger Name „1X“"},
        {"env", "A B=2\n", "ungültiger Name „A B“"},
        {"options", "sftp.command\n", "options, Zeile 1: Option=Wert erwartet"},
        {"options", "=x\n", "Option=Wert erwartet"},
    };
    for (const auto& c : bad) {
        SCOPED_TRACE(c.text);
        fs::remove(dir + "/env");
        fs::remove(dir + "/options");
        ASSERT_TRUE(writeFileAtomic(dir + "/" + c.file, c.text, {.mode = 0600}));
        auto r = readBackupConfig(dir);
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().message().find(c.error), std::string::npos) << r.error().message();
    }
}

TEST_F(BackupConfigTest, RefusesWhatIsNotRootsAlone) {
    struct Case {
        std::string name;
        std::function<void(const std::string&)> spoil;
        std::string reason;
    };
    const Case cases[] = {
        {"directory readable by the group", [](const std::string& d) { ::chmod(d.c_str(), 0750); },
         "backup ist für Gruppe oder andere zugänglich"},
        {"password readable by others",
         [](const std::string& d) { ::chmod((d + "/password").c_str(), 0604); },
         "password ist für Gruppe oder andere zugänglich"},
        {"repository readable by the group",
         [](const std::string& d) { ::chmod((d + "/repository").c_str(), 0640); },
         "repository ist für Gruppe oder andere zugänglich"},
        {"limits writable by others",
         [](const std::string& d) { ::chmod((d + "/limits").c_str(), 0602); },
         "limits ist für Gruppe oder andere beschreibbar"},
        {"env owned by another user",
         [](const std::string& d) {
             (void)writeFileAtomic(d + "/env", "A=1\n", {.mode = 0600});
             (void)::chown((d + "/env").c_str(), nobody, 0);
         },
         "env gehört nicht root"},
        {"directory owned by another user",
         [](const std::string& d) { (void)::chown(d.c_str(), nobody, 0); },
         "backup gehört nicht root"},
        {"password a link",
         [](const std::string& d) {
             fs::rename(d + "/password", d + "/real");
             fs::create_symlink(d + "/real", d + "/password");
         },
         "password ist ein symbolischer Link"},
        {"password missing", [](const std::string& d) { fs::remove(d + "/password"); },
         "password fehlt oder ist leer"},
        {"password empty",
         [](const std::string& d) { (void)writeFileAtomic(d + "/password", "\n", {.mode = 0600}); },
         "password fehlt oder ist leer"},
        {"a parent writable by others",
         [](const std::string& d) { ::chmod(dirName(d).c_str(), 0777); },
         "ist für Gruppe oder andere beschreibbar"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir);
        ::chmod(scratch->path.c_str(), 0755);
        writeConfig();
        ASSERT_TRUE(readBackupConfig(dir));
        c.spoil(dir);
        auto r = readBackupConfig(dir);
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().message().find(c.reason), std::string::npos) << r.error().message();
    }
}

TEST_F(BackupConfigTest, WrittenAsRootsAloneWithTheDefaultsSpelledOut) {
    BackupConfig config{.repository = "sftp:backup@host:/srv/zorna",
                        .env = {{"A", "1"}},
                        .options = {"sftp.command=ssh -i /k host"},
                        .limits = {}};
    ASSERT_TRUE(writeBackupConfig(dir, config, "geheim"));
    EXPECT_EQ(modeOf(dir), 0700);
    for (const char* name : {"repository", "password", "env", "options", "limits"})
        EXPECT_EQ(modeOf(dir + "/" + name), 0600) << name;
    EXPECT_EQ(readFile(dir + "/password").value_or(""), "geheim\n");
    EXPECT_NE(readFile(dir + "/limits")
                  .value_or("")
                  .find("keep-daily=7\nkeep-weekly=4\nkeep-monthly=6\nexclude-larger-than=4G\n"),
              std::string::npos);
    auto read = readBackupConfig(dir);
    ASSERT_TRUE(read && *read) << (read ? "" : read.error().message());
    EXPECT_EQ((*read)->repository, config.repository);
    EXPECT_EQ((*read)->env, config.env);
    EXPECT_EQ((*read)->options, config.options);

    // A second write (connect after init) keeps the pinned host and the key, and makes a
    // directory opened meanwhile private again.
    ASSERT_TRUE(writeFileAtomic(dir + "/known_hosts", "host ssh-ed25519 AAAA\n", {.mode = 0600}));
    ::chmod(dir.c_str(), 0755);
    config.limits.excludeLargerThan = 1500;
    ASSERT_TRUE(writeBackupConfig(dir, config, "anders"));
    EXPECT_EQ(modeOf(dir), 0700);
    EXPECT_EQ(readFile(dir + "/known_hosts").value_or(""), "host ssh-ed25519 AAAA\n");
    EXPECT_EQ(readFile(dir + "/password").value_or(""), "anders\n");
    read = readBackupConfig(dir);
    ASSERT_TRUE(read && *read);
    EXPECT_EQ((*read)->limits.excludeLargerThan, 1500);

    EXPECT_FALSE(writeBackupConfig(dir, config, "two\nlines"));
    config.repository.clear();
    EXPECT_FALSE(writeBackupConfig(dir, config, "pw"));
}

TEST(ResticCall, RepositoryFromItsFileAndOnlyTheNeededEnvironment) {
    testing::EnvOverride env;
    env.set("PATH", "/usr/bin:/bin");
    env.set("HOME", "/root");
    env.set("LANG", "de_DE.UTF-8");
    env.set("ZT_SECRET_OF_CALLER", "x");
    env.set("PANEL_BACKUP_CACHE", "/var/cache/zt-backup");
    BackupConfig config{.repository = "rest:https://u:p@host/",
                        .env = {{"AWS_ACCESS_KEY_ID", "AK"}, {"HOME", "/srv/home"}},
                        .options = {"sftp.command=ssh x", "s3.region=eu"},
                        .limits = {}};
    auto call = resticCall("/etc/zt/backup", config, {"snapshots", "--json"});
    EXPECT_EQ(call.argv,
              (std::vector<std::string>{"restic", "--repository-file", "/etc/zt/backup/repository",
                                        "--password-file", "/etc/zt/backup/password", "-o",
                                        "sftp.command=ssh x", "-o", "s3.region=eu", "--cache-dir",
                                        "/var/cache/zt-backup/restic", "snapshots", "--json"}));
    for (const auto& arg : call.argv)
        EXPECT_EQ(arg.find("u:p"), std::string::npos) << arg;
    EXPECT_EQ(call.env, (std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=/srv/home", "LANG=C",
                                                  "AWS_ACCESS_KEY_ID=AK"}));
}

} // namespace
} // namespace zorna::agent

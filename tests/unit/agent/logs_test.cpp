// "log.tail"'s reader: the lines cut from what was read, and real files read through the forked
// reader: offsets, rotation, the byte and line bounds, and the files it must refuse.
#include "agent/logs.hpp"

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "../scoped_env.hpp"
#include "../temp_dir.hpp"
#include "agent/site_layout.hpp"
#include "agent/site_tree.hpp"
#include "agent/system_paths.hpp"
#include "core/file.hpp"

namespace zorna::agent {
namespace {

using test_support::TempDir;

// Goes behind the kept bytes of a shortened line, so such a line comes out longer than maxLogLine
// by the length of this mark.
const std::string cut = "…";

// Fakes a read of a file with device 8 and inode 42 whose window starts at `from` and reaches the
// file's end. bytesAt(10, "xx\na\nb\n") holds 7 bytes, so the file size becomes 17.
LogBytes bytesAt(uint64_t from, std::string bytes) {
    LogBytes b;
    b.dev = 8;
    b.ino = 42;
    b.from = from;
    // Has to come before the move below, which may leave `bytes` empty.
    b.size = from + bytes.size();
    b.bytes = std::move(bytes);
    return b;
}

// Each case gives a window, the mode and a line limit. The limit keeps the newest lines when
// tailing but the oldest when following, so that a follower loses nothing: from 4 with "a\nb\nc\n"
// and a limit of 2 it gets a and b and offset 8, and c is left for its next call.
TEST(CutLogLines, WholeLinesOnlyTheNewestOrTheOldest) {
    struct Case {
        const char* name;
        LogBytes read;
        bool following;
        int64_t lines;
        std::vector<std::string> expected;
        // Position in the file, not in the window, just past the last complete line consumed.
        // "a\nb\npar" from 0 gives 4, so "par" is read again once its newline has arrived.
        int64_t offset;
    };
    const Case cases[] = {
        {"tail keeps the newest", bytesAt(0, "a\nb\nc\n"), false, 2, {"b", "c"}, 6},
        {"tail leaves an unfinished last line", bytesAt(0, "a\nb\npar"), false, 5, {"a", "b"}, 4},
        {"tail of an unfinished line alone", bytesAt(0, "par"), false, 5, {}, 0},
        // A window that starts after the file's start begins with the rest of a line...
        {"tail drops a window's cut first line",
         bytesAt(10, "xx\na\nb\n"),
         false,
         5,
         {"a", "b"},
         17},
        // ...unless the byte before it, read along, ends one.
        {"tail keeps a first line that starts the window",
         bytesAt(10, "\na\n"),
         false,
         5,
         {"a"},
         13},
        {"following keeps the oldest", bytesAt(4, "a\nb\nc\n"), true, 2, {"a", "b"}, 8},
        {"following leaves an unfinished last line", bytesAt(4, "a\npar"), true, 5, {"a"}, 6},
        {"following, nothing complete yet", bytesAt(4, "par"), true, 5, {}, 4},
        {"empty lines count", bytesAt(0, "\n\nx\n"), true, 5, {"", "", "x"}, 4},
    };
    for (const Case& c : cases) {
        const proto::LogTail t = cutLogLines(c.read, c.following, c.lines);
        EXPECT_EQ(t.lines, c.expected) << c.name;
        EXPECT_EQ(t.offset, c.offset) << c.name;
        // The identity is device and inode joined by a colon, here the two numbers bytesAt sets.
        EXPECT_EQ(t.file, "8:42") << c.name;
    }
}

// The limit counts bytes, but the cut moves back to a character boundary. A line of two-byte
// characters keeps all 16384 bytes; with one "x" in front, byte 16384 would be the first half of a
// character, so 16383 are kept.
TEST(CutLogLines, LongLinesAreCutAt16KiBNotInsideACharacter) {
    const std::string ascii(20000, 'x');
    std::string umlauts;
    for (int i = 0; i < 10000; ++i)
        umlauts += "ä";                    // two bytes each: 16 KiB falls between two of them
    const std::string odd = "x" + umlauts; // here it falls inside one
    const proto::LogTail t =
        cutLogLines(bytesAt(0, ascii + "\n" + umlauts + "\n" + odd + "\nkurz\n"), true, 10);
    ASSERT_EQ(t.lines.size(), 4u);
    EXPECT_EQ(t.lines[0], std::string(maxLogLine, 'x') + cut);
    EXPECT_EQ(t.lines[1], umlauts.substr(0, maxLogLine) + cut);
    EXPECT_EQ(t.lines[2], odd.substr(0, maxLogLine - 1) + cut);
    EXPECT_EQ(t.lines[3], "kurz");
    // The offset advances by the full length of the lines in the file, not by what was shown:
    // 20000 for the first, 2 * 20000 for the umlauts, 1 for the "x", 3 newlines and 5 for
    // "kurz\n", 60009 in all.
    EXPECT_EQ(t.offset, static_cast<int64_t>(ascii.size() + 2 * umlauts.size() + 1 + 3 + 5));
}

// With no newline in a full window, waiting for the line's end would return the same offset on
// every call and the follower would never get on. The window therefore counts as one cut line and
// the offset moves past all of it.
TEST(CutLogLines, AFollowedLineLongerThanTheWindowIsShownCutAndPassed) {
    const proto::LogTail t = cutLogLines(bytesAt(100, std::string(maxLogBytes, 'y')), true, 10);
    EXPECT_EQ(t.lines, std::vector<std::string>{std::string(maxLogLine, 'y') + cut});
    EXPECT_EQ(t.offset, static_cast<int64_t>(100 + maxLogBytes));
}

// An empty identity stands for "no file", so it cannot equal that of a file which appears later.
TEST(CutLogLines, AMissingFileHasNoLinesAndNoIdentity) {
    LogBytes missing;
    missing.missing = true;
    const proto::LogTail t = cutLogLines(missing, false, 500);
    EXPECT_TRUE(t.lines.empty());
    EXPECT_EQ(t.file, "");
    EXPECT_EQ(t.offset, 0);
    EXPECT_FALSE(t.rotated);
}

// Signs, blanks, missing halves and a third part are all refused, and so is a number too large for
// 64 bits: the last entry has 21 digits, while the largest 64-bit value has 20.
TEST(FileIdentity, DigitsColonDigitsOnly) {
    ASSERT_TRUE(parseFileIdentity("2049:131075"));
    EXPECT_EQ(parseFileIdentity("2049:131075")->ino, 131075u);
    for (const char* bad :
         {"", ":", "1:", ":1", "1:2:3", "a:1", "-1:2", "1 :2", "1:2 ", "123456789012345678901:1"})
        EXPECT_FALSE(parseFileIdentity(bad)) << bad;
}

// A site's Root with logs/ below it, reachable by any user so a dropped reader can enter it.
struct SiteFixture {
    // The members depend on their order: `logs` is built from `dir`, and `log` from `logs`.
    TempDir dir{"zorna-logs"};
    std::string logs = dir.file("logs");
    std::string log = logs + "/php-error.log";
    SiteFixture() {
        ::chmod(dir.path.c_str(), 0755);
        std::filesystem::create_directory(logs);
    }
    // Root and path below it are passed separately, so the reader can check logs/ and the file
    // itself one by one.
    LogFile file(std::optional<RunAs> as = std::nullopt) const {
        return LogFile{dir.path, {"logs", "php-error.log"}, as};
    }
    // Creates the file if it is missing, which is how the tests make a new log after a rename. The
    // stream is a temporary, so the text is written out and the file closed before the function
    // returns.
    void append(const std::string& text) const {
        std::ofstream(log, std::ios::app | std::ios::binary) << text;
    }
};

// Reads and cuts in one step, as a caller would. Giving `after` selects following; without it the
// newest lines are returned. A failed read is recorded with ADD_FAILURE, because ASSERT macros
// only work in functions returning void, and the test goes on with an empty answer.
proto::LogTail tail(const LogFile& file, int64_t lines,
                    const std::optional<proto::LogPosition>& after = std::nullopt) {
    auto read = readLogBytes(file, after);
    if (!read) {
        ADD_FAILURE() << read.error().message();
        return {};
    }
    return cutLogLines(*read, after.has_value(), lines);
}

proto::LogPosition positionOf(const proto::LogTail& t) {
    return {t.file, t.offset};
}

// Every step passes on the position from the answer before it, so the order of the steps matters.
TEST(ReadLog, FollowsAFileThroughAppendsAndRotations) {
    SiteFixture site;
    const proto::LogTail missing = tail(site.file(), 500);
    EXPECT_TRUE(missing.lines.empty());
    EXPECT_EQ(missing.file, "");

    site.append("eins\nzwei\ndr");
    const proto::LogTail first = tail(site.file(), 500);
    EXPECT_EQ(first.lines, (std::vector<std::string>{"eins", "zwei"}));
    // "eins\n" and "zwei\n" take 5 bytes each; the unfinished "dr" lies behind the offset.
    EXPECT_EQ(first.offset, 10);
    EXPECT_FALSE(first.rotated);

    site.append("ei\nvier\n");
    // Starting again at 10 picks up "dr" together with the "ei" appended since, which makes the
    // whole line "drei".
    const proto::LogTail next = tail(site.file(), 500, positionOf(first));
    EXPECT_EQ(next.lines, (std::vector<std::string>{"drei", "vier"}));
    EXPECT_EQ(next.file, first.file);
    EXPECT_FALSE(next.rotated);
    const proto::LogTail none = tail(site.file(), 500, positionOf(next));
    EXPECT_TRUE(none.lines.empty());
    EXPECT_EQ(none.offset, next.offset);

    // Rotation by rename and create: the new file has grown past the old offset meanwhile.
    std::filesystem::rename(site.log, site.log + ".1");
    site.append("neu-1\nneu-2\nneu-3\nneu-4\nneu-5\n");
    // The old offset is 20 and the new file has 30 bytes, so the size gives no hint of the
    // rotation; only the identity does. The old file lives on as ".1", which keeps its inode from
    // being reused for the new one.
    const proto::LogTail renamed = tail(site.file(), 500, positionOf(next));
    EXPECT_TRUE(renamed.rotated);
    EXPECT_NE(renamed.file, next.file);
    EXPECT_EQ(renamed.lines.front(), "neu-1");
    EXPECT_EQ(renamed.lines.size(), 5u);

    // Truncated in place (copytruncate): the same file, shorter than the offset.
    std::filesystem::resize_file(site.log, 0);
    site.append("kurz\n");
    // Here the identity is unchanged, and the rotation shows only because 5 bytes are fewer than
    // the old offset of 30. Reading then restarts at the beginning.
    const proto::LogTail truncated = tail(site.file(), 500, positionOf(renamed));
    EXPECT_TRUE(truncated.rotated);
    EXPECT_EQ(truncated.file, renamed.file);
    EXPECT_EQ(truncated.lines, std::vector<std::string>{"kurz"});

    // Gone after a rename, nothing new yet: no lines, and the next file counts as new.
    std::filesystem::rename(site.log, site.log + ".2");
    const proto::LogTail gone = tail(site.file(), 500, positionOf(truncated));
    EXPECT_TRUE(gone.rotated);
    EXPECT_EQ(gone.file, "");
    site.append("wieder\n");
    // The position from `gone` has an empty identity, so the file that has appeared counts as
    // rotated and is read from its first line.
    const proto::LogTail back = tail(site.file(), 500, positionOf(gone));
    EXPECT_TRUE(back.rotated);
    EXPECT_EQ(back.lines, std::vector<std::string>{"wieder"});
}

// Each line is 6 digits, 293 dots and a newline, 300 bytes, and its number tells where in the file
// it came from. 1 MiB holds 3495 such lines with 76 bytes left over.
TEST(ReadLog, AnswersAreBoundedByLinesAndByOneMiB) {
    SiteFixture site;
    std::string text;
    // 300-byte lines: 5000 of them are more than 1 MiB.
    for (int i = 0; i < 8000; ++i)
        text += fmt::format("{:06d}{}\n", i, std::string(293, '.'));
    site.append(text);

    const proto::LogTail few = tail(site.file(), 3);
    ASSERT_EQ(few.lines.size(), 3u);
    EXPECT_TRUE(few.lines[2].starts_with("007999"));
    EXPECT_EQ(few.offset, static_cast<int64_t>(text.size()));

    const proto::LogTail most = tail(site.file(), 5000);
    EXPECT_EQ(most.lines.size(), maxLogBytes / 300); // whole lines within the window
    EXPECT_TRUE(most.lines.back().starts_with("007999"));
    EXPECT_TRUE(most.lines.front().starts_with(fmt::format("{:06d}", 8000 - maxLogBytes / 300)));

    const proto::LogTail fromStart = tail(site.file(), 5000, proto::LogPosition{few.file, 0});
    EXPECT_EQ(fromStart.lines.size(), maxLogBytes / 300);
    EXPECT_TRUE(fromStart.lines.front().starts_with("000000"));
    EXPECT_EQ(fromStart.offset, static_cast<int64_t>(fromStart.lines.size() * 300));
    const proto::LogTail twoMore =
        tail(site.file(), 2, proto::LogPosition{few.file, fromStart.offset});
    ASSERT_EQ(twoMore.lines.size(), 2u);
    EXPECT_TRUE(twoMore.lines[0].starts_with(fmt::format("{:06d}", fromStart.lines.size())));
    EXPECT_EQ(twoMore.offset, fromStart.offset + 600);
}

// Each case puts something else in the log's place and expects its own refusal text, so a case
// refused for the wrong reason fails too.
TEST(ReadLog, RefusesLinksAndAnythingButARegularFile) {
    SiteFixture site;
    const std::string other = site.dir.file("other.log");
    std::ofstream(other) << "fremd\n";

    struct Case {
        const char* name;
        std::function<bool()> plant; // false: the kernel refused, the case cannot be made
        const char* refusal;
    };
    const Case cases[] = {
        {"a link to /etc/shadow", [&] { return ::symlink("/etc/shadow", site.log.c_str()) == 0; },
         "symbolischer Link"},
        {"a hard link to another file",
         [&] { return ::link(other.c_str(), site.log.c_str()) == 0; }, "mehrere harte Links"},
        // Where /etc and the test's directory share a file system and the kernel lets root link.
        {"a hard link to /etc/shadow", [&] { return ::link("/etc/shadow", site.log.c_str()) == 0; },
         "mehrere harte Links"},
        {"a FIFO", [&] { return ::mkfifo(site.log.c_str(), 0644) == 0; }, "keine reguläre Datei"},
        // O_DIRECTORY|O_NOFOLLOW: a link is no directory.
        {"logs/ itself a link",
         [&] {
             // The directory is empty at this point, which remove() requires. This case has to
             // stay last: while logs/ points to /etc, the loop's removal of site.log would act
             // inside /etc.
             std::filesystem::remove(site.logs);
             return ::symlink("/etc", site.logs.c_str()) == 0;
         },
         "kein Verzeichnis"},
    };
    for (const Case& c : cases) {
        // The log goes first because remove() deletes only empty directories. It removes a link
        // itself, not the link's target.
        std::filesystem::remove(site.log);
        std::filesystem::remove(site.logs);
        std::filesystem::create_directory(site.logs);
        // What can be planted depends on the user's rights, the mounts and the kernel, so a
        // failure here skips the case and not the test.
        if (!c.plant()) {
            std::cout << "[ SKIPPED  ] " << c.name << ": " << std::strerror(errno) << "\n";
            continue;
        }
        // Nothing ever writes to the FIFO, so a plain blocking open would hang here instead of
        // failing.
        auto read = readLogBytes(site.file(), std::nullopt);
        // The message is built only if the assertion fails, that is, when `read` does hold a
        // value.
        ASSERT_FALSE(read) << c.name << ": " << read->bytes.size() << " bytes read";
        EXPECT_EQ(read.error().kind(), ErrorKind::refused) << c.name;
        EXPECT_NE(read.error().message().find(c.refusal), std::string::npos)
            << c.name << ": " << read.error().message();
    }
}

// Needs root to hand the file to another uid; the uid needs no account for setresuid.
TEST(ReadLog, ReadsAsTheSiteUserNeverAsRoot) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root";
    constexpr uid_t siteUid = 54321;
    constexpr gid_t siteGid = 54322;
    // The test process joins this group below, so a reader that kept its parent's groups could
    // open the last case's file.
    constexpr gid_t agentGroup = 54323;
    SiteFixture site;
    site.append("geheim\n");
    // The log's directory belongs to the site user as well, so the outcome of each case rests on
    // the log's own owner, group and mode.
    ASSERT_EQ(::chown(site.logs.c_str(), siteUid, siteGid), 0);
    const RunAs user{siteUid, siteGid};

    // Root can read a file whatever its mode, so each case expected to fail would succeed if the
    // reader had kept root's rights.
    struct Case {
        const char* name;
        uid_t owner;
        gid_t group;
        mode_t mode;
        bool readable;
    };
    const Case cases[] = {
        {"the user's own file", siteUid, siteGid, 0600, true},
        {"the user's file of mode 000", siteUid, siteGid, 0000, false},
        {"root's file", 0, 0, 0600, false},
        // The agent's supplementary groups are dropped: a file of one of them stays closed.
        {"a file of the agent's group", 0, agentGroup, 0060, false},
    };
    // Called with size 0, getgroups only returns the number of groups, which sizes the buffer for
    // the second call.
    std::vector<gid_t> before(static_cast<size_t>(::getgroups(0, nullptr)));
    ::getgroups(static_cast<int>(before.size()), before.data());
    ASSERT_EQ(::setgroups(1, &agentGroup), 0);
    // The groups belong to the whole process and would carry over into later tests. A destructor
    // puts them back even when an ASSERT leaves the test early.
    struct RestoreGroups {
        std::vector<gid_t>& groups;
        ~RestoreGroups() { ::setgroups(groups.size(), groups.data()); }
    } restore{before};
    for (const Case& c : cases) {
        ASSERT_EQ(::chown(site.log.c_str(), c.owner, c.group), 0);
        ASSERT_EQ(::chmod(site.log.c_str(), c.mode), 0);
        auto read = readLogBytes(site.file(user), std::nullopt);
        if (c.readable) {
            ASSERT_TRUE(read) << c.name << ": " << read.error().message();
            EXPECT_EQ(read->bytes, "geheim\n") << c.name;
        } else {
            ASSERT_FALSE(read) << c.name << ": read " << read->bytes;
            EXPECT_NE(read.error().message().find("kein Lesezugriff"), std::string::npos)
                << c.name << ": " << read.error().message();
        }
    }
}

// The action outside test mode: the site's user from the account database, PHP's log read as
// that user, nginx's as root.
TEST(LogTailAction, LiveReadsPhpAsTheSitesUserAndNginxAsRoot) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root";
    TempDir dir{"zorna-logs-live"};
    ::chmod(dir.path.c_str(), 0755);
    const std::string www = dir.file("www");
    const std::string root = www + "/site.example";
    SystemPaths paths;
    paths.nginxEtc = dir.file("nginx");
    paths.nginxLog = dir.file("nginx-log");
    setSystemPathsForTest(paths);
    // Resets the global overrides on every way out, including a failed ASSERT. It is declared
    // after `root`, which the account lookup captures by reference, so the lookup is gone before
    // `root` is destroyed.
    struct Restore {
        ~Restore() {
            setAccountLookupForTest({});
            setSystemPathsForTest(SystemPaths{});
        }
    } restore;
    std::filesystem::create_directories(paths.nginxEtc + "/sites-available");
    std::filesystem::create_directories(paths.nginxLog);
    std::filesystem::create_directories(root + "/logs");
    // Set explicitly because the umask may have narrowed the mode, and the site's user must be
    // able to pass through both directories to reach logs/.
    std::filesystem::permissions(www, std::filesystem::perms(0755));
    std::filesystem::permissions(root, std::filesystem::perms(0755));
    std::ofstream(vhostPath("site.example")) << "server {}\n";
    constexpr uid_t siteUid = 54321;
    constexpr gid_t siteGid = 54322;
    // An unknown user is a successful answer without an account, not an error.
    setAccountLookupForTest({[&](const std::string& user) -> Result<std::optional<SiteAccount>> {
                                 if (user != sysUserOf("site.example"))
                                     return std::nullopt;
                                 return SiteAccount{siteUid, siteGid, root};
                             },
                             nullptr});
    test_support::ScopedEnv live("PANEL_DRYRUN", nullptr);
    test_support::ScopedEnv wwwDir("PANEL_WWW", www.c_str());

    const std::string php = root + "/logs/php-error.log";
    std::ofstream(php) << "PHP Warning\n";
    ASSERT_EQ(::chown((root + "/logs").c_str(), siteUid, siteGid), 0);
    ASSERT_EQ(::chown(php.c_str(), siteUid, siteGid), 0);
    // Stays owned by root and gets mode 0600 below, so the nginx read can succeed only if it is
    // done as root.
    const std::string access = paths.nginxLog + "/site.example.access.log";
    std::ofstream(access) << "GET /\n";
    ::chmod(access.c_str(), 0600);

    const proto::LogTailParams params{"site.example", "php", 10, std::nullopt};
    auto readable = logTail(params);
    ASSERT_TRUE(readable) << readable.error().message();
    EXPECT_EQ(readable->lines, std::vector<std::string>{"PHP Warning"});

    ::chmod(php.c_str(), 0000);
    // Root would still get the line at mode 000; the refusal shows that the read runs as the
    // site's user.
    auto closed = logTail(params);
    ASSERT_FALSE(closed) << "read " << closed->lines.size() << " lines";
    EXPECT_EQ(closed.error().kind(), ErrorKind::refused);
    EXPECT_NE(closed.error().message().find("kein Lesezugriff"), std::string::npos)
        << closed.error().message();

    auto nginx = logTail({"site.example", "access", 10, std::nullopt});
    ASSERT_TRUE(nginx) << nginx.error().message();
    EXPECT_EQ(nginx->lines, std::vector<std::string>{"GET /"});

    // This name has neither a vhost file nor an account here, and the answer is notFound rather
    // than refused.
    auto unknown = logTail({"other.example", "php", 10, std::nullopt});
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().kind(), ErrorKind::notFound);
}

} // namespace
} // namespace zorna::agent

// Backups: restic's --json lines read into progress text and figures, its snapshot list, the
// throttle of progress lines, the timer's units, and the state's defaults and strict reading.
#include "agent/backup.hpp"

#include <gtest/gtest.h>

#include "agent/restic_json.hpp"
#include "core/file.hpp"
#include "job_fixtures.hpp"

namespace zorna::agent {
namespace {

using Kind = ResticLine::Kind;

TEST(ResticLineTest, EachKindOfLine) {
    struct Case {
        std::string_view line;
        Kind kind;
        std::string progress; // status: its text
        std::string message;  // error: its text
    };
    const Case cases[] = {
        {R"({"message_type":"status","percent_done":0.4237,"total_files":12,"files_done":5,)"
         R"("total_bytes":100,"bytes_done":42})",
         Kind::status, "42 % (5 von 12 Dateien)", ""},
        // The first status line of a run has neither files_done nor bytes_done.
        {R"({"message_type":"status","percent_done":0,"total_files":1,"total_bytes":3})",
         Kind::status, "0 % (0 von 1 Dateien)", ""},
        // Never 100 % before the last file is done, never past it.
        {R"({"message_type":"status","percent_done":0.9999,"total_files":3,"files_done":2})",
         Kind::status, "99 % (2 von 3 Dateien)", ""},
        {R"({"message_type":"status","percent_done":1.5,"total_files":3,"files_done":3})",
         Kind::status, "100 % (3 von 3 Dateien)", ""},
        {R"({"message_type":"error","error":{"Op":"open","Path":"/x","Err":13},)"
         R"("during":"archival","item":"/var/www/a/public/x"})",
         Kind::error, "", "/var/www/a/public/x: Fehler"},
        {R"({"message_type":"error","error":{"message":"permission denied"},"item":"/x"})",
         Kind::error, "", "/x: permission denied"},
        {R"({"message_type":"verbose_status","action":"new","item":"/x"})", Kind::other, "", ""},
        {"Fatal: unable to open config file: stat /r/config: no such file or directory",
         Kind::other, "", ""},
        {"{not json", Kind::other, "", ""},
        {"", Kind::other, "", ""},
    };
    for (const Case& c : cases) {
        const ResticLine line = parseResticLine(c.line);
        EXPECT_EQ(line.kind, c.kind) << c.line;
        if (c.kind == Kind::status) {
            EXPECT_EQ(progressText(line), c.progress) << c.line;
        }
        if (c.kind == Kind::error) {
            EXPECT_EQ(line.message, c.message) << c.line;
        }
    }
}

TEST(ResticLineTest, SummaryFigures) {
    const ResticLine line = parseResticLine(
        R"({"message_type":"summary","files_new":1,"files_changed":0,"files_unmodified":9999,)"
        R"("dirs_new":2,"dirs_changed":0,"dirs_unmodified":0,"data_blobs":1,"tree_blobs":3,)"
        R"("data_added":1058,"total_files_processed":10000,"total_bytes_processed":1073741824,)"
        R"("total_duration":2.252835526,"snapshot_id":"97a854c3a9a0f029"})");
    ASSERT_EQ(line.kind, Kind::summary);
    EXPECT_EQ(line.summary.snapshotId, "97a854c3");
    EXPECT_EQ(line.summary.dataAdded, 1058);
    EXPECT_EQ(line.summary.files, 10000);
    EXPECT_DOUBLE_EQ(line.summary.seconds, 2.252835526);
}

TEST(ProgressThrottleTest, AtMostOneLineASecond) {
    ProgressThrottle throttle;
    const ResticLine status = parseResticLine(
        R"({"message_type":"status","percent_done":0.5,"total_files":4,"files_done":2})");
    const auto t0 = ProgressThrottle::Clock::time_point{} + std::chrono::hours(1);
    using std::chrono::milliseconds;
    const std::pair<milliseconds, bool> steps[] = {
        {milliseconds(0), true},     {milliseconds(400), false},  {milliseconds(999), false},
        {milliseconds(1000), true},  {milliseconds(1500), false}, {milliseconds(2100), true},
        {milliseconds(2200), false},
    };
    for (const auto& [at, shown] : steps) {
        const std::optional<std::string> line = throttle.take(status, t0 + at);
        EXPECT_EQ(line.has_value(), shown) << at.count();
        if (line) {
            EXPECT_EQ(*line, "50 % (2 von 4 Dateien)");
        }
    }
}

TEST(ResticSnapshotsTest, ReadsIdsTimesAndTags) {
    auto list = parseResticSnapshots(
        R"([{"time":"2027-01-03T12:19:03.646885769Z","tree":"9b9a","paths":["/var/www/a/public"],)"
        R"("hostname":"zorna","username":"root","tags":["site:a.example"],)"
        R"("id":"97a854c3a9a0f02992e92dc6d7d74cb88a3269299f1fce50d9448051a1b44bd6",)"
        R"("short_id":"97a854c3"},)"
        R"({"time":"2026-11-04T03:30:00+01:00","tree":"aa","paths":["/etc/zorna"],)"
        R"("hostname":"old","id":"0123456789abcdef0123"}])");
    ASSERT_TRUE(list) << list.error().message();
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ((*list)[0].shortId, "97a854c3");
    EXPECT_EQ((*list)[0].time, *parseRFC3339("2027-01-03T12:19:03.646885769Z"));
    EXPECT_EQ((*list)[0].tags, std::vector<std::string>{"site:a.example"});
    // Without short_id the full id's first eight digits; no tags is none.
    EXPECT_EQ((*list)[1].shortId, "01234567");
    EXPECT_EQ((*list)[1].time, *parseRFC3339("2026-11-04T02:30:00Z"));
    EXPECT_TRUE((*list)[1].tags.empty());

    EXPECT_TRUE(parseResticSnapshots("[]").value().empty());
    for (std::string_view bad : {R"({"id":"x"})", R"([{"time":"2027-01-03T12:19:03Z"}])",
                                 R"([{"short_id":"97a854c3"}])", "[1]", "null", ""})
        EXPECT_FALSE(parseResticSnapshots(bad)) << bad;
}

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t lf; (lf = text.find('\n', start)) != std::string::npos; start = lf + 1)
        out.push_back(text.substr(start, lf - start));
    return out;
}

bool hasLine(const std::string& text, const std::string& line) {
    const std::vector<std::string> lines = linesOf(text);
    return std::ranges::find(lines, line) != lines.end();
}

TEST(BackupUnitsTest, TimerDailyAtTheTimeAndServiceRunsTheInstalledProgram) {
    const std::string timer = renderBackupTimer("04:05");
    for (const char* line : {"[Timer]", "OnCalendar=*-*-* 04:05:00", "Persistent=true",
                             "RandomizedDelaySec=15min", "WantedBy=timers.target"})
        EXPECT_TRUE(hasLine(timer, line)) << line << "\n" << timer;

    const std::string service = renderBackupService("/opt/zorna 50%/bin/zorna");
    for (const char* line : {"Type=oneshot", R"(ExecStart="/opt/zorna 50%%/bin/zorna" backup run)"})
        EXPECT_TRUE(hasLine(service, line)) << line << "\n" << service;
}

class BackupStateTest : public ::testing::Test {
protected:
    testing::ScratchDir scratch{"zorna-backup-state"};
    testing::EnvOverride dryRun{"PANEL_DRYRUN", nullptr};
    testing::EnvOverride stateDir{"PANEL_AGENT_STATE", scratch.path.c_str()};
};

TEST_F(BackupStateTest, DefaultsWithoutFileAndDamageIsAnError) {
    const proto::BackupKeep floor{3, 2, 1};
    auto fresh = readBackupState(floor);
    ASSERT_TRUE(fresh) << fresh.error().message();
    EXPECT_EQ(fresh->schedule, "03:30");
    EXPECT_EQ(fresh->keep.daily, 3);
    EXPECT_EQ(fresh->keep.monthly, 1);
    EXPECT_FALSE(fresh->last);

    for (std::string_view bad : {"{", "[]", R"({"keep":{"daily":"sieben"}})"}) {
        ASSERT_TRUE(writeFileAtomic(backupStatePath(), bad));
        auto read = readBackupState(floor);
        ASSERT_FALSE(read) << bad;
        EXPECT_NE(read.error().message().find("beschädigt"), std::string::npos);
    }
}

TEST(BackupKeepTest, NeverBelowTheFloor) {
    const proto::BackupKeep kept = keepAtLeast({10, 1, 6}, {7, 4, 6});
    EXPECT_EQ(kept.daily, 10);
    EXPECT_EQ(kept.weekly, 4);
    EXPECT_EQ(kept.monthly, 6);
}

} // namespace
} // namespace zorna::agent

#include "web/metrics.hpp"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "../temp_dir.hpp"
#include "core/file.hpp"

namespace zorna::web {
namespace {

// A Monday 00:00 UTC, so that minutes and half hours start on round numbers.
constexpr int64_t t0 = 1798416000;
static_assert(t0 % 1800 == 0);

Figures all(double v) {
    Figures f;
    f.fill(v);
    return f;
}

// One sample a minute from `from` for `count` minutes, each figure the minute's index.
void fill(History& h, int64_t from, int count) {
    for (int i = 0; i < count; ++i)
        h.add({from + i * 60, all(i)});
}

TEST(MetricsHistory, KeepsADayOfMinutesAndThinsEachHalfHourToItsMean) {
    History h;
    fill(h, t0, 25 * 60); // 25 hours
    ASSERT_EQ(h.minutes().size(), 1440u);
    EXPECT_EQ(h.minutes().front().time, t0 + 60 * 60);
    EXPECT_EQ(h.minutes().back().time, t0 + (25 * 60 - 1) * 60);
    // 50 half hours begun, the last still open.
    ASSERT_EQ(h.halfHours().size(), 49u);
    for (size_t k = 0; k < h.halfHours().size(); ++k) {
        EXPECT_EQ(h.halfHours()[k].time, t0 + static_cast<int64_t>(k) * 1800);
        EXPECT_DOUBLE_EQ(h.halfHours()[k].values[0], static_cast<double>(k) * 30 + 14.5);
    }

    // Once its first minutes are past the day, a half hour stands by its mean alone.
    History late;
    fill(late, t0, 25 * 60 + 15);
    const int64_t now = late.minutes().back().time;
    MetricHistory week = late.range(Range::week, now);
    const int64_t at = (t0 + 3600 - week.start.seconds) / 1800;
    EXPECT_EQ(late.minutes().front().time, t0 + 75 * 60);
    EXPECT_EQ(week.series.cpu[static_cast<size_t>(at)], 74.5); // minutes 60..89

    // A half hour with a gap is the mean of the minutes it has; a sample not after the newest
    // is dropped.
    History gap;
    gap.add({t0, all(1)});
    gap.add({t0 + 60, all(3)});
    gap.add({t0 + 60, all(100)});
    gap.add({t0 + 1800 * 3, all(7)}); // down for 90 minutes
    ASSERT_EQ(gap.halfHours().size(), 1u);
    EXPECT_DOUBLE_EQ(gap.halfHours()[0].values[6], 2);
}

TEST(MetricsHistory, DropsHalfHoursOlderThanThirtyDays) {
    History h;
    for (int i = 0; i < 31 * 48; ++i) // one sample a half hour, each closing the one before
        h.add({t0 + i * 1800, all(i)});
    ASSERT_EQ(h.halfHours().size(), 30u * 48 - 1);
    EXPECT_EQ(h.halfHours().back().time, t0 + (31 * 48 - 2) * 1800);
}

TEST(MetricsHistory, RangesHaveTheirStepsPointsMeansAndNulls) {
    History h;
    // Two samples in the first minute, none in the second, then one a minute for 60 minutes.
    h.add({t0, all(2)});
    h.add({t0 + 30, all(4)});
    fill(h, t0 + 120, 60);
    const int64_t now = t0 + 120 + 59 * 60 + 10; // in the minute of the last sample

    struct Case {
        Range range;
        int64_t step;
        size_t points;
    };
    for (Case c : {Case{Range::hour, 60, 60}, Case{Range::day, 60, 1440},
                   Case{Range::week, 1800, 336}, Case{Range::month, 1800, 1440}}) {
        SCOPED_TRACE(c.points);
        MetricHistory m = h.range(c.range, now);
        EXPECT_EQ(m.step, c.step);
        for (const auto* s : {&m.series.cpu, &m.series.mem, &m.series.load, &m.series.disk,
                              &m.series.netIn, &m.series.netOut, &m.series.requests})
            EXPECT_EQ(s->size(), c.points);
        // The last step holds `now`.
        EXPECT_EQ(m.start.seconds + static_cast<int64_t>(c.points) * c.step,
                  (now / c.step + 1) * c.step);
    }

    MetricHistory hour = h.range(Range::hour, now);
    EXPECT_EQ(hour.series.cpu.back(), 59); // the newest minute
    EXPECT_EQ(hour.series.cpu.front(), 0); // the first of the 60
    MetricHistory day = h.range(Range::day, now);
    const auto& cpu = day.series.cpu;
    EXPECT_EQ(cpu[1440 - 62], 3);            // two samples in the minute: their mean
    EXPECT_EQ(cpu[1440 - 61], std::nullopt); // none
    EXPECT_EQ(cpu[1440 - 63], std::nullopt); // before the first

    // Half hours: the closed ones as thinned, the open one from its minutes.
    MetricHistory week = h.range(Range::week, now);
    const auto& w = week.series.requests;
    EXPECT_EQ(w[332], std::nullopt);
    EXPECT_DOUBLE_EQ(*w[333], (2 + 4 + 27 * 28 / 2) / 30.0); // both first, fill 0..27
    EXPECT_DOUBLE_EQ(*w[334], (28 + 57) / 2.0);              // fill 28..57
    EXPECT_DOUBLE_EQ(*w[335], (58 + 59) / 2.0);              // open: fill 58 and 59
}

TEST(MetricsHistory, FileRoundTripAndTheSizeOfAFullFile) {
    History h;
    // 30 days with figures as long as they get (bytes per second of a fast link).
    for (int i = 0; i < 30 * 1440; ++i)
        h.add({t0 + i * 60, all(1234567890.123 + i)});
    std::string text = h.toFile();
    EXPECT_LT(text.size(), 1024u * 1024);

    auto back = History::fromFile(text);
    ASSERT_TRUE(back) << back.error().message();
    ASSERT_EQ(back->minutes().size(), h.minutes().size());
    ASSERT_EQ(back->halfHours().size(), h.halfHours().size());
    EXPECT_EQ(back->minutes().back().time, h.minutes().back().time);
    EXPECT_DOUBLE_EQ(back->minutes().back().values[4], 1234567890.12 + 30 * 1440 - 1);
    EXPECT_EQ(back->toFile(), text);

    for (std::string_view bad :
         {"", "{", "[]", R"({"version":2,"minutes":[],"half_hours":[]})",
          R"({"version":1,"minutes":[[1,2]],"half_hours":[]})",
          R"({"version":1,"minutes":[[2,1,1,1,1,1,1,1],[1,1,1,1,1,1,1,1]],"half_hours":[]})",
          R"({"version":1,"minutes":[["x",1,1,1,1,1,1,1]],"half_hours":[]})",
          R"({"version":1,"minutes":[]})"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(History::fromFile(bad));
    }
}

TEST(MetricsFigures, ComeFromTheGrowthOfTheCountersOverTheMinute) {
    Reading a{.cpu = {100, 1000},
              .memPct = 10,
              .load = 0.5,
              .diskPct = 20,
              .netIn = 1000,
              .netOut = 5000,
              .requests = 7};
    Reading b{.cpu = {160, 1100},
              .memPct = 40,
              .load = 1.5,
              .diskPct = 21,
              .netIn = 7000,
              .netOut = 4000,
              .requests = 37};
    Figures f = figuresBetween(a, b, 60);
    EXPECT_DOUBLE_EQ(f[0], 40); // 60 of 100 ticks idle
    EXPECT_DOUBLE_EQ(f[1], 40); // as read last
    EXPECT_DOUBLE_EQ(f[2], 1.5);
    EXPECT_DOUBLE_EQ(f[3], 21);
    EXPECT_DOUBLE_EQ(f[4], 100); // 6000 bytes in 60 s
    EXPECT_DOUBLE_EQ(f[5], 0);   // went back: an interface gone
    EXPECT_DOUBLE_EQ(f[6], 30);  // per minute
    EXPECT_DOUBLE_EQ(figuresBetween(a, b, 120)[6], 15);
}

TEST(MetricsFigures, NetworkBytesLeaveOutLoopback) {
    test_support::TempDir dir;
    std::filesystem::create_directories(dir.path + "/proc/net");
    std::ofstream(dir.path + "/proc/net/dev")
        << "Inter-|   Receive                                                |  Transmit\n"
           " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets "
           "errs drop fifo colls carrier compressed\n"
           "    lo: 999999    10    0    0    0     0          0         0   999999    10    0 "
           "   0    0     0       0          0\n"
           "  eth0:1000 20 0 0 0 0 0 0 300 5 0 0 0 0 0 0\n"
           "wg0: 24 1 0 0 0 0 0 0 76 1 0 0 0 0 0 0\n";
    NetBytes n = netBytes(dir.path);
    EXPECT_EQ(n.in, 1024u);
    EXPECT_EQ(n.out, 376u);
    EXPECT_EQ(netBytes(dir.path + "/none").in, 0u);
}

struct FakeSystem {
    int64_t now = t0;
    Reading reading{};
    Sampler sampler(const std::string& file) {
        return Sampler(
            file, [this] { return now; }, [this] { return reading; });
    }
    // A minute passes with `requests` requests.
    void minute(Sampler& s, uint64_t requests) {
        now += 60;
        reading.requests += requests;
        s.tick();
    }
};

TEST(MetricsSampler, SavesEveryTenMinutesAndAStartReadsItBack) {
    test_support::TempDir dir;
    const std::string file = dir.file("metrics.json");
    FakeSystem sys;
    Sampler first = sys.sampler(file);
    first.start();
    for (uint64_t i = 1; i <= 9; ++i)
        sys.minute(first, i);
    EXPECT_FALSE(pathExists(file)); // not yet ten minutes
    sys.minute(first, 10);
    ASSERT_TRUE(pathExists(file));
    sys.minute(first, 11); // after the save: lost with a crash, kept by a clean stop
    first.save();

    sys.now += 120; // two minutes down
    Sampler second = sys.sampler(file);
    second.start();
    sys.minute(second, 5);
    const auto requests = second.range(Range::hour).series.requests;
    std::vector<std::optional<double>> tail(requests.end() - 15, requests.end());
    std::vector<std::optional<double>> want = {
        std::nullopt, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, std::nullopt, std::nullopt, 5};
    EXPECT_EQ(tail, want);
}

TEST(MetricsSampler, ACorruptFileIsLoggedAndTheHistoryStartsAfresh) {
    test_support::TempDir dir;
    const std::string file = dir.file("metrics.json");
    ASSERT_TRUE(writeFileAtomic(file, R"({"version":1,"minutes":[[1,2,3)"));
    FakeSystem sys;
    Sampler s = sys.sampler(file);
    testing::internal::CaptureStderr();
    s.start();
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("metrics.json unlesbar"), std::string::npos) << log;
    sys.minute(s, 3);
    EXPECT_EQ(s.range(Range::hour).series.requests.back(), 3);
    s.save();
    EXPECT_TRUE(History::fromFile(*readFile(file)));
}

} // namespace
} // namespace zorna::web

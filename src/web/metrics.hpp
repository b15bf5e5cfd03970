#pragma once
// The server's history: a sample of seven figures each minute, kept for 24 hours at that step
// and for 30 days as means of 30 minutes, saved to metrics.json so that a restart loses at most
// the minutes since the last save. GET /api/metrics answers from it.
#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "web/answers.hpp"
#include "web/http/router.hpp"
#include "web/panel.hpp"
#include "web/sysinfo.hpp"

namespace zorna::web {

inline constexpr size_t figureCount = 7;
// The figures in the order of Figures, under their names in the file and the answer.
inline constexpr std::array<std::string_view, figureCount> figureNames = {
    "cpu", "mem", "load", "disk", "net_in", "net_out", "requests"};
using Figures = std::array<double, figureCount>;

struct Sample {
    int64_t time = 0; // Unix seconds: when it was taken, or a half hour's start
    Figures values{};
};

// What one sampling reads: counters whose growth over the minute makes a figure, and figures
// that stand as read.
struct Reading {
    CpuTimes cpu{};
    double memPct = 0;
    double load = 0; // 1 minute
    double diskPct = 0;
    uint64_t netIn = 0;  // bytes since boot, all interfaces but lo
    uint64_t netOut = 0; // the same, sent
    uint64_t requests = 0;
};

// The figures of the span between two readings `seconds` apart: CPU % busy, bytes per second,
// requests per minute. A counter that went back (an interface gone) counts as no growth.
Figures figuresBetween(const Reading& before, const Reading& after, double seconds);

struct NetBytes {
    uint64_t in = 0;
    uint64_t out = 0;
};
// Received and sent bytes of every interface in <root>/proc/net/dev but lo; 0 when unreadable.
NetBytes netBytes(std::string_view root = "");

// The panel's own source: sysinfo's readers below `root`, /proc/net/dev, and `requests`.
std::function<Reading()> systemReadings(std::string root, const std::atomic<uint64_t>& requests);

enum class Range { hour, day, week, month };
// "1h", "24h", "7d", "30d".
std::optional<Range> parseRange(std::string_view text);

class History {
public:
    // Appends a minute's sample; one not after the newest is dropped. Entering a new half
    // hour closes the one before into the mean of its minutes.
    void add(const Sample& sample);
    MetricHistory range(Range range, int64_t now) const;

    const std::deque<Sample>& minutes() const { return minutes_; }
    const std::deque<Sample>& halfHours() const { return halfHours_; }

    // metrics.json: {"version": 1, "minutes": [[time, figures…], …], "half_hours": […]}.
    std::string toFile() const;
    static Result<History> fromFile(std::string_view text);

private:
    void closeHalfHour(int64_t bucket);

    std::deque<Sample> minutes_;   // the last 24 hours, oldest first
    std::deque<Sample> halfHours_; // the last 30 days, oldest first, each at its start
};

// Takes the samples of a History and saves it. The clock gives Unix seconds.
class Sampler {
public:
    Sampler(std::string file, std::function<int64_t()> clock, std::function<Reading()> source);

    // Reads the saved history (an unreadable one is logged and left) and takes the reading
    // the first sample will be measured from.
    void start();
    // One sampling at the clock's time; the history is saved when the last save is 10 minutes
    // old.
    void tick();
    // Writes the history to the file atomically; a failure is logged.
    void save();
    MetricHistory range(Range range) const;

    // Samples at every full minute of the clock until `stop`, then saves.
    void run(const std::stop_token& stop);

private:
    std::string file_;
    std::function<int64_t()> clock_;
    std::function<Reading()> source_;
    mutable std::mutex mu_; // guards history_; taken last
    History history_;
    std::optional<Reading> last_;
    int64_t lastTime_ = 0;
    int64_t lastSave_ = 0;
};

// GET /api/metrics?range=…; login required.
void registerMetricsRoutes(PanelState& panel, http::Router& router, const Sampler& sampler);

} // namespace zorna::web

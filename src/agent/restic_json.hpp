#pragma once
// What restic 0.14 prints with --json, read into the figures the agent keeps and shows: the
// status lines of `backup` as progress text, its summary, and the list of `snapshots`.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/time.hpp"

namespace zorna::agent {

// The summary line of `backup --json`.
struct ResticSummary {
    std::string snapshotId; // short id
    int64_t dataAdded = 0;  // bytes the snapshot added to the repository
    int64_t files = 0;      // files processed
    double seconds = 0;     // duration
};

// One line of `backup --json`: a status line, the summary, an error, or none of these.
struct ResticLine {
    enum class Kind { other, status, summary, error } kind = Kind::other;
    double percent = 0; // status: 0–100
    int64_t filesDone = 0;
    int64_t totalFiles = 0;
    ResticSummary summary;
    std::string message; // error: restic's text, with the item it concerns
};
ResticLine parseResticLine(std::string_view line);

// "NN % (x von y Dateien)".
std::string progressText(const ResticLine& status);

// Turns status lines into progress text at most once per interval of the given clock; the first
// status line always passes.
class ProgressThrottle {
public:
    using Clock = std::chrono::steady_clock;
    explicit ProgressThrottle(Clock::duration interval = std::chrono::seconds(1))
        : interval_(interval) {}
    std::optional<std::string> take(const ResticLine& status, Clock::time_point now);

private:
    Clock::duration interval_;
    std::optional<Clock::time_point> last_;
};

// One snapshot of `snapshots --json`.
struct ResticSnapshot {
    std::string shortId;
    Time time;
    std::vector<std::string> tags;
};
// The whole output of `snapshots --json` (one array); entries without id or time are errors.
Result<std::vector<ResticSnapshot>> parseResticSnapshots(std::string_view output);

} // namespace zorna::agent

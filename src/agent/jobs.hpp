#pragma once
// Background jobs: work that takes minutes runs in a thread of its own and writes a live log,
// kept in memory and appended to <log dir>/jobs/<id>.log; "job.get" reports state and log tail.
//
// Lock order: the job-table lock first, then a job log's own lock. The table lock guards the
// tables, the counter and every job's status, ended, error and result; it is taken by startJob,
// by the end of each job and by jobSnapshot. A job's work never takes it. Nothing takes a log's
// lock and then the table lock.
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "agent/runner.hpp"
#include "core/error.hpp"
#include "core/file.hpp"
#include "core/json.hpp"
#include "core/time.hpp"
#include "proto/records.hpp"

namespace zorna::agent {

inline constexpr std::string_view errJobNotFound = "Job nicht gefunden (Agent neu gestartet?)";
// "job.get" returns at most this many bytes of a log, after the marker "…\n".
inline constexpr size_t jobLogTailBytes = 60000;

// The log of one job: the whole text in memory, every write also appended to the file when
// one is open. A failed file write is ignored; the memory copy stays complete.
class JobLog : public ProgressWriter {
public:
    explicit JobLog(UniqueFd file = UniqueFd()) : file_(std::move(file)) {}
    void write(std::string_view piece) override;
    std::string str() const;
    // The log as "job.get" shows it: whole when it has at most `max` bytes, else "…\n" and its
    // last `max` bytes (cut at that byte, even inside a character). Copies only that tail.
    std::string tail(size_t max) const;
    void closeFile();

private:
    mutable std::mutex mutex_;
    std::string text_;
    UniqueFd file_;
};

// The work of a job: writes its progress to the log and returns the result value or an error.
using JobBody = std::function<Result<ojson>(ProgressWriter& log)>;

// Registers a "running" job, prunes jobs that ended more than 6 hours ago, starts the work in a
// thread of its own and returns the identifier "<unix seconds>-<counter>".
std::string startJob(const std::string& type, const std::string& title, JobBody body);

// A copy of the job with its log tail filled in, or errJobNotFound.
Result<proto::Job> jobSnapshot(const std::string& id);

// The action "job.get".
Result<proto::Job> jobGet(const proto::JobGetParams& p);

// The clock that stamps started/ended times and decides pruning; tests move it forward.
void setJobClockForTest(std::function<Time()> clock);

} // namespace zorna::agent

/*
 * Keeps a process-wide table of background jobs and runs the work of each on a detached thread.
 * startJob enters the job as running and launches the thread, runBody turns exceptions into
 * errors, and finishJob records the outcome under the table lock. jobSnapshot hands out a copy, so
 * callers hold no reference into the table. The log is shared by the table entry and the thread,
 * which lets the work write progress without touching the table lock.
 */
#include "agent/jobs.hpp"

#include <cerrno>
#include <exception>
#include <fcntl.h>
#include <map>
#include <memory>
#include <thread>
#include <unistd.h>

#include "core/log.hpp"
#include "paths/paths.hpp"

namespace zorna::agent {

void JobLog::write(std::string_view piece) {
    std::lock_guard lock(mutex_);
    // After closeFile the descriptor is empty, so later pieces reach the memory copy alone.
    if (file_)
        (void)writeAll(file_.get(), piece, "job log"); // best effort; memory keeps everything
    text_.append(piece);
}

std::string JobLog::str() const {
    std::lock_guard lock(mutex_);
    return text_;
}

std::string JobLog::tail(size_t max) const {
    std::lock_guard lock(mutex_);
    if (text_.size() <= max)
        return text_;
    // With max 4 and the text "abcdef" the result is the marker followed by "cdef"; the marker is
    // not counted in max.
    std::string out = "…\n";
    out.append(text_, text_.size() - max, max);
    return out;
}

void JobLog::closeFile() {
    std::lock_guard lock(mutex_);
    file_.reset();
}

namespace {

constexpr int64_t pruneAfterSeconds = 6 * 60 * 60;

struct JobEntry {
    proto::Job job;
    std::shared_ptr<JobLog> log;
};

struct JobTable {
    std::mutex lock;
    std::map<std::string, JobEntry, std::less<>> jobs; // both tables in one: never out of step
    uint64_t counter = 0;
    std::function<Time()> clock = Time::now;
};

JobTable& table() {
    static JobTable t;
    return t;
}

UniqueFd openJobLog(const std::string& id) {
    const std::string path = paths::logDir() + "/jobs/" + id + ".log";
    return UniqueFd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640));
}

// Removes finished jobs that ended strictly more than six hours before `now`. Table lock held.
void pruneLocked(JobTable& t, const Time& now) {
    const Time limit = now.addSeconds(-pruneAfterSeconds);
    std::erase_if(t.jobs, [&](const auto& item) {
        const proto::Job& job = item.second.job;
        // A running job has no end time yet, so the status must be tested before ended means
        // anything.
        return job.status != proto::jobRunning && job.ended < limit;
    });
}

// Status, end time and outcome change under one hold of the table lock, so a snapshot shows the
// job either still running or completely finished, closing log line included.
void finishJob(const std::string& id, const std::shared_ptr<JobLog>& log, Result<ojson> outcome) {
    JobTable& t = table();
    std::lock_guard lock(t.lock);
    auto it = t.jobs.find(id);
    if (it == t.jobs.end())
        return; // cannot happen: running jobs are never pruned
    proto::Job& job = it->second.job;
    job.ended = t.clock();
    if (outcome) {
        job.status = proto::jobDone;
        job.result = std::move(*outcome);
        log->write("\nFertig.\n");
    } else {
        job.status = proto::jobFailed;
        job.error = outcome.error().message();
        log->write("\nFEHLER: " + job.error + "\n");
    }
    // Gives the descriptor back now, since the entry and its text stay in memory until the job is
    // pruned.
    log->closeFile();
}

// An exception that left the thread function would terminate the whole agent, so it becomes the
// job's error instead.
Result<ojson> runBody(const JobBody& body, JobLog& log) {
    try {
        return body(log);
    } catch (const std::exception& e) {
        return failf("interner Fehler: {}", e.what());
    } catch (...) {
        return fail("interner Fehler: unbekannte Ausnahme");
    }
}

} // namespace

std::string startJob(const std::string& type, const std::string& title, JobBody body) {
    JobTable& t = table();
    std::string id;
    std::shared_ptr<JobLog> log;
    {
        std::lock_guard lock(t.lock);
        const Time now = t.clock();
        // The counter keeps jobs started in the same second apart, for example 1700000000-7 and
        // 1700000000-8.
        id = fmt::format("{}-{}", now.seconds, ++t.counter);
        proto::Job job;
        job.id = id;
        job.type = type;
        job.title = title;
        job.status = proto::jobRunning;
        job.started = now;
        log = std::make_shared<JobLog>(openJobLog(id));
        t.jobs.insert_or_assign(id, JobEntry{std::move(job), log});
        // The entry just added cannot be removed here because it is still running.
        pruneLocked(t, now);
    }
    // The table lock has been released by now; finishJob takes it again, also from the catch
    // branch on this same thread, and would deadlock otherwise.
    try {
        std::thread([id, log, body = std::move(body)] {
            finishJob(id, log, runBody(body, *log));
        }).detach();
    } catch (const std::exception& e) {
        // Without its thread the job would stay "running" for ever.
        finishJob(id, log, failf("interner Fehler: {}", e.what()));
    }
    return id;
}

Result<proto::Job> jobSnapshot(const std::string& id) {
    JobTable& t = table();
    std::lock_guard lock(t.lock);
    auto it = t.jobs.find(id);
    if (it == t.jobs.end())
        return fail(std::string(errJobNotFound));
    proto::Job copy = it->second.job;
    copy.log = it->second.log->tail(jobLogTailBytes);
    return copy;
}

Result<proto::Job> jobGet(const proto::JobGetParams& p) {
    return jobSnapshot(p.id);
}

void setJobClockForTest(std::function<Time()> clock) {
    JobTable& t = table();
    std::lock_guard lock(t.lock);
    t.clock = std::move(clock);
}

} // namespace zorna::agent

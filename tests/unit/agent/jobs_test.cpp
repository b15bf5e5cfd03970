/*
 * Checks the job engine first through the log buffer alone, then through whole jobs started with
 * startJob and observed with jobSnapshot or the job.get action. Job bodies run beside the test, so
 * a test that needs a steady view of a running job holds it on a Gate, and waitForEnd comes before
 * a final state is read. Under the Jobs fixture PANEL_LOG names a scratch directory, which lets
 * tests compare the log in memory with the one on disk. Bodies capture locals by reference, so
 * such a job has to end before its test returns. Identifier counter and job clock outlive a single
 * test.
 */
#include "agent/jobs.hpp"
#include "agent/server.hpp"

#include <condition_variable>
#include <fcntl.h>
#include <regex>
#include <stdexcept>
#include <vector>

#include "core/file.hpp"
#include "job_fixtures.hpp"
#include "paths/paths.hpp"

namespace zorna::agent {
namespace {

using testing::EnvOverride;
using testing::ScratchDir;
using testing::waitForEnd;

// Holds a job's work until the test lets it go.
class Gate {
public:
    // The predicate lets a body that arrives after open() pass at once, and it absorbs spurious
    // wakeups.
    void wait() {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return open_; });
    }
    void open() {
        std::lock_guard lock(mutex_);
        // Set under the mutex, so a waiter cannot test the flag, miss the notification and then
        // sleep for good. Nothing sets it back: a gate opens once.
        open_ = true;
        cv_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool open_ = false;
};

// Every test gets its own log directory with a jobs folder, as the agent creates at start.
class Jobs : public ::testing::Test {
protected:
    Jobs() : log_("PANEL_LOG", dir_.path.c_str()) { (void)makeDirs(dir_.path + "/jobs", 0750); }
    std::string logFile(const std::string& id) const { return dir_.path + "/jobs/" + id + ".log"; }
    // Must stay declared before log_, whose initializer reads dir_.path; members are built in
    // declaration order.
    ScratchDir dir_;
    EnvOverride log_;
};

// The limit itself is not cut: 60000 bytes come back unchanged, while 60001 bytes lose the first
// one and gain the marker. The marker comes on top of the limit, so a cut tail is 60004 bytes
// long.
TEST(JobLog, TailKeepsTheLast60000BytesBehindAMarker) {
    struct Case {
        size_t size;
        bool cut;
    };
    for (Case c : {Case{0, false}, Case{10, false}, Case{60000, false}, Case{60001, true},
                   Case{200000, true}}) {
        JobLog buf;
        std::string text;
        // A repeating alphabet makes a shifted cut visible: with 60001 bytes the tail has to begin
        // with "b", not "a".
        for (size_t i = 0; i < c.size; ++i)
            text += static_cast<char>('a' + i % 26);
        buf.write(text);
        std::string expected = c.cut ? "…\n" + text.substr(text.size() - 60000) : text;
        EXPECT_EQ(buf.tail(jobLogTailBytes), expected) << c.size;
        // tail() only reads; the buffer still holds the whole text after a cut.
        EXPECT_EQ(buf.str(), text);
    }
}

TEST(JobLog, CutFallsOnTheBytePositionEvenInsideACharacter) {
    JobLog buf;
    // "ä" is two bytes: 30001 of them and one "a" make 60003 bytes, so the cut drops three and
    // lands after a lead byte.
    std::string text;
    for (int i = 0; i < 30001; ++i)
        text += "ä";
    text += "a";
    buf.write(text);
    std::string tail = buf.tail(jobLogTailBytes);
    // The marker takes four bytes, three for the ellipsis in UTF-8 and one for the newline.
    ASSERT_EQ(tail.size(), 4 + 60000u);
    EXPECT_EQ(tail.substr(0, 4), "…\n");
    // The three dropped bytes are one whole "ä" and the lead byte 0xC3 of the next, which leaves
    // 0xA4 in front.
    EXPECT_EQ(tail.substr(4), text.substr(3));
    EXPECT_EQ(static_cast<unsigned char>(tail[4]), 0xA4u); // a continuation byte
}

TEST(JobLog, EveryWriteReachesTheFileAndAFailedFileKeepsMemoryWhole) {
    ScratchDir dir;
    const std::string path = dir.file("log");
    {
        // The buffer takes over the descriptor. The inner scope ends its life before the file is
        // read back.
        JobLog buf(UniqueFd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0640)));
        buf.write("eins\n");
        buf.write("zwei\n");
        buf.closeFile();
        buf.write("drei\n"); // after close: memory only
        EXPECT_EQ(buf.str(), "eins\nzwei\ndrei\n");
    }
    EXPECT_EQ(readFile(path).value_or("?"), "eins\nzwei\n");

    // A descriptor opened for reading makes write(2) fail, which must cost only the file copy, not
    // the text in memory.
    JobLog readOnly(UniqueFd(::open(path.c_str(), O_RDONLY)));
    readOnly.write("vier\n"); // the file write fails
    EXPECT_EQ(readOnly.str(), "vier\n");
}

TEST_F(Jobs, IdentifiersAreUnixSecondsAndARisingCounter) {
    // The two clock readings bracket both starts, so the test also holds when a second passes in
    // between.
    const int64_t before = Time::now().seconds;
    std::string a = startJob("t", "A", [](ProgressWriter&) { return Result<ojson>(ojson(1)); });
    std::string b = startJob("t", "B", [](ProgressWriter&) { return Result<ojson>(ojson(2)); });
    const int64_t after = Time::now().seconds;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(a, m, std::regex("([1-9][0-9]*)-([1-9][0-9]*)"))) << a;
    EXPECT_GE(std::stoll(m[1]), before);
    EXPECT_LE(std::stoll(m[1]), after);
    // The counter goes up by one per start whatever the seconds do. This relies on no other job
    // being started between the two calls.
    EXPECT_EQ(testing::jobCounterOf(b), testing::jobCounterOf(a) + 1);
    // Both jobs must finish before the fixture takes their log directory away.
    waitForEnd(a);
    waitForEnd(b);
}

TEST_F(Jobs, RunningJobShowsItsLogSoFarThenEndsDone) {
    Gate gate;
    // Blocks between two writes, so the test can see a log that holds exactly the first line.
    std::string id = startJob("apt.check", "Paketquellen prüfen", [&](ProgressWriter& w) {
        w.write("$ apt-get update\n");
        gate.wait();
        w.write("fertig gelesen\n");
        ojson result = ojson::object();
        // "b" goes in before "a" on purpose: a result sorted by key on its way through the job
        // would show up below.
        result["b"] = 1;
        result["a"] = 2;
        return Result<ojson>(result);
    });
    // Wait until the first line is in the log, then look at the running job.
    proto::Job running;
    // Bounded polling: after 2000 rounds of at least 1 ms the loop gives up and the expectations
    // below report the empty log.
    for (int i = 0; i < 2000; ++i) {
        running = jobSnapshot(id).value();
        if (!running.log.empty())
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(running.status, "running");
    EXPECT_EQ(running.type, "apt.check");
    EXPECT_EQ(running.title, "Paketquellen prüfen");
    EXPECT_EQ(running.log, "$ apt-get update\n");
    // While the job runs, the answer carries the zero time as "ended" and has neither an "error"
    // nor a "result" key.
    EXPECT_EQ(jsonCompact(runAction("job.get", json{{"id", id}}).value()),
              fmt::format(R"({{"id":"{}","type":"apt.check","title":"Paketquellen prüfen",)"
                          R"("status":"running","started":"{}","ended":"0001-01-01T00:00:00Z",)"
                          R"("log":"$ apt-get update\n"}})",
                          id, formatRFC3339(running.started)));

    // Has to precede waitForEnd, which would otherwise run into its time limit.
    gate.open();
    proto::Job done = waitForEnd(id);
    EXPECT_EQ(done.status, "done");
    EXPECT_TRUE(done.error.empty());
    EXPECT_FALSE(done.ended.isZero());
    EXPECT_GE(done.ended, done.started);
    ASSERT_TRUE(done.result);
    EXPECT_EQ(jsonCompact(*done.result), R"({"b":1,"a":2})"); // the work's value as it was
    // The end marker brings its own leading newline, hence the blank line after text that already
    // ended in one.
    EXPECT_EQ(done.log, "$ apt-get update\nfertig gelesen\n\nFertig.\n");

    struct stat st {};
    ASSERT_EQ(::stat(logFile(id).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    // Read as soon as the status has changed, so the marker must be in the file before the job
    // reports its end.
    EXPECT_EQ(readFile(logFile(id)).value_or("?"), done.log);
}

TEST_F(Jobs, FailuresAndFaultsEndFailedWithTheMarker) {
    struct Case {
        const char* what;
        JobBody body;
        std::string error; // the whole text, or the prefix in front of a fault's description
        bool fault;
    };
    // Covers a returned error, a standard exception and a thrown int. The last has no what(), so a
    // handler for std::exception alone would miss it.
    const Case cases[] = {
        {"error value",
         [](ProgressWriter& w) -> Result<ojson> {
             w.write("$ certbot\n");
             return fail("certbot: kaputt");
         },
         "certbot: kaputt", false},
        {"exception",
         [](ProgressWriter&) -> Result<ojson> {
             // at() on an empty vector throws std::out_of_range. Its wording belongs to the
             // standard library, so only the prefix is compared.
             std::vector<int> none;
             return ojson(none.at(3));
         },
         "interner Fehler: ", true},
        {"foreign exception", [](ProgressWriter&) -> Result<ojson> { throw 42; },
         "interner Fehler: ", true},
    };
    for (const Case& c : cases) {
        std::string id = startJob("ssl.issue", "x", c.body);
        proto::Job job = waitForEnd(id);
        EXPECT_EQ(job.status, "failed") << c.what;
        if (c.fault) {
            EXPECT_TRUE(job.error.starts_with(c.error)) << c.what << ": " << job.error;
            EXPECT_GT(job.error.size(), c.error.size()) << c.what << ": no description";
        } else {
            EXPECT_EQ(job.error, c.error) << c.what;
        }
        EXPECT_FALSE(job.result) << c.what;
        // With a body that wrote nothing, the log is just this marker, including its leading
        // newline.
        EXPECT_TRUE(job.log.ends_with("\nFEHLER: " + job.error + "\n")) << c.what << job.log;
        EXPECT_EQ(readFile(logFile(id)).value_or("?"), job.log) << c.what;
    }
}

TEST_F(Jobs, ExistingLogFileIsAppendedTo) {
    // The next identifier is not known in advance, so pre-create files for the next few.
    const std::string probe =
        startJob("t", "probe", [](ProgressWriter&) { return Result<ojson>(ojson()); });
    waitForEnd(probe);
    const std::string seconds = probe.substr(0, probe.find('-'));
    const long next = testing::jobCounterOf(probe) + 1;
    // The counter is known but the second is not, so one file is made per possible second. A probe
    // "100-7" finished within second 100 gives 100-8, 101-8 and 102-8.
    for (int64_t s = std::stoll(seconds); s <= Time::now().seconds + 2; ++s)
        ASSERT_TRUE(writeFileAtomic(logFile(fmt::format("{}-{}", s, next)), "alt\n"));
    std::string id = startJob("t", "x", [](ProgressWriter& w) {
        w.write("neu\n");
        return Result<ojson>(ojson(true));
    });
    // If another job had taken this number, the prepared files would not match and the append
    // check would mean nothing.
    ASSERT_EQ(testing::jobCounterOf(id), next);
    waitForEnd(id);
    EXPECT_EQ(readFile(logFile(id)).value_or("?"), "alt\nneu\n\nFertig.\n");
}

// Does without the Jobs fixture because that would create the very directory this case needs to be
// absent.
TEST(JobsWithoutLogDir, RunInMemoryWhenTheJobsDirectoryIsMissing) {
    ScratchDir dir;
    EnvOverride log("PANEL_LOG", (dir.path + "/missing").c_str());
    std::string id = startJob("t", "x", [](ProgressWriter& w) {
        w.write("nur im Speicher\n");
        return Result<ojson>(ojson(1));
    });
    proto::Job job = waitForEnd(id);
    EXPECT_EQ(job.status, "done");
    EXPECT_EQ(job.log, "nur im Speicher\n\nFertig.\n");
    EXPECT_FALSE(std::filesystem::exists(dir.path + "/missing"));
}

TEST_F(Jobs, FinishedJobsArePrunedOnlyByALaterStartAfterSixHours) {
    // Whole seconds, so that the later step of one nanosecond past six hours is exact.
    const Time base{Time::now().seconds, 0};
    std::mutex clockMutex;
    Time clock = base;
    // Jobs read this clock from their own threads, hence the mutex. The function refers to locals,
    // so it must be replaced before they go out of scope.
    setJobClockForTest([&] {
        std::lock_guard lock(clockMutex);
        return clock;
    });
    auto setClock = [&](Time t) {
        std::lock_guard lock(clockMutex);
        clock = t;
    };
    auto quick = [](ProgressWriter&) { return Result<ojson>(ojson(0)); };

    Gate gate;
    std::string longRunning = startJob("t", "läuft", [&](ProgressWriter&) {
        gate.wait();
        return Result<ojson>(ojson(0));
    });
    std::string old = startJob("t", "alt", quick);
    waitForEnd(old); // ended at `base`

    // The age of `old` is now exactly 21600 seconds, and pruning asks for more than that.
    setClock(base.addSeconds(6 * 3600));
    EXPECT_TRUE(jobSnapshot(old)) << "kept while nothing new starts";
    std::string atLimit = startJob("t", "genau sechs Stunden", quick);
    waitForEnd(atLimit);
    EXPECT_TRUE(jobSnapshot(old)) << "exactly six hours is not more than six hours";

    // One nanosecond further `old` is over the limit, yet looking it up does not remove it; the
    // next startJob does, before it returns.
    setClock(Time{base.seconds + 6 * 3600, 1});
    EXPECT_TRUE(jobSnapshot(old)) << "without a new start";
    std::string later = startJob("t", "später", quick);
    auto gone = jobSnapshot(old);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().message(), errJobNotFound);
    EXPECT_TRUE(jobSnapshot(atLimit)) << "ended exactly at the new clock's -6h + 1ns";
    EXPECT_TRUE(jobSnapshot(longRunning)) << "running jobs are never pruned";
    EXPECT_TRUE(std::filesystem::exists(logFile(old))) << "log files stay";

    gate.open();
    waitForEnd(longRunning);
    waitForEnd(later);
    // Put back only after the last jobs have ended, because the end time is taken from this clock
    // too.
    setJobClockForTest(Time::now);
}

TEST_F(Jobs, JobGetParameters) {
    std::string id = startJob("t", "x", [](ProgressWriter&) { return Result<ojson>(ojson(1)); });
    waitForEnd(id);
    struct Case {
        json params;
        std::string error; // empty: found
    };
    // Key names match in any case and extra keys are ignored, but the identifier must match
    // exactly, trailing space included. A wrong type is refused as a bad parameter instead of
    // being looked up.
    const Case cases[] = {
        {json{{"id", id}}, ""},
        {json{{"ID", id}}, ""},
        {json{{"Id", id}, {"extra", 1}}, ""},
        {json{{"id", "1-999999"}}, std::string(errJobNotFound)},
        {json{{"id", id + " "}}, std::string(errJobNotFound)},
        {json(nullptr), std::string(errJobNotFound)}, // no params: the empty identifier
        {json{{"id", 5}}, "ungültige Parameter"},
        {json{{"id", json::array()}}, "ungültige Parameter"},
        {json::array(), "ungültige Parameter"},
        {json("id"), "ungültige Parameter"},
    };
    for (const Case& c : cases) {
        auto r = runAction("job.get", c.params);
        if (c.error.empty()) {
            ASSERT_TRUE(r) << c.params.dump() << ": " << r.error().message();
            EXPECT_EQ((*r)["id"], id);
            EXPECT_EQ((*r)["log"], "\nFertig.\n");
        } else {
            ASSERT_FALSE(r) << c.params.dump();
            EXPECT_EQ(r.error().message(), c.error) << c.params.dump();
        }
    }
}

TEST_F(Jobs, AnswerWithATailCutInsideACharacterStillEncodes) {
    // The text is 60002 bytes and the end marker adds 9, so 11 of 60011 are cut: five whole
    // characters and one lead byte.
    std::string id = startJob("t", "x", [](ProgressWriter& w) {
        std::string text;
        for (int i = 0; i < 30001; ++i)
            text += "ä";
        w.write(text);
        return Result<ojson>(ojson(0));
    });
    waitForEnd(id);
    // The tail starts with the second byte of an "ä"; the encoder replaces it with U+FFFD.
    std::string answer = jsonCompact(runAction("job.get", json{{"id", id}}).value());
    EXPECT_NE(answer.find("\"log\":\"…\\n\xEF\xBF\xBDä"), std::string::npos)
        << answer.substr(0, 300);
}

} // namespace
} // namespace zorna::agent

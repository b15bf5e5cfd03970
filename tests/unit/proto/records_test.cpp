/*
 * Checks the JSON form of jobs, package results and service states, mostly by comparing whole
 * texts, so that key order counts. Times are written with the offset of the local zone; the
 * expected texts therefore get theirs from local(), which runs the same formatter, and the tests
 * pass in any zone. Reading is looser than writing: keys match in any case, but a value of the
 * wrong type makes readJson fail.
 */
#include "proto/records.hpp"

#include <gtest/gtest.h>

namespace zorna::proto {
namespace {

Time at(const char* text) {
    return parseRFC3339(text).value();
}

// How the encoder writes that instant: with the offset of the local zone.
std::string local(const char* text) {
    return formatRFC3339(at(text));
}

// Empty result, error and log are left out, but "ended" is written even while the job runs. Its
// zero time appears as 0001-01-01T00:00:00Z without a local offset, which is why that text is a
// literal here.
TEST(JobJson, KeysInOrderAndEmptyMembersLeftOut) {
    Job running;
    running.id = "1766205000-1";
    running.type = "apt.check";
    running.title = "Paketquellen prüfen";
    running.status = "running";
    running.started = at("2026-12-20T05:30:00.5Z");
    const std::string started = local("2026-12-20T05:30:00.5Z");
    EXPECT_EQ(jsonCompact(toJson(running)),
              R"({"id":"1766205000-1","type":"apt.check","title":"Paketquellen prüfen",)"
              R"("status":"running","started":")" +
                  started + R"(","ended":"0001-01-01T00:00:00Z"})");

    // The copy keeps id, type, title and start, so the text differs only by the members set below.
    Job failed = running;
    failed.status = "failed";
    failed.ended = at("2026-12-20T05:31:00Z");
    failed.error = "apt-get: exit status 100";
    failed.log = "$ apt-get update\n";
    EXPECT_EQ(jsonCompact(toJson(failed)),
              R"({"id":"1766205000-1","type":"apt.check","title":"Paketquellen prüfen",)"
              R"("status":"failed","started":")" +
                  started + R"(","ended":")" + local("2026-12-20T05:31:00Z") +
                  R"(","error":"apt-get: exit status 100","log":"$ apt-get update\n"})");

    Job done = running;
    done.status = "done";
    done.result = ojson{{"domain", "example.com"}, {"ssl", true}};
    EXPECT_EQ(
        jsonCompact(toJson(done)),
        R"({"id":"1766205000-1","type":"apt.check","title":"Paketquellen prüfen",)"
        R"("status":"done","started":")" +
            started +
            R"(","ended":"0001-01-01T00:00:00Z","result":{"domain":"example.com","ssl":true}})");
}

TEST(JobJson, ReadsWhatItWritesAndRefusesWrongTypes) {
    Job job;
    job.id = "5-2";
    job.status = "done";
    // The text in between may carry another offset than +01:00, so the comparisons below are about
    // the instant: 05:30+01:00 is 04:30 in UTC.
    job.started = at("2026-12-20T05:30:00+01:00");
    job.ended = at("2026-12-20T05:31:00+01:00");
    job.result = ojson{{"packages", ojson::array()}, {"reboot_required", false}};
    job.log = "…\nx";
    Job back;
    // Going through text, not just through a JSON value, also tests the escaping of the line break
    // and the non-ASCII character in the log.
    ASSERT_TRUE(readJson(json::parse(jsonCompact(toJson(job))), back));
    EXPECT_EQ(back.id, "5-2");
    EXPECT_EQ(back.started, job.started);
    EXPECT_EQ(back.ended, job.ended);
    ASSERT_TRUE(back.result);
    EXPECT_EQ(jsonCompact(*back.result), R"({"packages":[],"reboot_required":false})");
    EXPECT_EQ(back.log, job.log);

    Job noResult;
    // A null result reads as no result at all, not as a result that holds null.
    ASSERT_TRUE(readJson(json{{"ID", "1-1"}, {"result", nullptr}}, noResult));
    EXPECT_EQ(noResult.id, "1-1");
    EXPECT_FALSE(noResult.result);

    // "gestern" has the right JSON type but is no time, and is refused like the others.
    for (const json& bad : {json{{"id", 1}}, json{{"ended", "gestern"}}, json{{"log", false}}}) {
        Job j;
        EXPECT_FALSE(readJson(bad, j)) << bad.dump();
    }
}

// Parsing into json sorts the keys of an object, which would put "checked" before "packages". For
// the two package job types the reader has to bring back the order of the record, or the text
// would change.
TEST(JobJson, PackageJobResultKeepsTheAgentsTextThroughADecode) {
    // As the agent writes it; the panel stores this text and must get it back unchanged.
    // Times are written with the local offset, so the text depends on the zone.
    const std::string result =
        R"({"packages":[{"name":"openssl","from":"3.0.15-1","to":"3.0.16-1","security":true}],)"
        R"("reboot_required":false,"checked":")" +
        local("2026-12-20T05:30:00.25Z") + R"("})";
    for (const char* type : {"apt.check", "apt.upgrade"}) {
        Job job;
        // Doubled braces stand for single ones in the format string. The braces inside result need
        // no doubling, as it is passed as an argument.
        ASSERT_TRUE(readJson(
            json::parse(fmt::format(R"({{"type":"{}","result":{}}})", type, result)), job));
        ASSERT_TRUE(job.result);
        EXPECT_EQ(jsonCompact(*job.result), result) << type;
    }
    // A job of another type gets no such treatment: "ssl" came first in the input, and the sorted
    // order with "domain" first is what remains.
    Job other;
    ASSERT_TRUE(readJson(
        json::parse(R"({"type":"ssl.issue","result":{"ssl":true,"domain":"a.de"}})"), other));
    EXPECT_EQ(jsonCompact(*other.result), R"({"domain":"a.de","ssl":true})");
}

// Without packages the list is written as [], not as null and not left out.
TEST(AptResultJson, PackagesAreAlwaysAList) {
    AptResult none;
    none.checked = at("2026-12-20T05:30:00Z");
    EXPECT_EQ(jsonCompact(toJson(none)), R"({"packages":[],"reboot_required":false,"checked":")" +
                                             local("2026-12-20T05:30:00Z") + R"("})");

    AptResult some = none;
    some.rebootRequired = true;
    some.packages = {{"openssl", "3.0.15-1", "3.0.16-1", true}};
    const std::string text = jsonCompact(toJson(some));
    EXPECT_EQ(text, R"({"packages":[{"name":"openssl","from":"3.0.15-1","to":"3.0.16-1",)"
                    R"("security":true}],"reboot_required":true,"checked":")" +
                        local("2026-12-20T05:30:00Z") + R"("})");
    AptResult back;
    ASSERT_TRUE(readJson(json::parse(text), back));
    ASSERT_EQ(back.packages.size(), 1u);
    EXPECT_EQ(back.packages[0].to, "3.0.16-1");
    EXPECT_TRUE(back.packages[0].security);
    EXPECT_TRUE(back.rebootRequired);
    EXPECT_EQ(back.checked, some.checked);

    AptResult wrong;
    // An object in place of the list is refused, and so is a list in which one package has text
    // for "security".
    EXPECT_FALSE(readJson(json{{"packages", json{{"name", "x"}}}}, wrong));
    EXPECT_FALSE(readJson(json{{"packages", json::array({json{{"security", "ja"}}})}}, wrong));
}

// Unlike the empty members of a job, an empty "enabled" is still written.
TEST(ServiceInfoJson, KeysInOrder) {
    EXPECT_EQ(jsonCompact(toJson(ServiceInfo{"php8.2-fpm", "active", ""})),
              R"({"name":"php8.2-fpm","active":"active","enabled":""})");
    ServiceInfo back;
    ASSERT_TRUE(
        readJson(json{{"Name", "nginx"}, {"ACTIVE", "failed"}, {"enabled", "static"}}, back));
    EXPECT_EQ(back.name, "nginx");
    EXPECT_EQ(back.active, "failed");
    EXPECT_EQ(back.enabled, "static");
    EXPECT_EQ(jsonCompact(toJson(JobStarted{"9-3"})), R"({"job":"9-3"})");
}

} // namespace
} // namespace zorna::proto

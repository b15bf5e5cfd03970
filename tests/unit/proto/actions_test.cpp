// The lines the panel sends and the answers the agent writes, as records encode and decode them.
#include "proto/actions.hpp"

#include <gtest/gtest.h>

namespace zorna::proto {
namespace {

// Both arguments deduce P, so a case that pairs an action with the params record of another action
// does not compile.
template <class P, class A> std::string line(const Action<P, A>& action, const P& params) {
    return encodeRequest(action.name, toJson(params));
}

// Whole lines are compared, so the spelling of the keys, their order and the absence of spaces are
// all checked. The key "php_settings" is missing from the domain.apply line because the record
// leaves those settings unset. Only service.action has capitalised keys.
TEST(ActionRequests, EachParamsRecordIsTheLineTheAgentExpects) {
    struct Case {
        std::string line, expected;
    } cases[] = {
        {line(actions::domainApply, DomainSpec{"example.com", "8.2", true, false}),
         R"({"action":"domain.apply","params":{"domain":"example.com","php":"8.2","www":true,"ssl":false}})"},
        {line(actions::domainDelete, DeleteParams{"example.com", "8.3"}),
         R"({"action":"domain.delete","params":{"domain":"example.com","php":"8.3"}})"},
        // "ssl" stays out, whatever the domain record says: the job turns it on.
        {line(actions::sslIssue, SslIssueParams{{"example.com", "8.2", true, true}, "a@b.de"}),
         R"({"action":"ssl.issue","params":{"domain":"example.com","php":"8.2","www":true,"email":"a@b.de"}})"},
        {line(actions::serviceAction, ServiceActionParams{"nginx", "reload"}),
         R"({"action":"service.action","params":{"Name":"nginx","Op":"reload"}})"},
        {line(actions::jobGet, JobGetParams{"1766205000-1"}),
         R"({"action":"job.get","params":{"id":"1766205000-1"}})"},
        {line(actions::panelUpdate, UpdateParams{"update-1.zip"}),
         R"({"action":"panel.update","params":{"file":"update-1.zip"}})"},
        {line(actions::dbCreate, DbCreateParams{"w_example_com", "shop"}),
         R"({"action":"db.create","params":{"sys_user":"w_example_com","name":"shop"}})"},
        {line(actions::dbPassword, DbNameParams{"example_com_shop"}),
         R"({"action":"db.password","params":{"name":"example_com_shop"}})"},
        {line(actions::dbDelete, DbNameParams{"example_com_shop"}),
         R"({"action":"db.delete","params":{"name":"example_com_shop"}})"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.line, c.expected);
}

// Requests are written with "Name" and "Op", but reading takes other spellings too. The third case
// holds both "Name" and "name": the lower-case key must win, giving "exact", while "OP" still
// fills op because no closer match is there.
TEST(ActionRequests, ServiceActionKeysAreReadWithoutCaseAnExactOneFirst) {
    struct Case {
        const char* params;
        const char* name;
        const char* op;
    } cases[] = {
        {R"({"Name":"nginx","Op":"reload"})", "nginx", "reload"},
        {R"({"name":"nginx","op":"reload"})", "nginx", "reload"},
        {R"({"Name":"upper","name":"exact","OP":"stop"})", "exact", "stop"},
    };
    for (const Case& c : cases) {
        // A new record for each case, so that a key that was not read shows up as a wrong value
        // and not as the one left by the case before.
        ServiceActionParams p;
        ASSERT_TRUE(readJson(json::parse(c.params), p)) << c.params;
        EXPECT_EQ(p.name, c.name) << c.params;
        EXPECT_EQ(p.op, c.op) << c.params;
    }
}

// The record written, then read back and written again: both texts must be the agent's.
template <class T> std::pair<std::string, std::string> writtenAndReadBack(const T& value) {
    // T may be a ListOrNull as well as a record, so the text can be null or an array and not just
    // an object.
    const std::string text = jsonCompact(writeValue(value));
    // Starts out empty, so whatever the second text holds beyond the defaults has come through the
    // first one.
    T back{};
    // A failed read is returned as the second text instead of ending the test: this runs while the
    // table of cases is being built, and the comparison there then fails and prints the message.
    if (auto r = readValue(json::parse(text), back); !r)
        return {text, "error: " + r.error().message()};
    return {text, jsonCompact(writeValue(back))};
}

// Empty lists have three written forms, and each must survive the round trip: DomainDeleted leaves
// "databases" out, DbList writes [], and an empty ListOrNull is null. A reader has to take the
// absent key and the null as an empty list, or the second text would differ.
TEST(ActionAnswers, EachAnswerRecordReadsBackAsTheAgentWroteIt) {
    struct Case {
        std::pair<std::string, std::string> texts;
        std::string expected;
    } cases[] = {
        {writtenAndReadBack(Pong{"1.4.0"}), R"({"version":"1.4.0"})"},
        {writtenAndReadBack(DomainApplied{"w_example_com"}), R"({"user":"w_example_com"})"},
        {writtenAndReadBack(DomainDeleted{"/var/www/.deleted/example.com-20261220-053000", {}}),
         R"({"archive":"/var/www/.deleted/example.com-20261220-053000"})"},
        {writtenAndReadBack(DomainDeleted{
             "/var/www/.deleted/a.de-1",
             {"/var/www/.deleted/a_de_shop-1.sql", "/var/www/.deleted/a_de_wp-1.sql"}}),
         R"({"archive":"/var/www/.deleted/a.de-1","databases":["/var/www/.deleted/a_de_shop-1.sql","/var/www/.deleted/a_de_wp-1.sql"]})"},
        {writtenAndReadBack(JobStarted{"9-3"}), R"({"job":"9-3"})"},
        {writtenAndReadBack(ListOrNull<ServiceInfo>{}), "null"},
        {writtenAndReadBack(ListOrNull<ServiceInfo>{{{"nginx", "active", "enabled"}}}),
         R"([{"name":"nginx","active":"active","enabled":"enabled"}])"},
        {writtenAndReadBack(ListOrNull<std::string>{{"8.2", "8.3"}}), R"(["8.2","8.3"])"},
        {writtenAndReadBack(UpdateStarted{"zorna-update-1766205000"}),
         R"({"unit":"zorna-update-1766205000"})"},
        {writtenAndReadBack(UpdateLog{"kurz\n"}), R"({"log":"kurz\n"})"},
        {writtenAndReadBack(DbList{}), R"({"databases":[]})"},
        {writtenAndReadBack(DbList{{{"example_com_shop", "example_com_shop", 2637824}}}),
         R"({"databases":[{"name":"example_com_shop","user":"example_com_shop","size":2637824}]})"},
        {writtenAndReadBack(DbCredentials{"example_com_shop", "example_com_shop", "pw"}),
         R"({"name":"example_com_shop","user":"example_com_shop","password":"pw"})"},
        {writtenAndReadBack(DbDeleted{"/var/www/.deleted/example_com_shop-1.sql"}),
         R"({"dump":"/var/www/.deleted/example_com_shop-1.sql"})"},
    };
    for (const Case& c : cases) {
        // A mismatch here lies in writing. If only the next comparison fails, reading has lost or
        // changed a value, or has refused the text.
        EXPECT_EQ(c.texts.first, c.expected);
        EXPECT_EQ(c.texts.second, c.expected);
    }
}

// A value of the wrong JSON type must fail the whole read, so that a caller never goes on with a
// default in its place. The first case has the bad value two levels down, in a list element's
// "size", and the failure still has to reach the top.
TEST(ActionAnswers, WrongTypesAreRefused) {
    DbList list;
    EXPECT_FALSE(readJson(json::parse(R"({"databases":[{"size":"big"}]})"), list));
    DbCredentials made;
    EXPECT_FALSE(readJson(json::parse(R"({"password":7})"), made));
    DomainDeleted deleted;
    // A single string is not taken as a list of one.
    EXPECT_FALSE(
        readJson(json::parse(R"({"databases":"/var/www/.deleted/a_de_shop-1.sql"})"), deleted));
    // Here the array itself is right, but its element is a number where a path is expected.
    EXPECT_FALSE(readJson(json::parse(R"({"databases":[1]})"), deleted));
    DomainApplied applied;
    EXPECT_FALSE(readJson(json::parse(R"({"user":["w_a"]})"), applied));
    SslIssueParams ssl;
    // "email" belongs to this record alone, while "www" in the next check is one of the domain
    // fields it carries along. A failure in either part must make the read fail.
    EXPECT_FALSE(readJson(json::parse(R"({"domain":"a.de","email":1})"), ssl));
    EXPECT_FALSE(readJson(json::parse(R"({"www":"yes","email":"a@b.de"})"), ssl));
}

} // namespace
} // namespace zorna::proto

#include <stdexcept>

#include <gtest/gtest.h>

#include "agent/server.hpp"

namespace zorna::agent {
namespace {

struct Params {
    std::string name;
    int64_t count = 0;
};
Result<> readJson(const json& j, Params& p) {
    TRY(readField(j, "name", p.name));
    TRY(readField(j, "count", p.count));
    return {};
}

TEST(AgentDispatch, HandlerErrorsFaultsAndDecoding) {
    registerAction("test.throw",
                   [](const json&) -> Result<ojson> { throw std::runtime_error("kaputt"); });
    registerAction("test.fail", [](const json&) -> Result<ojson> { return fail(""); });
    registerAction("test.nodata", [](const json&) -> Result<ojson> { return noData(); });
    registerAction("test.null", [](const json&) -> Result<ojson> { return ojson(nullptr); });
    registerAction("test.echo", [](const json& params) -> Result<ojson> {
        Params p;
        TRY(decode(params, p));
        return ojson{{"name", p.name}, {"count", p.count}};
    });
    struct Case {
        const char* line;
        const char* answer;
    } cases[] = {
        {R"({"action":"test.throw"})", R"({"ok":false,"error":"interner Fehler: kaputt"})"},
        // An empty error text leaves the key out.
        {R"({"action":"test.fail"})", R"({"ok":false})"},
        {R"({"action":"test.nodata"})", R"({"ok":true})"},
        {R"({"action":"test.null"})", R"({"ok":true,"data":null})"},
        {R"({"action":"test.echo"})", R"({"ok":true,"data":{"name":"","count":0}})"},
        {R"({"action":"test.echo","params":null})", R"({"ok":true,"data":{"name":"","count":0}})"},
        {R"({"action":"test.echo","params":{"NAME":"a<b","count":2,"x":1}})",
         R"({"ok":true,"data":{"name":"a\u003cb","count":2}})"},
        {R"({"action":"test.echo","params":{"count":"2"}})",
         R"({"ok":false,"error":"ungültige Parameter"})"},
        {R"({"action":"test.echo","params":[1]})", R"({"ok":false,"error":"ungültige Parameter"})"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(answerLine(c.line), c.answer) << c.line;
    // A fault inside one handler leaves the registry working.
    EXPECT_EQ(answerLine(R"({"action":"test.echo","params":{"name":"x"}})"),
              R"({"ok":true,"data":{"name":"x","count":0}})");
}

TEST(AgentDispatch, RegisteringAgainReplaces) {
    registerAction("test.replace", [](const json&) -> Result<ojson> { return ojson(1); });
    registerAction("test.replace", [](const json&) -> Result<ojson> { return ojson(2); });
    EXPECT_EQ(answerLine(R"({"action":"test.replace"})"), R"({"ok":true,"data":2})");
}

} // namespace
} // namespace zorna::agent

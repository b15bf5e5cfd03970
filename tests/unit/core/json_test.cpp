/*
 * Pins the exact JSON text the encoder produces and the rules for reading JSON into structs.
 * Sample and Wrapper are described by tuples of key names and member pointers; readFields and
 * writeFields walk such a tuple, so one list serves both directions. readJson and toJson bind
 * Sample to its list, and the round trip test sends one record through both.
 */
#include <gtest/gtest.h>

#include "core/json.hpp"

namespace zorna {
namespace {

TEST(JsonEncoding, EscapesHtmlAndLineSeparatorsAndReplacesInvalidUtf8) {
    struct Case {
        std::string text, encoded;
    } cases[] = {
        {"a<b>&c", R"("a\u003cb\u003e\u0026c")"},
        {"line\xE2\x80\xA8sep\xE2\x80\xA9", R"("line\u2028sep\u2029")"},
        {"bad\xFF", "\"bad\xEF\xBF\xBD\""},
        {"umlaut ä €", "\"umlaut ä €\""},
        {"quote\" back\\ nl\n", R"("quote\" back\\ nl\n")"},
    };
    // The byte FF can't occur in UTF-8 and comes out as EF BF BD, which is U+FFFD. Valid text
    // beyond ASCII stays as it is, apart from the two line separators.
    for (const Case& c : cases)
        EXPECT_EQ(jsonCompact(ojson(c.text)), c.encoded) << c.text;
}

TEST(JsonEncoding, KeepsInsertionOrderAndIndentsByTwoWithoutFinalNewline) {
    ojson doc = ojson::object();
    doc["zeta"] = 1;
    doc["alpha"] = ojson::array();
    doc["map"] = ojson::object();
    doc["list"] = nullptr;
    EXPECT_EQ(jsonCompact(doc), R"({"zeta":1,"alpha":[],"map":{},"list":null})");
    EXPECT_EQ(jsonIndented(doc),
              "{\n  \"zeta\": 1,\n  \"alpha\": [],\n  \"map\": {},\n  \"list\": null\n}");
}

struct Sample {
    std::string name;
    bool flag = false;
    // The default is not zero, so a null that leaves the field alone can be told from one that
    // resets it.
    int64_t count = 7;
    std::vector<std::string> tags;
    std::optional<std::vector<int>> numbers;
    Time when;
};

// The order here is the order of the written keys and of reading. A member left out of the list
// would be neither written nor read.
constexpr std::tuple sampleFields{field("name", &Sample::name),       field("flag", &Sample::flag),
                                  field("count", &Sample::count),     field("tags", &Sample::tags),
                                  field("numbers", &Sample::numbers), field("when", &Sample::when)};

Result<> readJson(const json& j, Sample& s) {
    return readFields(j, s, sampleFields);
}

struct Wrapper {
    Sample inner;
    std::vector<Sample> list;
};

// The reverse of the struct's order, so that the output shows which of the two is followed.
constexpr std::tuple wrapperFields{field("list", &Wrapper::list), field("inner", &Wrapper::inner)};

ojson toJson(const Sample& s) {
    return writeFields(s, sampleFields);
}

TEST(JsonDecoding, MatchesKeysWithoutCaseExactFirstAndKeepsDefaultsForNull) {
    Sample s;
    auto parsed = parseJson(
        R"({"NAME":"upper","name":"exact","Flag":true,"count":null,"extra":1,"numbers":[1,2],
            "when":"2026-12-20T05:00:00.5+01:00"})");
    ASSERT_TRUE(parsed);
    ASSERT_TRUE(readJson(*parsed, s));
    // "NAME" comes first in the text and matches without regard to case, yet the exact key wins.
    EXPECT_EQ(s.name, "exact");
    EXPECT_TRUE(s.flag);
    EXPECT_EQ(s.count, 7);
    EXPECT_TRUE(s.tags.empty());
    ASSERT_TRUE(s.numbers);
    EXPECT_EQ(*s.numbers, (std::vector<int>{1, 2}));
    // 05:00 at +01:00 is 04:00Z. 1797768000 is 12:00Z on that day, so eight hours are taken off.
    EXPECT_EQ(s.when.seconds, 1797768000 - 8 * 3600); // 04:00Z
    EXPECT_EQ(s.when.nanos, 500000000);
}

TEST(JsonDecoding, RejectsWrongTypes) {
    // The last three numbers lie outside int64_t, whose limits are about 9.22e18 either way. They
    // are still valid JSON, so the refusal has to come from reading the field and not from the
    // parser.
    const char* bad[] = {
        R"({"name":5})",           R"({"flag":"true"})",
        R"({"count":1.5})",        R"({"tags":"a"})",
        R"({"tags":[1]})",         R"({"numbers":{}})",
        R"({"when":"yesterday"})", R"({"count":99999999999999999999})",
        R"({"count":1e300})",      R"({"count":-1e19})",
    };
    for (const char* text : bad) {
        Sample s;
        auto parsed = parseJson(text);
        ASSERT_TRUE(parsed) << text;
        EXPECT_FALSE(readJson(*parsed, s)) << text;
    }
}

TEST(JsonFields, WriteInListOrderWithRecordsListsAndAbsentOptionals) {
    Sample s;
    s.name = "a<b";
    s.tags = {"x"};
    s.when = Time::fromUnix(0);
    const std::string when = formatRFC3339(s.when);
    const std::string sample = R"({"name":"a\u003cb","flag":false,"count":7,"tags":["x"],)"
                               R"("numbers":null,"when":")" +
                               when + R"("})";
    EXPECT_EQ(jsonCompact(toJson(s)), sample);
    // An empty list is written as [], an absent one as null, so the two stay distinct.
    s.numbers = std::vector<int>{};
    EXPECT_NE(jsonCompact(toJson(s)).find(R"("numbers":[])"), std::string::npos);
    // Back to absent, because the expected text in sample has null for the numbers.
    s.numbers.reset();

    // Nested records go through their toJson; the list's order, not the struct's, decides.
    Wrapper w{s, {}};
    EXPECT_EQ(jsonCompact(writeFields(w, wrapperFields)), R"({"list":[],"inner":)" + sample + "}");

    Sample back;
    ASSERT_TRUE(readJson(json::parse(jsonCompact(toJson(s))), back));
    EXPECT_EQ(jsonCompact(toJson(back)), sample);
}

TEST(JsonFields, ReadingStopsAtTheFirstWrongFieldAndNamesIt) {
    Sample s;
    // Both count and tags have the wrong type. count stands earlier in sampleFields, so the error
    // names it and tags is never reached.
    auto r = readJson(json::parse(R"({"name":"set","count":"x","tags":5})"), s);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("count"), std::string::npos) << r.error().message();
    EXPECT_EQ(r.error().message().find("tags"), std::string::npos) << r.error().message();
    EXPECT_EQ(s.name, "set"); // read before the fault, in the list's order
    EXPECT_TRUE(s.tags.empty());
}

TEST(JsonDecoding, ParseErrorCarriesParserDescription) {
    auto r = parseJson("{\"a\":");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("parse error"), std::string::npos) << r.error().message();
}

} // namespace
} // namespace zorna

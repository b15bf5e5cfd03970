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

constexpr auto jsonFields(const Sample&) {
    return std::tuple{field("name", &Sample::name),       field("flag", &Sample::flag),
                      field("count", &Sample::count),     field("tags", &Sample::tags),
                      field("numbers", &Sample::numbers), field("when", &Sample::when)};
}

struct Wrapper {
    Sample inner;
    std::vector<Sample> list;
};

constexpr std::tuple wrapperFields{field("list", &Wrapper::list), field("inner", &Wrapper::inner)};
constexpr auto jsonFields(const Wrapper&) {
    return wrapperFields;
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

// A record with every option: members left out while empty, a map, and a member read and
// written by functions of its own that writes it only while another member is set.
struct Optioned {
    std::string note{};
    std::vector<int> list{};
    std::optional<std::vector<int>> maybe{};
    std::map<std::string, int> counts{};
    std::string mode{};
    int level = 0; // written as text, and only while `mode` is set
};

constexpr auto jsonFields(const Optioned&) {
    return std::tuple{field("note", &Optioned::note).omitWhenEmpty(),
                      field("list", &Optioned::list).omitWhenEmpty(),
                      field("maybe", &Optioned::maybe).omitWhenEmpty(),
                      field("counts", &Optioned::counts),
                      field("mode", &Optioned::mode),
                      field("level", &Optioned::level)
                          .readBy([](const json& v, Optioned& out) -> Result<> {
                              if (!v.is_string())
                                  return fail("Text erwartet");
                              out.level = std::stoi(v.get<std::string>());
                              return {};
                          })
                          .writeBy([](const Optioned& o) -> std::optional<ojson> {
                              if (o.mode.empty())
                                  return std::nullopt;
                              return std::to_string(o.level);
                          })};
}

TEST(JsonFields, OptionsLeaveOutEmptyMembersAndCustomOnesDecide) {
    struct Case {
        Optioned record;
        std::string encoded;
    } cases[] = {
        {{}, R"({"counts":{},"mode":""})"},
        {{.maybe = std::vector<int>{}, .level = 3}, R"({"maybe":[],"counts":{},"mode":""})"},
        {{.note = "n",
          .list = {1},
          .counts = {{"zz", 1}, {"Aa", 2}, {"a", 3}},
          .mode = "m",
          .level = 12},
         R"({"note":"n","list":[1],"counts":{"Aa":2,"a":3,"zz":1},"mode":"m","level":"12"})"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(jsonCompact(toJson(c.record)), c.encoded);
        Optioned back;
        ASSERT_TRUE(readJson(json::parse(c.encoded), back)) << c.encoded;
        EXPECT_EQ(jsonCompact(toJson(back)), c.encoded);
    }

    // The field's reader sees only a value that is there and not null; its error names the key.
    Optioned o{.level = 5};
    ASSERT_TRUE(readJson(json::parse(R"({"LEVEL":null})"), o));
    EXPECT_EQ(o.level, 5);
    auto wrong = readJson(json::parse(R"({"level":7})"), o);
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().message(), "level: Text erwartet");
}

TEST(JsonFields, ReadKeptKeepsWhatReadsAndReadsListsOfRecordsItemByItem) {
    Wrapper w;
    readKept(json::parse(R"({"inner":{"name":"x"},
        "list":[{"name":5,"flag":true,"count":"bad","tags":["t"]},7,{"tags":[1],"name":"c"}]})"),
             w);
    EXPECT_EQ(w.inner.name, "x");
    ASSERT_EQ(w.list.size(), 3u);
    EXPECT_EQ(w.list[0].name, ""); // the wrong members stay at their defaults
    EXPECT_EQ(w.list[0].count, 7);
    EXPECT_TRUE(w.list[0].flag); // and those after them are still read
    EXPECT_EQ(w.list[0].tags, std::vector<std::string>{"t"});
    EXPECT_EQ(w.list[1].name, ""); // no object: a default record
    EXPECT_EQ(w.list[2].name, "c");
    EXPECT_TRUE(w.list[2].tags.empty());

    Wrapper untouched;
    readKept(json::parse(R"({"list":{"name":"a"},"inner":[1]})"), untouched);
    EXPECT_TRUE(untouched.list.empty());
    EXPECT_EQ(untouched.inner.name, "");
}

TEST(JsonDecoding, ParseErrorCarriesParserDescription) {
    auto r = parseJson("{\"a\":");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("parse error"), std::string::npos) << r.error().message();
}

} // namespace
} // namespace zorna

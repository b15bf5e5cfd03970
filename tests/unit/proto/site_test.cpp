/*
 * Checks how PHP settings are read, written and bounded, and how they travel inside a domain
 * record. Reading is strict about keys and types but not about ranges, which two separate checks
 * test afterwards, one for the panel and one for the agent. Inside a domain record, settings that
 * are absent and settings that are empty mean different things, so both reading and writing must
 * keep them apart.
 */
#include "proto/site.hpp"

#include <gtest/gtest.h>

#include "proto/domain.hpp"

namespace zorna::proto {
namespace {

// TRY hands a refusal straight to the caller, so the settings are returned only after a complete
// read.
Result<PhpSettings> decode(std::string_view text) {
    PhpSettings s;
    json j = json::parse(text);
    TRY(readJson(j, s));
    return s;
}

// Set values come out in a fixed order, whatever the order in the input, and a null counts as not
// set. An unknown key is refused even when its value is null, and a known one in other letter case
// is unknown.
TEST(PhpSettingsCodec, ReadsStrictlyAndWritesOnlyWhatIsSet) {
    struct Case {
        std::string_view in;
        std::string_view out; // the written form, or the refusal's text
        bool refused = false;
    };
    // The largest unsigned 64-bit number does not fit the signed field and is read as the largest
    // signed one. Wrapping would turn it into -1. Types are not converted either way: a number
    // refuses true, and display_errors refuses 1.
    const Case cases[] = {
        {R"({})", R"({})"},
        {R"({"display_errors": true, "max_input_vars": 3000, "memory_limit": 256,
             "post_max_size": 128, "upload_max_filesize": 100, "max_execution_time": 120})",
         R"({"memory_limit":256,"upload_max_filesize":100,"post_max_size":128,)"
         R"("max_execution_time":120,"max_input_vars":3000,"display_errors":true})"},
        {R"({"display_errors": false})", R"({"display_errors":false})"},
        {R"({"memory_limit": null, "upload_max_filesize": 2})", R"({"upload_max_filesize":2})"},
        // Out of range is read: the bounds are each side's own check.
        {R"({"memory_limit": 0})", R"({"memory_limit":0})"},
        {R"({"memory_limit": -5})", R"({"memory_limit":-5})"},
        {R"({"memory_limit": 18446744073709551615})", R"({"memory_limit":9223372036854775807})"},
        {R"({"memory_limit": 256, "short_open_tag": 1})",
         "ungültige PHP-Einstellung short_open_tag", true},
        {R"({"Memory_Limit": 256})", "ungültige PHP-Einstellung Memory_Limit", true},
        {R"({"disable_functions": null})", "ungültige PHP-Einstellung disable_functions", true},
        {R"({"memory_limit": "256M"})", "ungültige PHP-Einstellung memory_limit", true},
        {R"({"memory_limit": 256.5})", "ungültige PHP-Einstellung memory_limit", true},
        {R"({"memory_limit": true})", "ungültige PHP-Einstellung memory_limit", true},
        {R"({"display_errors": 1})", "ungültige PHP-Einstellung display_errors", true},
        {R"({"display_errors": "on"})", "ungültige PHP-Einstellung display_errors", true},
        {R"([])", "PHP-Einstellungen: Objekt erwartet", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        auto s = decode(c.in);
        if (c.refused) {
            // An accepted result has no error to read, so the test must stop here.
            ASSERT_FALSE(s);
            EXPECT_EQ(s.error().message(), c.out);
            EXPECT_EQ(s.error().kind(), ErrorKind::refused);
            continue;
        }
        ASSERT_TRUE(s) << s.error().message();
        EXPECT_EQ(jsonCompact(toJson(*s)), c.out);
    }
}

// Both checks must accept and refuse the same settings. They differ in wording only: for a value
// out of range the panel's text gives the bounds, the agent's just names the setting. When
// post_max_size is below upload_max_filesize, both use the same text.
TEST(PhpSettingsCheck, BoundsInEachSidesWords) {
    struct Case {
        PhpSettings settings;
        std::string_view panel; // empty: accepted
        std::string_view agent;
    };
    // The second and third rows sit on the lower and upper bounds, which are allowed, and the rows
    // after them step just outside, such as 31 and 2049 for memory_limit. Fields not named in a
    // row stay unset and are not checked, so each of these rows breaks one rule.
    const Case cases[] = {
        {{}, "", ""},
        {{.memoryLimit = 32,
          .uploadMaxFilesize = 1,
          .postMaxSize = 1,
          .maxExecutionTime = 1,
          .maxInputVars = 1000},
         "",
         ""},
        {{.memoryLimit = 2048,
          .uploadMaxFilesize = 2048,
          .postMaxSize = 2048,
          .maxExecutionTime = 3600,
          .maxInputVars = 100000,
          .displayErrors = true},
         "",
         ""},
        {{.memoryLimit = 31},
         "memory_limit muss zwischen 32 und 2048 liegen",
         "ungültige PHP-Einstellung memory_limit"},
        {{.memoryLimit = 2049},
         "memory_limit muss zwischen 32 und 2048 liegen",
         "ungültige PHP-Einstellung memory_limit"},
        {{.uploadMaxFilesize = 0},
         "upload_max_filesize muss zwischen 1 und 2048 liegen",
         "ungültige PHP-Einstellung upload_max_filesize"},
        {{.postMaxSize = 2049},
         "post_max_size muss zwischen 1 und 2048 liegen",
         "ungültige PHP-Einstellung post_max_size"},
        {{.maxExecutionTime = 0},
         "max_execution_time muss zwischen 1 und 3600 liegen",
         "ungültige PHP-Einstellung max_execution_time"},
        {{.maxExecutionTime = 3601},
         "max_execution_time muss zwischen 1 und 3600 liegen",
         "ungültige PHP-Einstellung max_execution_time"},
        {{.maxInputVars = 999},
         "max_input_vars muss zwischen 1000 und 100000 liegen",
         "ungültige PHP-Einstellung max_input_vars"},
        {{.maxInputVars = 100001},
         "max_input_vars muss zwischen 1000 und 100000 liegen",
         "ungültige PHP-Einstellung max_input_vars"},
        {{.uploadMaxFilesize = 100, .postMaxSize = 99},
         "post_max_size muss mindestens so groß sein wie upload_max_filesize",
         "post_max_size muss mindestens so groß sein wie upload_max_filesize"},
        {{.uploadMaxFilesize = 100, .postMaxSize = 100}, "", ""},
        // Either alone is PHP's default for the other: nothing to compare.
        {{.uploadMaxFilesize = 2048}, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(jsonCompact(toJson(c.settings)));
        auto panel = checkPhpSettings(c.settings);
        auto agent = checkPhpSettingsSent(c.settings);
        // Success is turned into an empty text, so one comparison covers both outcomes: an
        // unexpected refusal shows its message, and a missing one shows up as empty.
        EXPECT_EQ(panel ? "" : panel.error().message(), c.panel);
        EXPECT_EQ(agent ? "" : agent.error().message(), c.agent);
        // The error is looked at only if the check failed, because || stops at a success.
        EXPECT_TRUE(panel || panel.error().kind() == ErrorKind::refused);
        EXPECT_TRUE(agent || agent.error().kind() == ErrorKind::refused);
    }
}

// An unset phpSettings writes no key, while an empty one writes {}. If the two were written alike,
// the receiver could not tell "leave the settings as they are" from "remove them all".
TEST(DomainSpecPhpSettings, AbsentKeepsEmptyClears) {
    DomainSpec plain{.domain = "example.com", .php = "8.2", .www = true};
    EXPECT_EQ(jsonCompact(toJson(plain)),
              R"({"domain":"example.com","php":"8.2","www":true,"ssl":false})");
    DomainSpec cleared = plain;
    cleared.phpSettings = PhpSettings{};
    EXPECT_EQ(jsonCompact(toJson(cleared)),
              R"({"domain":"example.com","php":"8.2","www":true,"ssl":false,"php_settings":{}})");

    struct Case {
        std::string_view in;
        std::optional<PhpSettings> read;
    };
    // A null is read like an absent key, so only an object, even an empty one, sets the field.
    const Case cases[] = {
        {R"({"domain":"example.com"})", std::nullopt},
        {R"({"domain":"example.com","php_settings":null})", std::nullopt},
        {R"({"domain":"example.com","php_settings":{}})", PhpSettings{}},
        {R"({"domain":"example.com","php_settings":{"memory_limit":256}})",
         PhpSettings{.memoryLimit = 256}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        // A new record each time, so that the unset result of the first two cases cannot be hidden
        // by, or come from, an earlier read.
        DomainSpec spec;
        ASSERT_TRUE(readJson(json::parse(c.in), spec));
        EXPECT_EQ(spec.phpSettings, c.read);
    }
    DomainSpec spec;
    // A refusal from the nested settings must come out of the domain record's read with its kind
    // and text intact, so that the caller learns which setting was wrong.
    auto wrong = readJson(json::parse(R"({"domain":"example.com","php_settings":{"x":1}})"), spec);
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().kind(), ErrorKind::refused);
    EXPECT_TRUE(wrong.error().is("ungültige PHP-Einstellung x"));
}

} // namespace
} // namespace zorna::proto

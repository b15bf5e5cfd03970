/*
 * Checks which domain names validDomain accepts and how a DomainSpec is read from JSON and written
 * back. The name table works mostly in pairs around a limit, one name that just fits and one that
 * is just over it. Shell characters, path parts, line breaks and NUL bytes are refused along with
 * upper case and non-ASCII letters; an international name passes only in its "xn--" form.
 */
#include "proto/domain.hpp"

#include <gtest/gtest.h>

namespace zorna::proto {
namespace {

TEST(ValidDomain, Table) {
    const std::string label63(63, 'a');
    const std::string label64(64, 'a');
    // 62 + 61 + 61 + 63 letters, three dots between them and ".de" make 253. With one more "e"
    // each label is still short enough, so only the total length can be the reason for the
    // refusal.
    const std::string name253 = std::string(62, 'a') + "." + std::string(61, 'b') + "." +
                                std::string(61, 'c') + "." + std::string(63, 'd') + ".de";
    ASSERT_EQ(name253.size(), 253u);
    struct Case {
        // A std::string carries its length, so the entry with a NUL inside reaches validDomain
        // with all its 15 bytes.
        std::string name;
        bool valid;
    };
    const Case cases[] = {
        {"a.de", true},
        {"a.d", false},
        {"ab.", false},
        {"example.com", true},
        {"sub.example.co", true},
        {"my-site.example.com", true},
        {"123.example.com", true},
        {name253, true},
        {name253 + "e", false},
        {label63 + ".example.com", true},
        {label64 + ".example.com", false},
        {"-site.example.com", false},
        {"site-.example.com", false},
        {"example..com", false},
        {".example.com", false},
        {"example.com.", false},
        {"localhost", false},
        {"example.c", false},
        {"example.c0m", false},
        {"example.123", false},
        {"example.xn--p1ai", true},
        {"xn--mnchen-3ya.de", true},
        {"example.xn--", false},
        {"example." + std::string(63, 'z'), true},
        {"example." + std::string(64, 'z'), false},
        {"example.xn--" + std::string(59, 'a'), true},
        {"example.xn--" + std::string(60, 'a'), false},
        {"Example.com", false},
        {"example.COM", false},
        {"example.com\n", false},
        {"exa\nmple.com", false},
        {"example.com;reboot", false},
        {"$(id).example.com", false},
        {"a`b`.example.com", false},
        {"a|b.example.com", false},
        {"a b.example.com", false},
        {"../example.com", false},
        {"etc/passwd.de", false},
        {"..", false},
        {"a_b.example.com", false},
        {"münchen.de", false},
        {std::string("a\0b.example.com", 15), false},
        {"", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(validDomain(c.name), c.valid) << '"' << c.name << '"';
}

TEST(DomainSpec, JsonRoundTripAndWrongTypes) {
    DomainSpec spec;
    // Keys match in any case, the unknown "other" is skipped, and the missing "ssl" stays false.
    // Writing gives all four keys in lower case.
    auto parsed = json::parse(R"({"Domain":"example.com","PHP":"8.2","www":true,"other":1})");
    ASSERT_TRUE(readJson(parsed, spec));
    EXPECT_EQ(spec.domain, "example.com");
    EXPECT_EQ(spec.php, "8.2");
    EXPECT_TRUE(spec.www);
    EXPECT_FALSE(spec.ssl);
    EXPECT_EQ(jsonCompact(toJson(spec)),
              R"({"domain":"example.com","php":"8.2","www":true,"ssl":false})");

    // Nothing is converted: 8.2 is not taken as the text "8.2", nor 1 as true.
    for (const char* bad : {R"({"domain":1})", R"({"php":8.2})", R"({"www":"yes"})", R"({"ssl":1})",
                            R"({"domain":["a.de"]})"}) {
        DomainSpec s;
        EXPECT_FALSE(readJson(json::parse(bad), s)) << bad;
    }
}

} // namespace
} // namespace zorna::proto

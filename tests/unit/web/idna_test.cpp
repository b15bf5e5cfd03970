#include "web/idna.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace zorna::web {
namespace {

const std::optional<std::string> refused = std::nullopt;

TEST(Idna, AsciiForm) {
    using namespace std::string_literals;
    struct Case {
        const char* what;
        std::string typed;
        std::optional<std::string> ascii;
    } cases[] = {
        {"umlaut", "bücher.de", "xn--bcher-kva.de"},
        {"umlaut in an inner label", "shop.bücher.de", "shop.xn--bcher-kva.de"},
        {"Unicode top-level label", "shop.рф", "shop.xn--p1ai"},
        {"mixed case", "BÜCHER.De", "xn--bcher-kva.de"},
        {"sharp s stays (non-transitional)", "faß.de", "xn--fa-hia.de"},
        {"decomposed umlaut", "bu\u0308cher.de", "xn--bcher-kva.de"},
        {"ideographic full stop", "münchen\u3002de", "xn--mnchen-3ya.de"},
        {"already ASCII", "example.com", "example.com"},
        {"plain ASCII is left to the domain-name rule", "ab--cd.de", "ab--cd.de"},
        {"A-label as typed", "xn--bcher-kva.de", "xn--bcher-kva.de"},
        {"A-label in capitals", "XN--BCHER-KVA.DE", "xn--bcher-kva.de"},
        {"disallowed symbol", "☃.net", refused},
        {"hyphens at 3 and 4 beside a Unicode label", "ab--cd.bücher.de", refused},
        {"leading hyphen", "-bücher.de", refused},
        {"joiner without context", "a\u200db.de", refused},
        {"A-label that is no Punycode", "xn--zz.com", refused},
        {"A-label of nothing", "xn--a.com", refused},
        {"invalid UTF-8",
         "b\xfc"
         "cher.de",
         refused},
        {"NUL inside", "bü\0cher.de.evil"s, refused},
        {"NUL after an A-label", "xn--bcher-kva.de\0.evil"s, refused},
    };
    for (const auto& c : cases)
        EXPECT_EQ(asciiDomain(c.typed), c.ascii) << c.what;
}

TEST(Idna, UnicodeForm) {
    struct Case {
        const char* what;
        const char* stored;
        std::optional<std::string> unicode;
    } cases[] = {
        {"umlaut", "xn--bcher-kva.de", "bücher.de"},
        {"only the top-level label", "shop.xn--p1ai", "shop.рф"},
        {"no A-label", "example.com", std::nullopt},
        {"hyphens elsewhere", "ab--cd.de", std::nullopt},
        {"no Punycode", "xn--zz.com", std::nullopt},
        {"decodes to nothing", "xn--a.com", std::nullopt},
        {"decodes to a name IDNA refuses", "xn--n3h.net", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(unicodeDomain(c.stored), c.unicode) << c.what;
}

TEST(Idna, UnicodeNamesSurviveTheRoundTrip) {
    for (const char* name : {"bücher.de", "faß.de", "пример.рф", "公司.cn", "ä.ö.ü.example"}) {
        auto ascii = asciiDomain(name);
        ASSERT_TRUE(ascii) << name;
        EXPECT_EQ(unicodeDomain(*ascii), name) << *ascii;
    }
}

} // namespace
} // namespace zorna::web

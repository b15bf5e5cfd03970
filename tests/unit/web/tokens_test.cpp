#include "web/tokens.hpp"

#include <set>
#include <string>

#include <gtest/gtest.h>

#include "web/http/http.hpp"

namespace zorna::web {
namespace {

TEST(ApiTokenName, LettersDigitsBlankDotUnderscoreDashUpTo64) {
    for (const char* good : {"a", "deploy ci", "ansible_prod-2.1", "A9"})
        EXPECT_TRUE(validApiTokenName(good)) << good;
    EXPECT_TRUE(validApiTokenName(std::string(64, 'x')));
    EXPECT_FALSE(validApiTokenName(std::string(65, 'x')));
    for (const char* bad : {"", "a/b", "a\tb", "tür", "a:b", "<b>"})
        EXPECT_FALSE(validApiTokenName(bad)) << bad;
}

TEST(NewApiToken, PrefixAnd43Base64UrlCharactersEachTimeAnother) {
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        auto token = newApiToken();
        ASSERT_TRUE(token);
        ASSERT_EQ(token->size(), 46u) << *token;
        EXPECT_TRUE(token->starts_with("zt_"));
        EXPECT_EQ(token->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                           "0123456789-_",
                                           3),
                  std::string::npos)
            << *token;
        seen.insert(*token);
    }
    EXPECT_EQ(seen.size(), 50u);
}

TEST(BearerCredential, SchemeInAnyCaseOtherSchemesAreNone) {
    struct Case {
        const char* header; // nullptr: no Authorization header
        std::optional<std::string> credential;
    };
    const Case cases[] = {
        {nullptr, std::nullopt},
        {"Bearer zt_abc", "zt_abc"},
        {"bearer zt_abc", "zt_abc"},
        {"BEARER   zt_abc", "zt_abc"},
        {"Bearer ", ""},
        {"Basic YWRtaW46eA==", std::nullopt},
        {"Bearerzt_abc", std::nullopt},
    };
    for (const Case& c : cases) {
        http::Request req;
        if (c.header)
            req.headers.push_back({.name = "authorization", .value = c.header});
        auto got = bearerCredential(req);
        EXPECT_EQ(got ? std::optional<std::string>(*got) : std::nullopt, c.credential)
            << (c.header ? c.header : "none");
    }
}

} // namespace
} // namespace zorna::web

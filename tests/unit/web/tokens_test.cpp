/*
 * Checks the life of an API token: which names it may have, how its text is formed, how it is read
 * from a request, and what using it does to the stored data. The last part works on a store::Data
 * in memory with the time passed in, so expiry and the once-a-minute update are tested to the
 * second without waiting. A use looks the token up by its hash, and a refused use must leave the
 * data as it was.
 */
#include "web/tokens.hpp"

#include <set>
#include <string>

#include <gtest/gtest.h>

#include "store/store.hpp"
#include "web/http/http.hpp"

namespace zorna::web {
namespace {

TEST(ApiTokenName, LettersDigitsBlankDotUnderscoreDashUpTo64) {
    for (const char* good : {"a", "deploy ci", "ansible_prod-2.1", "A9"})
        EXPECT_TRUE(validApiTokenName(good)) << good;
    EXPECT_TRUE(validApiTokenName(std::string(64, 'x')));
    EXPECT_FALSE(validApiTokenName(std::string(65, 'x')));
    // The umlaut is a letter but not an ASCII one, so it is refused like the separators and the
    // empty name.
    for (const char* bad : {"", "a/b", "a\tb", "tür", "a:b", "<b>"})
        EXPECT_FALSE(validApiTokenName(bad)) << bad;
}

TEST(NewApiToken, PrefixAnd43Base64UrlCharactersEachTimeAnother) {
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        auto token = newApiToken();
        ASSERT_TRUE(token);
        // 3 characters of prefix and 43 of payload; 43 is what 32 bytes take in base64url without
        // padding (256 bits at 6 per character, rounded up).
        ASSERT_EQ(token->size(), 46u) << *token;
        EXPECT_TRUE(token->starts_with("zt_"));
        EXPECT_EQ(token->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                           "0123456789-_",
                                           3),
                  std::string::npos)
            << *token;
        seen.insert(*token);
    }
    // The set swallows duplicates, so a single repeated token would leave it at 49.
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
        // An empty credential and none at all are different results: "Bearer " gives an empty
        // string, a foreign scheme gives nullopt.
        EXPECT_EQ(got ? std::optional<std::string>(*got) : std::nullopt, c.credential)
            << (c.header ? c.header : "none");
    }
}

// A token's use at a given time: refused from the second its expiry is reached, and its last use
// written on the first use and then again only once a minute has passed.
TEST(UseApiToken, ExpiryAndTheLastUseOnAGivenClock) {
    const Time t0 = Time::fromUnix(1'800'000'000);
    struct Case {
        std::string name;
        std::string hash;
        std::optional<Time> expires;
        std::optional<Time> lastUsed; // before the use
        Time now;
        bool admitted;
        bool touched;
    };
    const Case cases[] = {
        {"unknown hash", "ff", std::nullopt, std::nullopt, t0, false, false},
        {"first use", "aa", std::nullopt, std::nullopt, t0, true, true},
        {"a second before its expiry", "aa", t0.addSeconds(1), std::nullopt, t0, true, true},
        {"at its expiry", "aa", t0, std::nullopt, t0, false, false},
        {"after its expiry", "aa", t0, std::nullopt, t0.addSeconds(86400), false, false},
        {"59 s after the last written use", "aa", std::nullopt, t0, t0.addSeconds(59), true, false},
        {"60 s after it", "aa", std::nullopt, t0, t0.addSeconds(60), true, true},
    };
    for (const Case& c : cases) {
        store::Data d;
        // This user comes first and has a token of its own, so the lookup has to go past it and
        // report the login that owns the matching hash.
        store::User other{.name = "bert"};
        other.apiTokens.push_back({.id = "b0000000", .name = "b", .scope = "write", .hash = "bb"});
        store::User anna{.name = "anna"};
        anna.apiTokens.push_back({.id = "a0000000",
                                  .name = "deploy",
                                  .scope = "read",
                                  .hash = "aa",
                                  .expires = c.expires,
                                  .lastUsed = c.lastUsed,
                                  .lastAddress = "10.0.0.1"});
        d.users = std::vector<store::User>{other, anna};
        // A full copy, so that the encoded forms can be compared afterwards and a change to any
        // encoded field of either user shows up.
        const store::Data before = d;

        auto used = useApiToken(d, c.hash, c.now, "10.0.0.9");
        ASSERT_EQ(used.has_value(), c.admitted) << c.name;
        const store::ApiToken& t = d.users->at(1).apiTokens.at(0);
        if (used) {
            EXPECT_EQ(used->login, "anna") << c.name;
            EXPECT_EQ(used->name, "deploy") << c.name;
            EXPECT_EQ(used->scope, "read") << c.name;
            EXPECT_EQ(used->touched, c.touched) << c.name;
        }
        if (c.touched) {
            ASSERT_TRUE(t.lastUsed) << c.name;
            EXPECT_EQ(t.lastUsed->seconds, c.now.seconds) << c.name;
            EXPECT_EQ(t.lastAddress, "10.0.0.9") << c.name;
        } else {
            EXPECT_EQ(store::encode(d), store::encode(before)) << c.name;
        }
    }
}

} // namespace
} // namespace zorna::web

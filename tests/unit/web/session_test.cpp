/*
 * Pins down what a web session rests on: which client address a request is given, how tokens are
 * made and hashed, the exact cookie text, and the header a request must carry. Requests are built
 * by hand with just the field under test filled in, so no server runs. The cases share no state
 * and can run in any order.
 */
#include "web/session.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "web/http/http.hpp"

namespace zorna::web {
namespace {

TEST(ClientIP, HostPartOfThePeer) {
    struct Case {
        const char *peer, *ip;
    };
    // A port is cut off only behind a single colon or a closing bracket: fe80::1:2 keeps its last
    // group, since without brackets it cannot be told from a port.
    const Case cases[] = {
        {"127.0.0.1", "127.0.0.1"}, {"192.0.2.7:51234", "192.0.2.7"},     {"::1", "::1"},
        {"fe80::1:2", "fe80::1:2"}, {"[2001:db8::5]:443", "2001:db8::5"}, {"[::1]", "::1"},
    };
    for (const Case& c : cases) {
        http::Request req;
        req.peerAddress = c.peer;
        EXPECT_EQ(clientIp(req), c.ip) << c.peer;
    }
}

TEST(ClientIP, IgnoresForwardingHeaders) {
    http::Request req;
    req.peerAddress = "192.0.2.9";
    req.headers = {{"X-Forwarded-For", "10.1.1.1"}, {"X-Real-IP", "10.1.1.2"}};
    EXPECT_EQ(clientIp(req), "192.0.2.9");
}

TEST(Tokens, NewTokensAreDistinctHexAndStoredOnlyAsTheirHash) {
    auto a = newToken(), b = newToken();
    ASSERT_TRUE(a && b);
    EXPECT_NE(*a, *b);
    for (const std::string& t : {*a, *b}) {
        EXPECT_EQ(t.size(), 64u);
        EXPECT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos) << t;
    }
    // SHA-256 of "abc".
    EXPECT_EQ(sessionKey("abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_NE(sessionKey(*a), *a);
}

TEST(Cookies, AttributesInTheirOrder) {
    EXPECT_EQ(sessionCookie("t0k"),
              "zorna_session=t0k; Path=/; Max-Age=43200; HttpOnly; Secure; SameSite=Strict");
    // Max-Age=0 makes the browser drop the cookie; Path must match the one it was set with, or the
    // old cookie would stay.
    EXPECT_EQ(clearingCookie(), "zorna_session=; Path=/; Max-Age=0; HttpOnly; Secure");
}

TEST(RequiredHeader, NameInAnyCaseValueExactly) {
    struct Case {
        std::vector<http::Header> headers;
        bool ok;
    };
    const Case cases[] = {
        {{{"X-Requested-With", "panel"}}, true},
        {{{"x-requested-with", "panel"}}, true},
        {{{"X-REQUESTED-WITH", "panel"}}, true},
        {{{"X-Requested-With", "Panel"}}, false},
        {{{"X-Requested-With", "panel "}}, false},
        {{{"X-Requested-With", ""}}, false},
        {{}, false},
    };
    for (const Case& c : cases) {
        http::Request req;
        req.headers = c.headers;
        EXPECT_EQ(hasRequiredHeader(req), c.ok)
            << (c.headers.empty() ? "none" : c.headers[0].name + ": " + c.headers[0].value);
    }
}

} // namespace
} // namespace zorna::web

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <future>
#include <map>
#include <mutex>

#include <openssl/err.h>

#include "test_support.hpp"
#include "web/http/connection.hpp"
#include "web/http/router.hpp"

namespace zorna::http::test {
namespace {

using namespace std::chrono_literals;

// The byte expected at place i of a long body. The first term alone repeats after 251 bytes, so a
// lost or doubled run of that length would go unnoticed; i / 4096 shifts the sequence by one in
// each 4 KiB block. Place 1 gives 7, place 36 gives 252 % 251 = 1, and place 4096 gives 28673 %
// 251 = 59.
unsigned char patternByte(size_t i) {
    return static_cast<unsigned char>((i * 7 + i / 4096) % 251);
}

// Equal bytes XOR to 0 and different ones to 1..255, and nothing negative is added, so errors
// can't cancel out. offset is the place of data[0] in the whole body, which lets a reader check
// chunk after chunk as they arrive.
uint64_t patternSum(const char* data, size_t n, size_t offset) {
    uint64_t sum = 0;
    for (size_t i = 0; i < n; ++i)
        sum += static_cast<unsigned char>(data[i]) ^ patternByte(offset + i);
    return sum; // 0 when the bytes are the pattern
}

// Filled by the /upload handler and read by StreamedUploadKeepsMemoryFlat. It is atomic because
// handler and test run on different threads, and it is stored only when an upload was read to its
// end.
std::atomic<size_t> uploadPeakGrowth{0};

// Built once, on the first call, by the lambda that initialises the static; later callers get the
// same object. The handlers here are called from several connections at once, so they keep their
// state in locals or in the response, with uploadPeakGrowth as the one shared variable.
Router& sharedRouter() {
    static Router r = [] {
        Router r;
        r.add("GET", "/api/health",
              [](Request&, Response& res) {
                  res.set("Content-Type", "application/json; charset=utf-8");
                  // This body is 11 bytes long, and KeepAlivePipeliningAndPeer looks for
                  // "Content-Length: 11" to find this answer. Changing the text means changing
                  // that test too.
                  res.staticBody = "{\"ok\":true}";
              },
              {.runInline = true});
        r.add("GET", "/info", [](Request& req, Response& res) {
            res.set("Content-Type", "text/plain; charset=utf-8");
            // add and not set: set would replace the first cookie with the second. The clients
            // must see both lines, in this order.
            res.add("Set-Cookie", "a=1; Path=/; HttpOnly");
            res.add("Set-Cookie", "b=2; Path=/");
            res.set("X-Echo", std::string(req.header("x-test").value_or("-")));
            res.body = req.method + "|" + req.path + "|" + req.query + "|" +
                       req.cookie("zorna_session").value_or("-") + "|" + req.peerAddress;
        });
        r.add("GET", "/proto",
              [](Request& req, Response& res) { res.body = req.http2 ? "h2" : "h1"; });
        r.add("DELETE", "/items/{id}", [](Request& req, Response& res) {
            res.status = 202;
            res.body = std::string(req.param("id"));
        });
        r.add("POST", "/upload", [](Request& req, Response& res) {
            // peak starts at base, so the growth stored at the end can't go below zero. Both are
            // measured within the handler, which leaves out what earlier tests left in memory.
            size_t base = residentBytes(), peak = base, total = 0;
            uint64_t mismatch = 0;
            std::vector<char> buf(64 * 1024);
            for (;;) {
                // An error and the end of the body are told apart: an error answers 500 with its
                // message, a count of 0 ends the loop.
                Result<size_t> n = req.body->read(buf);
                if (!n) {
                    res.status = 500;
                    res.body = n.error().message();
                    return;
                }
                if (*n == 0)
                    break;
                mismatch += patternSum(buf.data(), *n, total);
                total += *n;
                // True for the chunk that reaches or passes a multiple of 4 MiB, so memory is
                // sampled once per 4 MiB and not on each read. With 65536 bytes read and total now
                // 4195304, the remainder is 1000, below 65536. This holds because a read is far
                // smaller than 4 MiB.
                if ((total & ((1 << 22) - 1)) < *n)
                    peak = std::max(peak, residentBytes());
            }
            uploadPeakGrowth = peak - base;
            // Byte count, then pattern errors: an intact 64 MiB upload answers "67108864 0".
            res.body = std::to_string(total) + " " + std::to_string(mismatch);
        });
        // Reads at most 1 MiB and one byte, like a JSON endpoint with a size limit.
        r.add("POST", "/limited", [](Request& req, Response& res) {
            std::vector<char> buf(64 * 1024);
            size_t total = 0;
            // Goes on while total is at most 1048576, so a body of exactly 1 MiB is still
            // accepted. The read that passes the limit is the last one, and the rest of the body
            // stays unread when the handler answers.
            while (total <= (1u << 20)) {
                Result<size_t> n = req.body->read(buf);
                if (!n || *n == 0)
                    break;
                total += *n;
            }
            res.status = total > (1u << 20) ? 400 : 200;
            res.body = total > (1u << 20) ? "too long" : std::to_string(total);
        });
        r.add("GET", "/stream/{mib}", [](Request& req, Response& res) {
            // The parameter is in MiB, and the shift makes it bytes: "8" gives 8388608.
            size_t total = std::stoul(std::string(req.param("mib"))) << 20;
            // The source is called after the handler has returned, so its position can't be a
            // local. Copies of the lambda share this one counter and go on where the last call
            // stopped.
            auto offset = std::make_shared<size_t>(0);
            if (req.query == "sized")
                res.set("Content-Length", std::to_string(total));
            // Called again and again for the next piece. At the end total - *offset is 0, so it
            // returns 0, which tells the server that the body is complete.
            res.source = [offset, total](std::span<char> buf) -> Result<size_t> {
                size_t n = std::min(buf.size(), total - *offset);
                for (size_t i = 0; i < n; ++i)
                    buf[i] = static_cast<char>(patternByte(*offset + i));
                *offset += n;
                return n;
            };
        });
        r.add("GET", "/fixed/{kib}", [](Request& req, Response& res) {
            // In KiB: "63" gives 64512 bytes. Unlike /stream, the whole body is in memory when the
            // handler returns.
            size_t total = std::stoul(std::string(req.param("kib"))) << 10;
            res.body.resize(total);
            for (size_t i = 0; i < total; ++i)
                res.body[i] = static_cast<char>(patternByte(i));
        });
        r.add("GET", "/slow/{ms}", [](Request& req, Response& res) {
            // Blocks its thread for the whole time, which is what the tests of worker threads and
            // of reset requests need from it.
            std::this_thread::sleep_for(
                std::chrono::milliseconds(std::stoi(std::string(req.param("ms")))));
            res.body = "slow";
        });
        r.add("GET", "/fast", [](Request&, Response& res) { res.body = "fast"; });
        // Lets its body fill the stream's window, reads 100 KiB of it in one go and answers.
        r.add("POST", "/read-some", [](Request& req, Response& res) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            std::vector<char> buf(100 * 1024);
            // One read and no loop: whatever it does not take is still unread when the handler
            // answers. The answer tells how much it got, at most 102400.
            Result<size_t> n = req.body->read(buf);
            res.body = n ? std::to_string(*n) : n.error().message();
        });
        // Sets a fixed header of the server's itself, which gives way.
        r.add("GET", "/framed", [](Request&, Response& res) {
            // Written in lower case while the server's own header is "X-Frame-Options", so the
            // replacement has to compare names without case. Clients must see DENY.
            res.set("x-frame-options", "SAMEORIGIN");
            res.body = "framed";
        });
        // The client gets 500 with the text "Internal Server Error"; the body is compared exactly,
        // so the exception's own message must not appear in it.
        r.add("GET", "/throw", [](Request&, Response&) { throw std::runtime_error("boom"); });
        r.setFallback([](Request&, Response& res) { res.body = "fallback"; });
        return r;
    }();
    return r;
}

// Leaves the other options at their defaults, on which DefaultHeaderTimeoutIsTenSeconds relies.
ServerOptions withFixedHeader() {
    ServerOptions o;
    o.fixedHeaders = {{"X-Frame-Options", "DENY"}};
    return o;
}

// Started on the first call and kept for all later tests, so a test must not leave it in a state
// that hurts the next. sharedRouter() finishes its static before this one is complete, so the
// router is destroyed after the server that uses it.
TestServer& sharedServer() {
    static TestServer server(sharedRouter(), withFixedHeader());
    return server;
}

// What curl() makes of one answer, in a form that is the same for both protocols, so that two of
// them can be compared field by field.
struct Answer {
    int status = 0;
    std::string version;
    std::map<std::string, std::string> headers; // lower-case names; repeated ones joined by "\n"
    std::string body;
};

// Runs curl and takes its output apart. args goes to the shell unquoted, so callers quote inside
// it themselves; url is put in single quotes and must not contain one. -i puts the header before
// the body, and -w adds a line break and the protocol version at the very end.
Answer curl(const std::string& args, const std::string& url) {
    CommandResult r = runCommand("curl -sk -i -w '\\n%{http_version}' " + args + " '" + url + "'");
    Answer a;
    // The last line break is the one that -w wrote, so line breaks inside the body do no harm.
    size_t versionAt = r.output.rfind('\n');
    a.version = r.output.substr(versionAt + 1);
    std::string text = r.output.substr(0, versionAt);
    while (text.rfind("HTTP/1.1 100 ", 0) == 0) // an interim answer to Expect: 100-continue
        text.erase(0, text.find("\r\n\r\n") + 4);
    size_t split = text.find("\r\n\r\n");
    std::string head = text.substr(0, split);
    a.body = split == std::string::npos ? "" : text.substr(split + 4);
    size_t lineEnd = head.find("\r\n");
    std::string statusLine = head.substr(0, lineEnd);
    // The number follows the first space and atoi stops behind it, which fits "HTTP/1.1 200 OK" as
    // well as "HTTP/2 200".
    a.status = std::atoi(statusLine.c_str() + statusLine.find(' ') + 1);
    size_t pos = lineEnd;
    // pos stands on the line break before the header line to be read, hence the + 2. The blank
    // line was cut off with the body, so the last header has no line break behind it: next is then
    // npos, the line runs to the end and the loop stops.
    while (pos != std::string::npos && pos < head.size()) {
        size_t next = head.find("\r\n", pos + 2);
        std::string line =
            head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
        size_t colon = line.find(':');
        if (colon != std::string::npos) {
            std::string name = line.substr(0, colon);
            // HTTP/2 sends names in lower case and HTTP/1.1 in the server's spelling. Without this
            // the two answers could not be compared by name.
            std::transform(name.begin(), name.end(), name.begin(), ::tolower);
            std::string value = line.substr(colon + 1);
            value.erase(0, value.find_first_not_of(' '));
            auto& slot = a.headers[name];
            // Repeated headers are joined, not overwritten. A fixed header sent twice would show
            // as two lines and fail the comparison with "DENY".
            slot += (slot.empty() ? "" : "\n") + value;
        }
        pos = next;
    }
    return a;
}

// Each request goes out once per protocol and must give the same status, body and listed headers.
// The values of Location, Allow and Set-Cookie are then checked on their own, because the loop
// only compares the protocols with each other.
TEST(Server, SameAnswersOverHttp1AndHttp2) {
    TestServer& s = sharedServer();
    struct Case {
        std::string args;
        std::string path;
        int status;
        std::string body;
        std::vector<std::string> headers; // compared between the protocols, must be present
    };
    const Case cases[] = {
        {"", "/api/health", 200, "{\"ok\":true}", {"content-type", "content-length"}},
        {"-I", "/api/health", 200, "", {"content-type", "content-length"}},
        {"-H 'X-Test: v1' -b 'x=1; zorna_session=tok'",
         "/info?q=1&r",
         200,
         "GET|/info|q=1&r|tok|127.0.0.1",
         {"set-cookie", "x-echo"}},
        {"-X DELETE", "/items/a%2Fb", 202, "a/b", {}},
        {"-X POST", "/api/health", 405, "Method Not Allowed", {"allow"}},
        {"", "//api/../info/./?x=1", 301, "Moved Permanently", {"location"}},
        {"", "/anything/else", 200, "fallback", {}},
        {"", "/throw", 500, "Internal Server Error", {}},
        {"", "/framed", 200, "framed", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args + " " + c.path);
        Answer h1 = curl("--http1.1 " + c.args, s.url(c.path));
        Answer h2 = curl("--http2 " + c.args, s.url(c.path));
        EXPECT_EQ(h1.version, "1.1");
        EXPECT_EQ(h2.version, "2"); // ALPN chose h2
        for (const Answer* a : {&h1, &h2}) {
            EXPECT_EQ(a->status, c.status);
            EXPECT_EQ(a->body, c.body);
            auto frame = a->headers.find("x-frame-options");
            ASSERT_NE(frame, a->headers.end()) << "fixed header missing";
            EXPECT_EQ(frame->second, "DENY"); // once: a handler's own gives way
        }
        for (const std::string& name : c.headers) {
            // Counted before the values are compared: headers[name] inserts an empty value for a
            // missing name, so two missing headers would be equal.
            EXPECT_EQ(h1.headers.count(name), 1u) << name;
            EXPECT_EQ(h1.headers[name], h2.headers[name]) << name;
        }
    }
    Answer redirect = curl("", s.url("//api/../info/./?x=1"));
    EXPECT_EQ(redirect.headers["location"], "/info/?x=1");
    Answer notAllowed = curl("-X POST", s.url("/api/health"));
    EXPECT_EQ(notAllowed.headers["allow"], "GET, HEAD");
    Answer info = curl("", s.url("/info"));
    EXPECT_EQ(info.headers["set-cookie"], "a=1; Path=/; HttpOnly\nb=2; Path=/");
    EXPECT_EQ(curl("--http1.1", s.url("/proto")).body, "h1");
    EXPECT_EQ(curl("--http2", s.url("/proto")).body, "h2");
}

TEST(Server, NghttpClient) {
    TestServer& s = sharedServer();
    CommandResult r =
        runCommand("nghttp -v -H 'cookie: zorna_session=n' '" + s.url("/info?z") + "' 2>&1");
    EXPECT_NE(r.output.find(":status: 200"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("GET|/info|z|n|127.0.0.1"), std::string::npos) << r.output;
    // Overrides the pseudo header, so a PUT arrives without a body. /api/health knows only GET,
    // and HEAD with it, which is what Allow must list.
    r = runCommand("nghttp -v -H ':method: PUT' '" + s.url("/api/health") + "' 2>&1");
    EXPECT_NE(r.output.find(":status: 405"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("allow: GET, HEAD"), std::string::npos) << r.output;
}

// Goes from the outside in: protocol versions, TLS 1.2 suites, TLS 1.3 suite choice, ALPN and last
// the protocol spoken without ALPN. The s_client runs read from /dev/null, so they end right after
// the handshake and their exit status tells whether it succeeded.
TEST(Server, TlsVersionsAndAlpn) {
    TestServer& s = sharedServer();
    std::string target = " -connect 127.0.0.1:" + std::to_string(s.port());
    // SECLEVEL=0 lets the client really offer TLS 1.1, so only the server can refuse it.
    CommandResult old = runCommand("openssl s_client -tls1_1 -cipher 'DEFAULT:@SECLEVEL=0'" +
                                   target + " </dev/null 2>&1");
    EXPECT_NE(old.status, 0) << old.output;
    // s_client prints "Cipher is (NONE)" after a failed handshake, so the search has to include
    // the start of a real suite name.
    EXPECT_EQ(old.output.find("Cipher is ECDHE"), std::string::npos) << old.output;
    // A refused handshake ends with the server's alert, not with a bare close.
    EXPECT_NE(old.output.find("alert protocol version"), std::string::npos) << old.output;
    for (const char* version : {"-tls1_2", "-tls1_3"}) {
        CommandResult ok =
            runCommand(std::string("openssl s_client ") + version + target + " </dev/null 2>&1");
        EXPECT_EQ(ok.status, 0) << version << ok.output;
        EXPECT_NE(ok.output.find("Cipher is"), std::string::npos) << ok.output;
    }
    // TLS 1.2 offers only AEAD suites with forward secrecy: CBC ones (LUCKY13) are refused even
    // when the client offers nothing else.
    const std::pair<const char*, bool> suites[] = {
        {"ECDHE-ECDSA-AES128-GCM-SHA256", true}, {"ECDHE-ECDSA-AES256-GCM-SHA384", true},
        {"ECDHE-ECDSA-CHACHA20-POLY1305", true}, {"ECDHE-ECDSA-AES128-SHA256", false},
        {"ECDHE-ECDSA-AES256-SHA384", false},    {"ECDHE-ECDSA-AES128-SHA", false},
        {"ECDHE-ECDSA-AES256-SHA", false},
    };
    for (const auto& [suite, accepted] : suites) {
        // The client offers just this one suite, so the server can't avoid it by choosing another.
        CommandResult r = runCommand(std::string("openssl s_client -tls1_2 -cipher ") + suite +
                                     target + " </dev/null 2>&1");
        if (accepted) {
            EXPECT_EQ(r.status, 0) << suite << r.output;
            EXPECT_NE(r.output.find(std::string("Cipher is ") + suite), std::string::npos)
                << r.output;
        } else {
            EXPECT_NE(r.status, 0) << suite << r.output;
            EXPECT_EQ(r.output.find("Cipher is ECDHE"), std::string::npos) << suite << r.output;
            EXPECT_NE(r.output.find("alert handshake failure"), std::string::npos) << r.output;
        }
    }
    // TLS 1.3: AES-128-GCM before the client's first choice, unless that is ChaCha20.
    const std::pair<const char*, const char*> tls13[] = {
        {"TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256", "TLS_AES_128_GCM_SHA256"},
        {"TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256", "TLS_AES_256_GCM_SHA384"},
        {"TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_GCM_SHA256", "TLS_CHACHA20_POLY1305_SHA256"},
        {"TLS_AES_256_GCM_SHA384", "TLS_AES_256_GCM_SHA384"},
    };
    // The rows trace the rule: AES-256 first with AES-128 also offered gives AES-128; AES-256
    // first with only ChaCha20 beside it stays AES-256; ChaCha20 first stays ChaCha20 even though
    // AES-128 is offered.
    for (const auto& [offer, chosen] : tls13) {
        CommandResult r = runCommand(std::string("openssl s_client -tls1_3 -ciphersuites ") +
                                     offer + target + " </dev/null 2>&1");
        EXPECT_NE(r.output.find(std::string("Cipher is ") + chosen), std::string::npos)
            << offer << r.output;
    }
    const std::pair<std::string, std::string> alpn[] = {
        {"h2", "h2"}, {"http/1.1", "http/1.1"}, {"h2c", ""}, {"", ""}, {"spdy/3", ""}};
    for (const auto& [offer, chosen] : alpn) {
        // An offer that the server does not know, such as h2c, leaves the protocol empty but must
        // not fail the handshake.
        auto c = TlsClient::connect(s.port(), offer);
        ASSERT_TRUE(c) << offer;
        EXPECT_EQ(c->alpn(), chosen) << offer;
    }
    // Without ALPN the connection speaks HTTP/1.1; an h2c upgrade request is not taken up.
    auto c = TlsClient::connect(s.port(), "");
    ASSERT_TRUE(c->send("GET /proto HTTP/1.1\r\nHost: x\r\nConnection: Upgrade, HTTP2-Settings\r\n"
                        "Upgrade: h2c\r\nHTTP2-Settings: AAMAAABkAAQAAP__\r\n\r\n"));
    std::string answer = c->read(2s, "\r\n\r\nh1");
    // rfind with position 0 matches only at the start: the first thing sent has to be the 200, not
    // a 101 that switches protocols.
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
}

// Response headers that would break the answer's framing or make a client refuse it are dropped.
TEST(Server, SendableHeaders) {
    using namespace std::string_literals;
    // A name must not be empty or contain a space, a colon or a byte beyond ASCII. A value may
    // hold tabs and bytes from 0x80 up, but no other control character and no DEL. The s suffix
    // keeps the NUL inside its string, and the space after \x0e keeps the b from being read as
    // part of the escape.
    const struct {
        std::string name, value;
        bool sendable;
    } cases[] = {
        {"X-A", "plain", true},     {"X-A", "a\tb", true},         {"X-A", "caf\xc3\xa9", true},
        {"X-A", "", true},          {"X-A", "a\r\nX-B: 1", false}, {"X-A", "a\nb", false},
        {"X-A", "a\0b"s, false},    {"X-A", "a\x0e b", false},     {"X-A", "a\x7f", false},
        {"", "x", false},           {"X A", "x", false},           {"X:A", "x", false},
        {"X-\xc3\xa4", "x", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(http::detail::sendableHeader({c.name, c.value}), c.sendable)
            << c.name << ": " << c.value;
    // Long values are checked eight bytes at a time: one byte at every place of a word, in the
    // first, a middle and the last word and in the tail.
    const std::pair<char, bool> bytes[] = {{'\r', false}, {'\x1f', false}, {'\x7f', false},
                                           {'\0', false},  {'\t', true},    {' ', true},
                                           {'~', true},    {'\x80', true},   {'\xff', true}};
    for (const auto& [byte, sendable] : bytes) {
        // 37 bytes are four words of eight and a tail of five. 0 to 7 lie in the first word, 8 to
        // 23 in the middle ones, 24 and 31 are the ends of the last word, 32 and 36 the ends of
        // the tail.
        for (size_t at : {0, 1, 6, 7, 8, 15, 16, 23, 24, 31, 32, 36}) {
            std::string value(37, 'a');
            value[at] = byte;
            EXPECT_EQ(http::detail::sendableHeader({"X-A", value}), sendable)
                << static_cast<int>(static_cast<unsigned char>(byte)) << " at " << at;
        }
    }
    // The server's fixed headers pass the same check once, when the server is made.
    http::detail::FixedHeaders fixed({{"X-A", "1"}, {"X B", "2"}, {"X-C", "a\r\nX-D: 3"}});
    EXPECT_EQ(fixed.lines, "X-A: 1\r\n");
    EXPECT_TRUE(fixed.replaces("x-a"));
    // A fixed header that was dropped must not count as a replacement, or a handler's own X-C
    // would be removed with nothing sent in its place.
    EXPECT_FALSE(fixed.replaces("X-C"));
}

TEST(Server, KeepAlivePipeliningAndPeer) {
    TestServer& s = sharedServer();
    auto c = TlsClient::connect(s.port());
    ASSERT_TRUE(c);
    // Three requests in one write, so the later ones are already waiting while the first is
    // handled. The answers have to come in the order of the requests.
    ASSERT_TRUE(
        c->send("GET /info HTTP/1.1\r\nHost: x\r\n\r\nGET /proto HTTP/1.1\r\nHost: x\r\n\r\n"
                "HEAD /api/health HTTP/1.1\r\nHost: x\r\n\r\n"));
    std::string got = c->read(3s, "Content-Length: 11\r\n\r\n");
    size_t first = got.find("GET|/info||-|127.0.0.1");
    size_t second = got.find("\r\n\r\nh1");
    // Only the health answer has 11 bytes: /info gives 22 here and /proto 2.
    size_t third = got.find("Content-Length: 11\r\n\r\n");
    EXPECT_NE(first, std::string::npos) << got;
    EXPECT_NE(second, std::string::npos) << got;
    EXPECT_NE(third, std::string::npos) << got;
    EXPECT_LT(first, second);
    EXPECT_LT(second, third);
    // HEAD: the header tells the length, no body follows
    EXPECT_EQ(got.substr(third + 22), "");
    EXPECT_FALSE(c->closed());
    // HTTP/1.0 without keep-alive gets its answer and the end of the connection
    auto old = TlsClient::connect(s.port());
    ASSERT_TRUE(old->send("GET /proto HTTP/1.0\r\n\r\n"));
    std::string answer = old->read(3s);
    EXPECT_EQ(answer.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << answer;
    EXPECT_TRUE(old->closed());
}

// A session ticket comes with the first answer (HTTP/1.1) or the first frames (HTTP/2), and a
// later connection that offers it is resumed, over TLS 1.3 and TLS 1.2, also when the connection
// that got it ended without a close_notify. A session the server never issued (another server's,
// with the same certificate) gets a full handshake and a working connection.
TEST(Server, SessionsResume) {
    TestServer& s = sharedServer();
    TestServer other(sharedRouter(), withFixedHeader());
    // A maximum version of 0 sets no limit, and the connection is then expected to use TLS 1.3.
    const std::pair<const char*, int> cases[] = {
        {"http/1.1", 0}, {"h2", 0}, {"http/1.1", TLS1_2_VERSION}, {"h2", TLS1_2_VERSION}};
    for (const auto& [alpn, maxVersion] : cases) {
        SCOPED_TRACE(std::string(alpn) + (maxVersion ? " TLS 1.2" : " TLS 1.3"));
        // Connects (offering `offer`), is answered, and returns the session it was left with.
        auto exchange = [&](unsigned short port, SSL_SESSION* offer, bool resumed) -> SSL_SESSION* {
            auto c = TlsClient::connect(port, alpn, {}, offer, maxVersion);
            if (!c) {
                ADD_FAILURE() << "no connection";
                return nullptr;
            }
            EXPECT_EQ(SSL_version(c->ssl()), maxVersion ? maxVersion : TLS1_3_VERSION);
            EXPECT_EQ(c->resumed(), resumed);
            EXPECT_EQ(c->alpn(), alpn);
            // A TLS 1.3 ticket arrives after the handshake, so the client has to read something
            // before it asks for its session. With HTTP/2 the server speaks first; with HTTP/1.1 a
            // request is needed.
            if (std::string(alpn) == "h2") {
                EXPECT_NE(c->readSome(2s), ""); // the server's SETTINGS
            } else {
                EXPECT_TRUE(c->send("GET /proto HTTP/1.1\r\nHost: x\r\n\r\n"));
                EXPECT_NE(c->read(2s, "\r\n\r\nh1").find("\r\n\r\nh1"), std::string::npos);
            }
            // A copy: the client's own end without close_notify (when `c` goes) marks the
            // session it holds as not to be offered again.
            SSL_SESSION* held = c->session();
            // session() hands over a reference that is released here once the copy exists. The
            // copy belongs to the caller, who frees it; SSL_SESSION_free accepts the null of a
            // failed exchange.
            SSL_SESSION* copy = held ? SSL_SESSION_dup(held) : nullptr;
            SSL_SESSION_free(held);
            return copy;
        };
        // The first connection has nothing to offer and gets a full handshake. Its session is
        // offered twice, to the server that issued it and to the other one, and is therefore freed
        // last.
        SSL_SESSION* session = exchange(s.port(), nullptr, false);
        ASSERT_NE(session, nullptr);
        SSL_SESSION_free(exchange(s.port(), session, true));
        SSL_SESSION_free(exchange(other.port(), session, false));
        SSL_SESSION_free(session);
    }
}

// TLS 1.3 key updates from the client: the request after each is read and answered, and the
// server's own update that the client asked for comes. A record that does not decrypt ends the
// connection with the server's alert, sent before the connection closes.
TEST(Server, KeyUpdatesAndBadRecords) {
    TestServer& s = sharedServer();
    // Static because the callback is a plain function pointer and its lambda can't capture a
    // local. It is reset so that a repeated run of the test starts from 0.
    static int updatesFromServer;
    updatesFromServer = 0;
    auto c = TlsClient::connect(s.port());
    ASSERT_TRUE(c);
    // write is 0 for messages received, and the first byte of a handshake message is its type. So
    // this counts key updates from the server and not those that the client sends.
    SSL_set_msg_callback(c->ssl(), [](int write, int, int type, const void* buf, size_t len, SSL*,
                                      void*) {
        if (!write && type == SSL3_RT_HANDSHAKE && len > 0 &&
            static_cast<const unsigned char*>(buf)[0] == SSL3_MT_KEY_UPDATE)
            ++updatesFromServer;
    });
    for (int round = 1; round <= 3; ++round) {
        SCOPED_TRACE(round);
        // Only schedules the update; it leaves with the next write, ahead of the request.
        // REQUESTED obliges the server to answer with one of its own, so the count equals the
        // round number.
        ASSERT_EQ(SSL_key_update(c->ssl(), SSL_KEY_UPDATE_REQUESTED), 1);
        ASSERT_TRUE(c->send("GET /proto HTTP/1.1\r\nHost: x\r\n\r\n"));
        std::string got = c->read(3s, "\r\n\r\nh1");
        EXPECT_EQ(got.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << got;
        EXPECT_EQ(updatesFromServer, round);
    }
    EXPECT_FALSE(c->closed());

    for (const char* alpn : {"http/1.1", "h2"}) {
        SCOPED_TRACE(alpn);
        auto bad = TlsClient::connect(s.port(), alpn);
        ASSERT_TRUE(bad);
        // Application data of 32 bytes that no key made.
        std::string record("\x17\x03\x03\x00\x20", 5);
        // The record header announces 0x0020 = 32 bytes, so exactly that many must follow for the
        // server to take the record as complete and try to decrypt it. The header's length is
        // given as 5 because it contains a zero byte.
        record.append(32, '\x5a');
        // Written to the socket itself, past OpenSSL, which would have encrypted it properly.
        ASSERT_EQ(::write(bad->fd(), record.data(), record.size()), ssize_t(record.size()));
        // Errors from earlier calls would otherwise still be in the thread's queue. After the
        // read, the last entry is the alert that the server sent.
        ERR_clear_error();
        bad->read(3s);
        EXPECT_TRUE(bad->closed());
        EXPECT_EQ(ERR_GET_REASON(ERR_peek_last_error()), SSL_R_SSLV3_ALERT_BAD_RECORD_MAC);
        ERR_clear_error();
    }
}

// An answer that ends the connection, whether the client asked for that or the server decided
// it, arrives whole and ends with the server's close_notify: with one TLS record or more, and
// with its body in the header's write or after it.
TEST(Server, ClosingAnswersEndWithCloseNotify) {
    TestServer& s = sharedServer();
    // A TLS record holds at most 16 KiB, so 15 KiB and its header fit into one, while 16 KiB and
    // its header need a second. 700 KiB takes many records.
    const std::pair<const char*, const char*> requests[] = {
        {"1", "HTTP/1.1\r\nHost: x\r\nConnection: close"},
        {"15", "HTTP/1.1\r\nHost: x\r\nConnection: close"},
        {"16", "HTTP/1.1\r\nHost: x\r\nConnection: close"},
        {"63", "HTTP/1.1\r\nHost: x\r\nConnection: close"},
        {"700", "HTTP/1.1\r\nHost: x\r\nConnection: close"},
        {"1", "HTTP/1.0"},
        {"1", "HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip"}, // refused: 400, then closed
    };
    for (const auto& [kib, rest] : requests) {
        SCOPED_TRACE(std::string(kib) + " " + rest);
        auto c = TlsClient::connect(s.port());
        ASSERT_TRUE(c);
        ASSERT_TRUE(c->send(std::string("GET /fixed/") + kib + " " + rest + "\r\n\r\n"));
        std::string got = c->read(5s);
        EXPECT_TRUE(c->closed());
        // Checked apart from closed(): a connection that just breaks off is closed too, and a
        // client could not tell such an answer from a truncated one.
        EXPECT_TRUE(c->closeNotified());
        size_t head = got.find("\r\n\r\n");
        ASSERT_NE(head, std::string::npos) << got;
        // The refused request carries the server's error text and no pattern, so the check of the
        // close is enough for it.
        if (got.find(" 400 ") != std::string::npos)
            continue;
        std::string body = got.substr(head + 4);
        EXPECT_EQ(body.size(), std::stoul(kib) << 10);
        EXPECT_EQ(patternSum(body.data(), body.size(), 0), 0u);
    }
}

// Framing that Beast would read as "no body" (so the body would be served as the next request)
// and obsolete line folding end the connection with 400; each case carries a smuggled request.
TEST(Server, Http1FramingOnlyChunkedLastOrLength) {
    TestServer& s = sharedServer();
    const std::string smuggled = "GET /proto HTTP/1.1\r\nHost: x\r\n\r\n";
    struct Case {
        std::string head;
        bool refused;
    };
    const Case cases[] = {
        {"Transfer-Encoding: gzip\r\n", true},
        {"Transfer-Encoding: identity\r\n", true},
        {"Transfer-Encoding: chunked, chunked\r\n", true},
        {"Transfer-Encoding: chunked, gzip\r\n", true},
        {"Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked, chunked\r\n", true},
        {"Transfer-Encoding:\r\n", true},
        {"X-A: 1\r\n folded\r\n", true},
        {"X-A: 1\r\n\tfolded\r\n", true},
        {"X-A: 1\r\nTransfer-Encoding:\r\n chunked\r\n", true},
        // the framings that are read
        {"Transfer-Encoding: chunked\r\n", false},
        {"TRANSFER-ENCODING: Chunked\r\n", false},
    };
    // In the refused rows the second request follows the header at once, where a server that saw
    // no body would take it for the next request. In the accepted rows a chunked "abc" lies
    // between, and the second request must be answered.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.head);
        auto conn = TlsClient::connect(s.port());
        ASSERT_TRUE(conn);
        std::string body = c.refused ? smuggled : "3\r\nabc\r\n0\r\n\r\n" + smuggled;
        ASSERT_TRUE(conn->send("POST /upload HTTP/1.1\r\nHost: x\r\n" + c.head + "\r\n" + body));
        std::string got = conn->read(5s, c.refused ? std::string_view() : "\r\n\r\nh1");
        if (c.refused) {
            EXPECT_EQ(got.rfind("HTTP/1.1 400 ", 0), 0u) << got;
            EXPECT_NE(got.find("Connection: close\r\n"), std::string::npos) << got;
            EXPECT_EQ(got.find("\r\n\r\nh1"), std::string::npos) << "smuggled request served";
            EXPECT_TRUE(conn->closed());
        } else {
            // The upload handler read three bytes. They are not the pattern, so an error sum
            // follows the space (97 + 101 + 109 = 307), and only the count matters here.
            EXPECT_NE(got.find("\r\n\r\n3 "), std::string::npos) << got;
            EXPECT_NE(got.find("\r\n\r\nh1"), std::string::npos) << got;
        }
    }
}

// Pins the header limit from both sides, with 60 KiB accepted and 70 KiB refused. Over HTTP/2 five
// fields of 14 KiB reach 70 KiB together although each is small, while two of them, 28 KiB, pass.
TEST(Server, OversizedHeaderGets431) {
    TestServer& s = sharedServer();
    std::string big(70 * 1024, 'a');
    auto c = TlsClient::connect(s.port());
    ASSERT_TRUE(c);
    // The result is not checked, because the server may refuse and close before the client has
    // written everything. What counts is that the answer still arrives.
    c->send("GET /info HTTP/1.1\r\nHost: x\r\nX-Big: " + big + "\r\n\r\n");
    std::string answer = c->read(3s);
    EXPECT_EQ(answer.rfind("HTTP/1.1 431 ", 0), 0u) << answer.substr(0, 200);
    // Answers that the server gives before a handler is chosen carry the fixed headers too.
    EXPECT_NE(answer.find("X-Frame-Options: DENY"), std::string::npos);
    // HTTP/2 counts the decoded header fields against the same limit.
    std::string part(14 * 1024, 'h');
    EXPECT_EQ(
        http2Status(s.port(),
                    {{"x-a", part}, {"x-b", part}, {"x-c", part}, {"x-d", part}, {"x-e", part}}),
        431);
    EXPECT_EQ(http2Status(s.port(), {{"x-a", part}, {"x-b", part}}), 200);
    // just under the limit is fine
    std::string fits(60 * 1024, 'b');
    auto ok = TlsClient::connect(s.port());
    ok->send("GET /info HTTP/1.1\r\nHost: x\r\nX-Test: " + fits + "\r\n\r\n");
    EXPECT_EQ(ok->read(3s, "127.0.0.1").rfind("HTTP/1.1 200 ", 0), 0u);
}

TEST(Server, GarbageEndsOnlyItsOwnConnection) {
    TestServer& s = sharedServer();
    // Opened and used before the garbage arrives and used again after it, to show that other
    // connections are not touched.
    auto keeper = TlsClient::connect(s.port());
    ASSERT_TRUE(keeper);
    ASSERT_TRUE(keeper->send("GET /proto HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_NE(keeper->read(2s, "\r\n\r\nh1").find("h1"), std::string::npos);

    // plain text where the TLS handshake belongs
    int fd = tcpConnect(s.port());
    ASSERT_GE(fd, 0);
    std::string plain = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_EQ(::write(fd, plain.data(), plain.size()), ssize_t(plain.size()));
    char buf[4096];
    timeval tv{3, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ssize_t n;
    // The server may send something before it closes, so this reads on until the end. 0 is an
    // orderly close; an error or the 3 second timeout gives -1 and fails the check.
    while ((n = ::read(fd, buf, sizeof buf)) > 0) {
    }
    EXPECT_EQ(n, 0) << "connection not closed";
    ::close(fd);

    // garbage after an h2 handshake, with and without the connection preface
    const std::string garbage[] = {
        std::string(200, '\x17'),
        std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + "\x00\x00\x04\x09\xff\x00\x00\x00\x07" +
            std::string(64, '\xee'),
    };
    for (const std::string& g : garbage) {
        auto h2 = TlsClient::connect(s.port(), "h2");
        ASSERT_TRUE(h2);
        // h2 has to be agreed on first, so that the bytes reach the HTTP/2 code and not the
        // HTTP/1.1 parser.
        ASSERT_EQ(h2->alpn(), "h2");
        h2->send(g);
        h2->read(3s);
        EXPECT_TRUE(h2->closed());
    }
    // the well-behaved connection still works
    ASSERT_TRUE(keeper->send("GET /proto HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_NE(keeper->read(2s, "\r\n\r\nh1").find("h1"), std::string::npos);
    EXPECT_EQ(curl("--http2", s.url("/proto")).body, "h2");
}

// Requests opened and reset at once, thousands of them: the session's reset rate limit ends
// that connection, and only that one.
TEST(Server, RapidResetFloodEndsItsConnection) {
    TestServer& s = sharedServer();
    auto c = TlsClient::connect(s.port(), "h2");
    ASSERT_TRUE(c);
    // Filled by the frame callback, which nghttp2 calls from within mem_recv with this object as
    // user data. No second thread is involved.
    struct State {
        bool goaway = false;
        int answered = 0;
    } st;
    nghttp2_session_callbacks* cb;
    nghttp2_session_callbacks_new(&cb);
    nghttp2_session_callbacks_set_on_frame_recv_callback(
        cb, [](nghttp2_session*, const nghttp2_frame* frame, void* user) {
            auto* st = static_cast<State*>(user);
            if (frame->hd.type == NGHTTP2_GOAWAY)
                st->goaway = true;
            if (frame->hd.type == NGHTTP2_HEADERS)
                ++st->answered;
            return 0;
        });
    nghttp2_session* session;
    nghttp2_session_client_new(&session, cb, &st);
    nghttp2_session_callbacks_del(cb);
    nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, nullptr, 0);
    // Held in variables because nghttp2_nv wants pointers to non-const bytes. /slow/50 keeps its
    // handler busy for 50 ms, so a request can still be running when its reset arrives.
    std::string method = ":method", get = "GET", scheme = ":scheme", https = "https",
                path = ":path", slow = "/slow/50", auth = ":authority", host = "x";
    nghttp2_nv nva[] = {
        {reinterpret_cast<uint8_t*>(method.data()), reinterpret_cast<uint8_t*>(get.data()),
         method.size(), get.size(), 0},
        {reinterpret_cast<uint8_t*>(scheme.data()), reinterpret_cast<uint8_t*>(https.data()),
         scheme.size(), https.size(), 0},
        {reinterpret_cast<uint8_t*>(path.data()), reinterpret_cast<uint8_t*>(slow.data()),
         path.size(), slow.size(), 0},
        {reinterpret_cast<uint8_t*>(auth.data()), reinterpret_cast<uint8_t*>(host.data()),
         auth.size(), host.size(), 0},
    };
    // nghttp2 hands out its output in pieces that are valid only until the next call, so each is
    // copied before the loop goes on. 0 means that nothing is left to send.
    auto drain = [&](std::string& out) {
        const uint8_t* data;
        ssize_t n;
        while ((n = nghttp2_session_mem_send(session, &data)) > 0)
            out.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
    };
    // The whole flood is prepared in memory before a byte of it is sent, so requests and resets
    // arrive back to back. On the client's side no more than one stream is open at a time, so its
    // own stream limit never holds a request back.
    std::string wire;
    drain(wire);
    for (int i = 0; i < 3000; ++i) {
        int32_t id = nghttp2_submit_request(session, nullptr, nva, 4, nullptr, nullptr);
        drain(wire); // the HEADERS must leave before the reset
        nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
        drain(wire);
    }
    // Sent in pieces of 16 KiB with a look at the incoming data between them, without waiting.
    // That way the GOAWAY is seen even when the server closes half-way, and the loop ends with the
    // connection.
    for (size_t at = 0; at < wire.size() && !c->closed(); at += 16384) {
        c->send(std::string_view(wire).substr(at, 16384));
        std::string in = c->readSome(std::chrono::milliseconds(0));
        if (!in.empty())
            nghttp2_session_mem_recv(session, reinterpret_cast<const uint8_t*>(in.data()),
                                     in.size());
    }
    // The server may need a moment to work through what it received, so up to five more seconds
    // are given for the GOAWAY and the close.
    auto end = Clock::now() + 5s;
    while (!c->closed() && Clock::now() < end) {
        std::string in = c->readSome(200ms);
        if (!in.empty())
            nghttp2_session_mem_recv(session, reinterpret_cast<const uint8_t*>(in.data()),
                                     in.size());
    }
    nghttp2_session_del(session);
    EXPECT_TRUE(st.goaway);
    EXPECT_TRUE(c->closed());
    EXPECT_EQ(curl("--http2", s.url("/proto")).body, "h2");
}

// The thousand sockets never start a TLS handshake, and the fifty clients finish theirs but ask
// for nothing. A new client must still get its answer within two seconds, the start of curl
// included.
TEST(Server, ThousandIdleConnectionsDoNotBlockANewClient) {
    TestServer& s = sharedServer();
    std::vector<int> idle;
    for (int i = 0; i < 1000; ++i) {
        int fd = tcpConnect(s.port());
        ASSERT_GE(fd, 0) << i;
        idle.push_back(fd);
    }
    std::vector<std::unique_ptr<TlsClient>> handshaken;
    for (int i = 0; i < 50; ++i)
        handshaken.push_back(TlsClient::connect(s.port(), i % 2 ? "h2" : "http/1.1"));
    auto start = Clock::now();
    Answer a = curl("--http2", s.url("/api/health"));
    EXPECT_EQ(a.status, 200);
    EXPECT_LT(Clock::now() - start, 2s);
    // Plain descriptors have no owner and are closed by hand; the TLS clients close when their
    // vector goes.
    for (int fd : idle)
        ::close(fd);
}

TEST(Server, SlowHandlersDoNotStarveFastOnes) {
    TestServer& s = sharedServer();
    // 64 connections and 64 HTTP/2 streams make 128 handlers that sleep for three seconds at the
    // same time. The streams fit on one connection because the server allows 100.
    constexpr int slowCount = 64;
    std::vector<std::unique_ptr<TlsClient>> slow;
    auto start = Clock::now();
    for (int i = 0; i < slowCount; ++i) {
        slow.push_back(TlsClient::connect(s.port()));
        ASSERT_TRUE(slow.back());
        ASSERT_TRUE(slow.back()->send("GET /slow/3000 HTTP/1.1\r\nHost: x\r\n\r\n"));
    }
    // and as many more as HTTP/2 streams of one connection
    auto h2slow = std::async(std::launch::async, [&] {
        return runCommand("h2load -n 64 -c 1 -m 64 '" + s.url("/slow/3000") + "'");
    });
    // Gives the slow requests time to reach their handlers before the fast ones are timed.
    std::this_thread::sleep_for(300ms);
    for (const char* proto : {"--http1.1", "--http2"}) {
        auto t0 = Clock::now();
        Answer fast = curl(proto, s.url("/fast"));
        EXPECT_EQ(fast.body, "fast") << proto;
        EXPECT_LT(Clock::now() - t0, 1s) << proto << ": a fast handler waited for slow ones";
    }
    for (auto& c : slow)
        EXPECT_NE(c->read(10s, "\r\n\r\nslow").find("slow"), std::string::npos);
    // all ran side by side, not in batches of the base thread count
    EXPECT_LT(Clock::now() - start, 6s);
    CommandResult h2 = h2slow.get();
    EXPECT_NE(h2.output.find("64 succeeded"), std::string::npos) << h2.output;
}

TEST(Server, ClientKeyIsTheAddressOrTheIpv6Slash64) {
    auto key = [](const char* text, bool exempt = true) {
        return detail::clientKey(boost::asio::ip::make_address(text), exempt);
    };
    EXPECT_EQ(key("192.0.2.7"), key("::ffff:192.0.2.7"));
    EXPECT_NE(key("192.0.2.7"), key("192.0.2.8"));
    EXPECT_EQ(key("2001:db8:1:2::1"), key("2001:db8:1:2:ffff:ffff:ffff:ffff"));
    EXPECT_NE(key("2001:db8:1:2::1"), key("2001:db8:1:3::1"));
    EXPECT_NE(key("0:0:0:0::"), key("0.0.0.0")); // the families never share a count
    for (const char* loopback : {"127.0.0.1", "::1", "::ffff:127.0.0.1"}) {
        EXPECT_FALSE(key(loopback)) << loopback;
        EXPECT_TRUE(key(loopback, false)) << loopback;
    }
    // Any local user may bind the rest of 127.0.0.0/8: those are counted like anyone.
    for (const char* counted : {"127.0.0.2", "127.3.4.5", "::ffff:127.0.0.2", "192.0.2.7"})
        EXPECT_TRUE(key(counted)) << counted;
    EXPECT_NE(key("127.0.0.2"), key("127.0.0.3"));
}

// Requests holding a worker are capped per client at a quarter of the ceiling; beyond that they
// wait without a worker, and other clients (and the exempt 127.0.0.1) are served meanwhile.
TEST(Server, AClientHoldsAQuarterOfTheWorkers) {
    std::mutex mutex;
    std::condition_variable cv;
    bool open = false;
    std::atomic<int> holding{0};
    Router router;
    router.add("GET", "/hold", [&](Request&, Response& res) {
        ++holding;
        std::unique_lock lock(mutex);
        cv.wait(lock, [&] { return open; });
        res.body = "held";
    });
    router.add("GET", "/", [](Request&, Response& res) { res.body = "ok"; });
    ServerOptions o;
    o.maxWorkers = 8; // a client's share: 2
    TestServer s(router, o);
    auto waitHolding = [&](int want) {
        for (int i = 0; i < 300 && holding.load() < want; ++i)
            std::this_thread::sleep_for(10ms);
        std::this_thread::sleep_for(100ms); // and no more than that
        return holding.load();
    };
    std::vector<std::unique_ptr<TlsClient>> hogs;
    for (int i = 0; i < 8; ++i) {
        hogs.push_back(TlsClient::connect(s.port(), "http/1.1", "127.0.0.2"));
        ASSERT_TRUE(hogs.back());
        hogs.back()->send("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n");
    }
    EXPECT_EQ(waitHolding(2), 2) << "one client took more than its share";
    for (const char* other : {"127.0.0.3", "127.0.0.1"}) {
        auto c = TlsClient::connect(s.port(), "http/1.1", other);
        ASSERT_TRUE(c);
        c->send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
        EXPECT_NE(c->read(3s, "\r\n\r\nok").find("ok"), std::string::npos) << other;
    }
    std::vector<std::unique_ptr<TlsClient>> local;
    for (int i = 0; i < 3; ++i) {
        local.push_back(TlsClient::connect(s.port(), "http/1.1", "127.0.0.1"));
        local.back()->send("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n");
    }
    EXPECT_EQ(waitHolding(5), 5) << "the loopback address itself has no share to keep to";
    {
        std::lock_guard lock(mutex);
        open = true;
    }
    cv.notify_all();
    for (auto& c : hogs)
        EXPECT_NE(c->read(5s, "held").find("held"), std::string::npos) << "a waiting request";
    for (auto& c : local)
        EXPECT_NE(c->read(5s, "held").find("held"), std::string::npos);
}

TEST(Server, ConnectionsPerClientAreLimited) {
    Router router;
    router.add("GET", "/", [](Request&, Response& res) { res.body = "ok"; });
    ServerOptions o;
    o.maxConnectionsPerClient = 3;
    o.exemptLoopback = false; // every test client is on loopback
    TestServer s(router, o);
    std::vector<std::unique_ptr<TlsClient>> held;
    // Both protocols are used, since they share one count.
    for (int i = 0; i < 3; ++i) {
        held.push_back(TlsClient::connect(s.port(), i % 2 ? "h2" : "http/1.1"));
        ASSERT_TRUE(held.back()) << i;
    }
    // A refusal can show in two ways: the handshake fails, or the connection closes without a
    // single byte of an answer. An answer or a connection left open is not a refusal.
    auto refused = [&](const std::string& source) {
        auto c = TlsClient::connect(s.port(), "http/1.1", source);
        if (!c)
            return true;
        c->send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
        std::string got = c->read(3s, "\r\n\r\nok");
        return got.empty() && c->closed();
    };
    EXPECT_TRUE(refused("127.0.0.1"));
    EXPECT_FALSE(refused("127.0.0.2")) << "another address has a count of its own";
    // a closed connection gives its place back
    held.pop_back();
    bool admitted = false;
    // The server notices the close in its own time, so the place may not be free at once. 50
    // attempts with 100 ms between them allow for about five seconds.
    for (int attempt = 0; attempt < 50 && !admitted; ++attempt) {
        admitted = !refused("127.0.0.1");
        if (!admitted)
            std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(admitted);
}

// Opens `count` POST streams on one HTTP/2 connection that never send their body, and counts
// how many the server refuses.
struct OpenStreams {
    uint32_t announced = 0; // SETTINGS_MAX_CONCURRENT_STREAMS
    int refused = 0;
    int cancelled = 0;
    int answered = 0;
    // -1 matches no stream until the GET is submitted, so up to then each HEADERS frame counts as
    // the answer to a POST.
    int32_t getStream = -1;
    bool stillServes = false; // a GET on the same connection answered afterwards
};
// Submits the POSTs, exchanges frames until done() is satisfied or ten seconds have passed, then
// tries a GET on "/" for up to three more. The counters come from the frame callback. If no
// connection is made, everything stays at its default, and callers see it as announced 0 and
// stillServes false.
OpenStreams openBodilessPosts(unsigned short port, int count, const std::string& path,
                              const std::function<bool(const OpenStreams&)>& done) {
    OpenStreams st;
    auto c = TlsClient::connect(port, "h2");
    if (!c)
        return st;
    nghttp2_session_callbacks* cb;
    nghttp2_session_callbacks_new(&cb);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cb, [](nghttp2_session*,
                                                                const nghttp2_frame* frame,
                                                                void* user) {
        auto* st = static_cast<OpenStreams*>(user);
        // The frame without the ACK flag carries the server's own settings; the other one only
        // confirms the client's.
        if (frame->hd.type == NGHTTP2_SETTINGS && !(frame->hd.flags & NGHTTP2_FLAG_ACK))
            for (size_t i = 0; i < frame->settings.niv; ++i)
                if (frame->settings.iv[i].settings_id == NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS)
                    st->announced = frame->settings.iv[i].value;
        // REFUSED_STREAM is the server's answer to a stream beyond its limit, CANCEL the reset of
        // one that it had taken. Callers check the two apart.
        if (frame->hd.type == NGHTTP2_RST_STREAM &&
            frame->rst_stream.error_code == NGHTTP2_REFUSED_STREAM)
            ++st->refused;
        if (frame->hd.type == NGHTTP2_RST_STREAM && frame->rst_stream.error_code == NGHTTP2_CANCEL)
            ++st->cancelled;
        bool get = frame->hd.stream_id == st->getStream;
        if (frame->hd.type == NGHTTP2_HEADERS && !get)
            ++st->answered;
        // Needs a DATA frame that ends the GET's stream, so the header alone is not enough.
        if (frame->hd.type == NGHTTP2_DATA && (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) && get)
            st->stillServes = true;
        return 0;
    });
    nghttp2_option* opt;
    nghttp2_option_new(&opt);
    // nghttp2 keeps requests beyond the limit it assumes for the peer in its own queue. Raised far
    // above count, it lets them leave before the server's SETTINGS arrive, so that the server has
    // to do the refusing.
    nghttp2_option_set_peer_max_concurrent_streams(opt, 100000); // send them all at once
    nghttp2_session* session;
    nghttp2_session_client_new2(&session, cb, &st, opt);
    nghttp2_option_del(opt);
    nghttp2_session_callbacks_del(cb);
    nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, nullptr, 0);
    std::string p = path;
    std::vector<std::pair<std::string, std::string>> h = {
        {":method", "POST"}, {":scheme", "https"}, {":authority", "x"}, {":path", p}};
    std::vector<nghttp2_nv> nva;
    for (auto& [n, v] : h)
        nva.push_back({reinterpret_cast<uint8_t*>(n.data()), reinterpret_cast<uint8_t*>(v.data()),
                       n.size(), v.size(), NGHTTP2_NV_FLAG_NONE});
    // A data source that never has data: the stream stays open, the body never comes.
    nghttp2_data_provider never{};
    never.read_callback = [](nghttp2_session*, int32_t, uint8_t*, size_t, uint32_t*,
                             nghttp2_data_source*,
                             void*) -> ssize_t { return NGHTTP2_ERR_DEFERRED; };
    for (int i = 0; i < count; ++i)
        nghttp2_submit_request(session, nullptr, nva.data(), nva.size(), &never, nullptr);
    // One pass sends what is queued, waits up to 200 ms for input and feeds it to the session,
    // whose callback updates st. Replies that nghttp2 queues meanwhile, such as the SETTINGS ACK,
    // go out in the next pass. until is asked between passes.
    auto pump = [&](Clock::duration limit, const std::function<bool()>& until) {
        auto end = Clock::now() + limit;
        while (Clock::now() < end && !c->closed() && !until()) {
            const uint8_t* data;
            ssize_t n;
            while ((n = nghttp2_session_mem_send(session, &data)) > 0)
                c->send({reinterpret_cast<const char*>(data), static_cast<size_t>(n)});
            std::string in = c->readSome(200ms);
            if (!in.empty())
                nghttp2_session_mem_recv(session, reinterpret_cast<const uint8_t*>(in.data()),
                                         in.size());
        }
    };
    pump(10s, [&] { return done(st); });
    // then one GET on the same connection
    std::vector<std::pair<std::string, std::string>> g = {
        {":method", "GET"}, {":scheme", "https"}, {":authority", "x"}, {":path", "/"}};
    std::vector<nghttp2_nv> gva;
    for (auto& [n, v] : g)
        gva.push_back({reinterpret_cast<uint8_t*>(n.data()), reinterpret_cast<uint8_t*>(v.data()),
                       n.size(), v.size(), NGHTTP2_NV_FLAG_NONE});
    // The id is known as soon as the request is submitted and before it is sent, so the callback
    // can tell its frames from those of the POSTs.
    st.getStream =
        nghttp2_submit_request(session, nullptr, gva.data(), gva.size(), nullptr, nullptr);
    pump(3s, [&] { return st.stillServes; });
    nghttp2_session_del(session);
    return st;
}

// One HTTP/2 connection whose POST bodies the test sends piece by piece.
class H2Poster {
public:
    explicit H2Poster(unsigned short port) : c_(TlsClient::connect(port, "h2")) {
        nghttp2_session_callbacks* cb;
        nghttp2_session_callbacks_new(&cb);
        nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
            cb,
            [](nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len, void* user) {
                static_cast<H2Poster*>(user)->answers[id].append(
                    reinterpret_cast<const char*>(data), len);
                return 0;
            });
        nghttp2_session_callbacks_set_on_stream_close_callback(
            cb, [](nghttp2_session*, int32_t id, uint32_t code, void* user) {
                static_cast<H2Poster*>(user)->ended[id] = code;
                return 0;
            });
        nghttp2_session_client_new(&session_, cb, this);
        nghttp2_session_callbacks_del(cb);
        nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
    }
    ~H2Poster() { nghttp2_session_del(session_); }
    bool connected() const { return c_ != nullptr; }

    int32_t post(const std::string& path, size_t length) {
        std::string len = std::to_string(length);
        std::vector<std::pair<std::string, std::string>> h = {{":method", "POST"},
                                                              {":scheme", "https"},
                                                              {":authority", "x"},
                                                              {":path", path},
                                                              {"content-length", len}};
        std::vector<nghttp2_nv> nva;
        for (auto& [n, v] : h)
            nva.push_back({reinterpret_cast<uint8_t*>(n.data()),
                           reinterpret_cast<uint8_t*>(v.data()), n.size(), v.size(),
                           NGHTTP2_NV_FLAG_NONE});
        nghttp2_data_provider provider{};
        provider.read_callback = [](nghttp2_session*, int32_t id, uint8_t* buf, size_t length,
                                    uint32_t* flags, nghttp2_data_source*, void* user) -> ssize_t {
            auto* self = static_cast<H2Poster*>(user);
            Body& b = self->bodies_[id];
            size_t n = std::min(length, b.pending.size());
            std::memcpy(buf, b.pending.data(), n);
            b.pending.erase(0, n);
            if (b.pending.empty() && b.last)
                *flags |= NGHTTP2_DATA_FLAG_EOF;
            else if (n == 0)
                return NGHTTP2_ERR_DEFERRED;
            return static_cast<ssize_t>(n);
        };
        int32_t id =
            nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(), &provider, nullptr);
        bodies_[id];
        return id;
    }
    // Whether the body given so far has gone out: the server's window let it through.
    bool sent(int32_t id) { return bodies_[id].pending.empty(); }
    void send(int32_t id, std::string data, bool last = false) {
        bodies_[id].pending += data;
        bodies_[id].last = last;
        nghttp2_session_resume_data(session_, id);
    }
    // Exchanges frames for `limit` or until `until` holds.
    void pump(Clock::duration limit) {
        pump(limit, [] { return false; });
    }
    void pump(Clock::duration limit, const std::function<bool()>& until) {
        auto end = Clock::now() + limit;
        while (Clock::now() < end && !c_->closed() && !until()) {
            const uint8_t* data;
            ssize_t n;
            while ((n = nghttp2_session_mem_send(session_, &data)) > 0)
                c_->send({reinterpret_cast<const char*>(data), static_cast<size_t>(n)});
            std::string in = c_->readSome(50ms);
            if (!in.empty())
                nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(in.data()),
                                         in.size());
        }
    }
    std::map<int32_t, std::string> answers;
    std::map<int32_t, uint32_t> ended; // stream: error code (0: ended normally)

private:
    struct Body {
        std::string pending;
        bool last = false;
    };
    std::unique_ptr<TlsClient> c_;
    nghttp2_session* session_ = nullptr;
    std::map<int32_t, Body> bodies_;
};

// A small body is read whole before its handler takes a worker: a client that sends part of it
// holds none. A streamed body's handler starts with its first bytes.
TEST(Server, SmallBodiesAreReadWholeBeforeTheirHandler) {
    std::atomic<int> small{0}, streamed{0};
    auto reader = [](std::atomic<int>& started) {
        return [&started](Request& req, Response& res) {
            ++started;
            std::string body(256, '\0');
            size_t total = 0;
            for (;;) {
                Result<size_t> n = req.body->read({body.data(), body.size()});
                if (!n || *n == 0)
                    break;
                total += *n;
            }
            res.body = "got " + std::to_string(total);
        };
    };
    Router router;
    router.add("POST", "/small", reader(small));
    router.add("POST", "/streamed", reader(streamed), {.streamBody = true});
    TestServer s(router);
    auto settle = [] { std::this_thread::sleep_for(300ms); };

    auto h1 = [&](const char* path) {
        auto c = TlsClient::connect(s.port());
        c->send(std::string("POST ") + path +
                " HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n" + std::string(40, 'a'));
        return c;
    };
    auto smallClient = h1("/small"), streamedClient = h1("/streamed");
    settle();
    EXPECT_EQ(small.load(), 0) << "HTTP/1.1: a handler waits for its small body";
    EXPECT_EQ(streamed.load(), 1);
    smallClient->send(std::string(60, 'b'));
    streamedClient->send(std::string(60, 'b'));
    EXPECT_NE(smallClient->read(3s, "got 100").find("got 100"), std::string::npos);
    EXPECT_NE(streamedClient->read(3s, "got 100").find("got 100"), std::string::npos);

    small = streamed = 0;
    H2Poster h2(s.port());
    ASSERT_TRUE(h2.connected());
    int32_t a = h2.post("/small", 100), b = h2.post("/streamed", 100);
    h2.send(a, std::string(40, 'a'));
    h2.send(b, std::string(40, 'a'));
    h2.pump(300ms);
    EXPECT_EQ(small.load(), 0) << "HTTP/2: a handler waits for its small body";
    EXPECT_EQ(streamed.load(), 1);
    h2.send(a, std::string(60, 'b'), true);
    h2.send(b, std::string(60, 'b'), true);
    h2.pump(3s, [&] { return h2.ended.size() == 2; });
    EXPECT_EQ(h2.answers[a], "got 100");
    EXPECT_EQ(h2.answers[b], "got 100");
}

// Bodies read ahead of their handlers are bounded: 16 MiB for all connections of a client,
// 4 MiB for one connection. A body beyond the bound is read as its handler reads it instead:
// the handler starts early, and the bodies within the bound still wait whole without a worker.
TEST(Server, ReadAheadBodiesAreBounded) {
    constexpr size_t whole = 1u << 20, almost = whole - 100;
    std::atomic<int> started{0};
    Router router;
    router.add("POST", "/small", [&](Request& req, Response& res) {
        ++started;
        std::vector<char> buf(64 * 1024);
        size_t total = 0;
        for (Result<size_t> n; (n = req.body->read(buf)) && *n > 0;)
            total += *n;
        res.body = "got " + std::to_string(total);
    });
    TestServer s(router);
    const std::string body(whole, 'm');

    // HTTP/1.1: 18 connections of one client, each almost a whole megabyte
    std::vector<std::unique_ptr<TlsClient>> h1;
    for (int i = 0; i < 18; ++i) {
        h1.push_back(TlsClient::connect(s.port(), "http/1.1", "127.0.0.2"));
        ASSERT_TRUE(h1.back());
        h1.back()->send("POST /small HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                        std::to_string(whole) + "\r\n\r\n" + body.substr(0, almost));
    }
    // (How many start depends on how the connections' reads interleave at the bound.)
    for (int i = 0; i < 200 && started.load() == 0; ++i)
        std::this_thread::sleep_for(50ms);
    EXPECT_GE(started.load(), 1) << "HTTP/1.1: 18 MiB read ahead for one client";
    for (auto& c : h1) {
        c->send(body.substr(almost));
        EXPECT_NE(c->read(5s, "got 1048576").find("got 1048576"), std::string::npos);
    }

    // HTTP/2: five streams on one connection, one after the other. Beyond its first 256 KiB a
    // body gets through only as the server reads it ahead (or its handler reads it): three fit
    // beside the connection's window, the fourth and the fifth do not.
    started = 0;
    H2Poster h2(s.port());
    ASSERT_TRUE(h2.connected());
    std::vector<int32_t> ids;
    for (int i = 0; i < 5; ++i) {
        ids.push_back(h2.post("/small", whole));
        h2.send(ids.back(), body.substr(0, almost));
        h2.pump(10s, [&] { return h2.sent(ids.back()); });
        ASSERT_TRUE(h2.sent(ids.back())) << i;
    }
    h2.pump(200ms);
    EXPECT_EQ(started.load(), 2) << "HTTP/2: 5 MiB read ahead on one connection";
    for (int32_t id : ids)
        h2.send(id, body.substr(almost), true);
    h2.pump(10s, [&] { return h2.ended.size() == ids.size(); });
    for (int32_t id : ids)
        EXPECT_EQ(h2.answers[id], "got 1048576") << id;
}

TEST(Server, AtMostAHundredStreamsPerConnection) {
    TestServer& s = sharedServer();
    [[maybe_unused]] size_t before = residentBytes();
    // Ends early once the limit is known and 50 streams are settled: of 150 opened, 100 may stay
    // and 50 must be refused. None may be answered, since /upload waits for a body that never
    // comes.
    OpenStreams st = openBodilessPosts(s.port(), 150, "/upload", [](const OpenStreams& st) {
        return st.announced && st.refused + st.answered >= 50;
    });
    EXPECT_EQ(st.announced, 100u);
    EXPECT_EQ(st.refused, 50);
    EXPECT_EQ(st.answered, 0);
#ifndef __SANITIZE_ADDRESS__
    // a body buffer each would be 25 MiB (read once: the figure can shrink between two reads)
    size_t after = residentBytes();
    // min keeps the unsigned difference from wrapping round when the process has shrunk since the
    // first reading: it then gives 0.
    EXPECT_LT(after - std::min(before, after), size_t(8) << 20);
#endif
}

// Twelve requests of 200 ms with three workers need at least four rounds. All twelve have to
// succeed, so the ones beyond the ceiling wait and are not refused, and the handler records how
// many ran at once.
TEST(Server, WorkerCeilingQueuesInsteadOfStartingThreads) {
    std::atomic<int> running{0}, peak{0};
    Router router;
    router.add("GET", "/hold", [&](Request&, Response& res) {
        int now = ++running;
        // Raises peak to now unless it is that high already. A failed exchange reloads p with the
        // current value: if another thread has stored 3 meanwhile, a thread with now = 3 stops
        // without writing.
        for (int p = peak.load(); now > p && !peak.compare_exchange_weak(p, now);) {
        }
        std::this_thread::sleep_for(200ms);
        --running;
        res.body = "held";
    });
    ServerOptions o;
    o.maxWorkers = 3;
    TestServer s(router, o);
    CommandResult r = runCommand("h2load -n 12 -c 1 -m 12 '" + s.url("/hold") + "'");
    EXPECT_NE(r.output.find("12 succeeded"), std::string::npos) << r.output;
    EXPECT_LE(peak.load(), 3);
    EXPECT_GE(peak.load(), 1);
}

TEST(Server, StreamedUploadKeepsMemoryFlat) {
    TestServer& s = sharedServer();
    constexpr size_t size = 64u << 20;
    std::string file = CertFiles::get().dir.file("upload");
    {
        // The block ends before the uploads start, so the 64 MiB that were needed to write the
        // file are released by then.
        std::vector<char> data(size);
        for (size_t i = 0; i < size; ++i)
            data[i] = static_cast<char>(patternByte(i));
        // The temporary stream closes at the end of this statement, so the file is complete before
        // curl opens it.
        std::ofstream(file, std::ios::binary).write(data.data(), std::streamsize(size));
    }
    for (const char* proto : {"--http1.1", "--http2"}) {
        for (const char* how : {"-T ", "-H 'Transfer-Encoding: chunked' -T "}) {
            if (std::string(proto) == "--http2" && std::string(how) != "-T ")
                continue; // chunked framing is an HTTP/1.1 matter
            SCOPED_TRACE(std::string(proto) + " " + how);
            // Cleared for each round, so that none is judged by the growth of the one before.
            uploadPeakGrowth = 0;
            // -T alone would send a PUT, for which there is no route.
            Answer a = curl(std::string(proto) + " -X POST " + how + file, s.url("/upload"));
            EXPECT_EQ(a.status, 200);
            EXPECT_EQ(a.body, std::to_string(size) + " 0");
#ifndef __SANITIZE_ADDRESS__ // its quarantine keeps freed memory resident
            EXPECT_LT(uploadPeakGrowth.load(), size_t(16) << 20) << "body was buffered";
#endif
        }
    }
    std::filesystem::remove(file);
}

TEST(Server, AnswerBeforeTheBodyIsReadWhole) {
    TestServer& s = sharedServer();
    std::string file = CertFiles::get().dir.file("twomib");
    // Twice the limit of /limited, so the handler answers while about half of the body has not
    // been read.
    std::ofstream(file, std::ios::binary) << std::string(2u << 20, 'j');
    for (const char* proto : {"--http1.1", "--http2"}) {
        Answer a = curl(std::string(proto) + " --data-binary @" + file, s.url("/limited"));
        EXPECT_EQ(a.status, 400) << proto;
        EXPECT_EQ(a.body, "too long") << proto;
        Answer small = curl(std::string(proto) + " --data-binary 'abc'", s.url("/limited"));
        EXPECT_EQ(small.body, "3") << proto;
    }
    // On one HTTP/2 connection the unread rest must not block the streams that follow.
    CommandResult r = runCommand("timeout 60 h2load -n 20 -c 1 -m 4 -d " + file + " '" +
                                 s.url("/limited") + "'");
    // Each of the 20 requests leaves about 1 MiB unread on the same connection. If those bytes
    // were not given back to the flow-control window, later streams could not send; the timeout
    // command then ends the run and these counts are missing.
    EXPECT_NE(r.output.find("20 done"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("0 errored, 0 timeout"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("0 2xx, 0 3xx, 20 4xx"), std::string::npos) << r.output;
}

// The part of a body that a handler read before it answered goes back to the connection's
// window like the part it left: else every such answer shrinks the window for good, and after
// a megabyte of them the connection stalls.
TEST(Server, ReadPartOfABodyGoesBackToTheWindow) {
    TestServer& s = sharedServer();
    std::string file = CertFiles::get().dir.file("halfmib");
    std::ofstream(file, std::ios::binary) << std::string(512u << 10, 'r');
    // One connection with one request at a time, so any loss adds up: 16 reads of up to 102400
    // bytes come to as much as 1638400.
    CommandResult r = runCommand("timeout 30 h2load -n 16 -c 1 -m 1 -d " + file + " '" +
                                 s.url("/read-some") + "'");
    EXPECT_NE(r.output.find("16 succeeded"), std::string::npos) << r.output;
    std::filesystem::remove(file);
}

// Over HTTP/1.1 the connection ends after an early answer. A client that is still sending its
// body, stalled for a moment as a busy machine stalls it, must be able to finish sending and then
// read the answer: a server that closed meanwhile resets the connection, and clients such as curl
// give up on the failed send without reading what had arrived.
TEST(Server, EarlyAnswerSurvivesAPausedSender) {
    TestServer& s = sharedServer();
    auto c = TlsClient::connect(s.port());
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->send("POST /limited HTTP/1.1\r\nHost: x\r\nContent-Length: 4194304\r\n\r\n"));
    // 1114112 of the announced 4194304 bytes, enough to pass the 1 MiB limit. The handler answers
    // 400 while more than 3 MB are still to come.
    ASSERT_TRUE(c->send(std::string((1u << 20) + 65536, 'p')));
    std::this_thread::sleep_for(2500ms);
    // Another 256 KiB, far less than what is still missing. A reset caused by one write shows only
    // in a later one, so the pauses give it time to arrive and each send is checked.
    for (int i = 0; i < 4; ++i) {
        EXPECT_TRUE(c->send(std::string(65536, 'q'))) << "send " << i << " failed";
        std::this_thread::sleep_for(100ms);
    }
    std::string answer = c->read(3s, "too long");
    EXPECT_NE(answer.find("HTTP/1.1 400"), std::string::npos) << answer;
    EXPECT_NE(answer.find("too long"), std::string::npos) << answer;
}

TEST(Server, StreamedResponses) {
    TestServer& s = sharedServer();
    std::string out = CertFiles::get().dir.file("download");
    for (const char* proto : {"--http1.1", "--http2"}) {
        // Without "?sized" the server does not know the length in advance and has to mark the end
        // of the body by the protocol's own framing. curl must count the same 8388608 bytes either
        // way.
        for (const char* query : {"", "?sized"}) {
            SCOPED_TRACE(std::string(proto) + query);
            CommandResult r = runCommand("curl -sk " + std::string(proto) + " -o " + out +
                                         " -w '%{http_code} %{size_download}' '" +
                                         s.url(std::string("/stream/8") + query) + "'");
            EXPECT_EQ(r.output, "200 " + std::to_string(8u << 20));
            std::ifstream in(out, std::ios::binary);
            std::string data((std::istreambuf_iterator<char>(in)), {});
            // The size alone would not show pieces that were swapped or repeated, so the file is
            // compared with the pattern.
            EXPECT_EQ(patternSum(data.data(), data.size(), 0), 0u);
        }
    }
    // bodies held in memory, below and above what travels in one write with the header
    for (const char* proto : {"--http1.1", "--http2"}) {
        for (const char* kib : {"1", "63", "64", "65", "700"}) {
            SCOPED_TRACE(std::string(proto) + " " + kib);
            CommandResult r = runCommand("curl -sk " + std::string(proto) + " -o " + out +
                                         " -w '%{http_code} %{size_download}' '" +
                                         s.url(std::string("/fixed/") + kib) + "'");
            EXPECT_EQ(r.output, "200 " + std::to_string(std::stoul(kib) << 10));
            std::ifstream in(out, std::ios::binary);
            std::string data((std::istreambuf_iterator<char>(in)), {});
            EXPECT_EQ(patternSum(data.data(), data.size(), 0), 0u);
        }
    }
    // A HEAD of a streamed answer still tells the length that its handler set, 1048576.
    Answer head = curl("--http1.1 -I", s.url("/stream/1?sized"));
    EXPECT_EQ(head.headers["content-length"], std::to_string(1u << 20));
}

TEST(Server, ShortTimeouts) {
    Router router;
    router.add("GET", "/", [](Request&, Response& res) { res.body = "ok"; });
    ServerOptions o;
    o.headerTimeout = 1s;
    o.idleTimeout = 2s;
    TestServer s(router, o);

    // The header is 132 bytes long and would take over 13 seconds at one byte per 100 ms. No
    // single pause comes near the timeout, so only a limit on the whole header can cut it after
    // one second.
    auto slowHeader = std::async(std::launch::async, [&] {
        auto c = TlsClient::connect(s.port());
        auto start = Clock::now();
        std::string request = "GET / HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(100, 'p');
        for (char ch : request) {
            if (!c->send(std::string_view(&ch, 1)))
                break;
            c->read(100ms);
            if (c->closed())
                break;
        }
        return Clock::now() - start;
    });
    // Connects and never sends a byte, so the limit has to cover the handshake too. A read that
    // runs into its own five second timeout returns -1 and is reported as an hour, which fails the
    // upper bound.
    auto noHandshake = std::async(std::launch::async, [&] {
        int fd = tcpConnect(s.port());
        auto start = Clock::now();
        char b;
        timeval tv{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ssize_t n = ::read(fd, &b, 1);
        ::close(fd);
        return n == 0 ? Clock::now() - start : Clock::duration(1h);
    });
    // HTTP/2: the preface and a SETTINGS frame, then no request
    auto prefaceOnly = std::async(std::launch::async, [&] {
        auto c = TlsClient::connect(s.port(), "h2");
        auto start = Clock::now();
        // The frame's length is given as 9 because it is mostly zero bytes, which would end a
        // plain literal. After it the connection is properly set up and only the request is
        // missing.
        c->send(std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") +
                std::string("\0\0\0\4\0\0\0\0\0", 9));
        c->read(5s);
        return c->closed() ? Clock::now() - start : Clock::duration(1h);
    });
    auto idle = std::async(std::launch::async, [&] {
        auto h1 = TlsClient::connect(s.port());
        h1->send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
        h1->read(1s, "\r\n\r\nok");
        // Taken once the answer is in, when the connection starts to be idle. It must outlive the
        // 1.5 seconds of the next read, past the header timeout of 1 s, and be closed at about the
        // idle timeout of 2 s.
        auto start = Clock::now();
        h1->read(1500ms); // longer than the header timeout: idle is not a header wait
        bool openAfterHeaderTimeout = !h1->closed();
        h1->read(3s);
        return std::make_pair(openAfterHeaderTimeout, Clock::now() - start);
    });
    auto cut = slowHeader.get();
    // The lower bounds are a little under the timeouts because the server's clock starts before
    // the client takes its own start time.
    EXPECT_GT(cut, 800ms);
    EXPECT_LT(cut, 2s);
    auto dropped = noHandshake.get();
    EXPECT_GT(dropped, 800ms);
    EXPECT_LT(dropped, 2s);
    auto h2cut = prefaceOnly.get();
    EXPECT_GT(h2cut, 800ms);
    EXPECT_LT(h2cut, 2s);
    auto [open, closedAfter] = idle.get();
    EXPECT_TRUE(open);
    EXPECT_GT(closedAfter, 1800ms);
    EXPECT_LT(closedAfter, 3s);
}

// A body that stops ends its request after the body timeout; a body that keeps moving, or one
// the server itself holds back (queued handler, full pipe), is not cut off.
TEST(Server, BodyTimeout) {
    std::atomic<bool> blockerDone{false};
    Router router;
    auto count = [](Request& req, Response& res) {
        std::vector<char> buf(64 * 1024);
        size_t total = 0;
        for (;;) {
            Result<size_t> n = req.body->read(buf);
            if (!n) {
                res.status = 400;
                res.body = n.error().message();
                return;
            }
            if (*n == 0)
                break;
            total += *n;
        }
        res.body = "got " + std::to_string(total);
    };
    router.add("POST", "/count", count);
    router.add("POST", "/count-streamed", count, {.streamBody = true});
    router.add("POST", "/late", [&](Request& req, Response& res) {
        std::this_thread::sleep_for(2500ms); // the pipe is full meanwhile
        count(req, res);
    });
    router.add("GET", "/block", [&](Request&, Response& res) {
        std::this_thread::sleep_for(2500ms);
        blockerDone = true;
        res.body = "blocked";
    });
    router.add("GET", "/", [](Request&, Response& res) { res.body = "ok"; });
    ServerOptions o;
    o.bodyTimeout = 1s;
    o.maxWorkers = 1;
    TestServer s(router, o);

    // HTTP/1.1: the connection ends when the announced body never comes, or stops half-way
    for (size_t sent : {0, 40}) {
        SCOPED_TRACE(sent);
        auto c = TlsClient::connect(s.port());
        ASSERT_TRUE(c);
        c->send("POST /count HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n" +
                std::string(sent, 'a'));
        std::string got = c->read(10s);
        EXPECT_TRUE(c->closed()) << "a stalled body held its connection";
        EXPECT_EQ(got.find("got "), std::string::npos) << got;
    }
    // a slow body that keeps moving, for well beyond the timeout
    {
        auto c = TlsClient::connect(s.port());
        c->send("POST /count HTTP/1.1\r\nHost: x\r\nContent-Length: 15\r\n\r\n");
        for (int i = 0; i < 15; ++i) {
            std::this_thread::sleep_for(150ms);
            ASSERT_TRUE(c->send("b"));
        }
        EXPECT_NE(c->read(5s, "got 15").find("got 15"), std::string::npos);
    }
    // a handler that leaves its full pipe unread for longer than the timeout
    {
        auto c = TlsClient::connect(s.port());
        std::string body(1u << 20, 'c');
        c->send("POST /late HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) +
                "\r\n\r\n");
        auto writer = std::async(std::launch::async, [&] { return c->send(body); });
        std::string got = c->read(15s, "got 1048576");
        EXPECT_TRUE(writer.get());
        EXPECT_NE(got.find("got 1048576"), std::string::npos) << got.substr(0, 200);
    }
    // a handler queued behind the only worker: the wait does not count (a streamed body's
    // handler is queued as soon as its body begins; a small body's only once it is whole)
    {
        auto blocker = TlsClient::connect(s.port());
        blocker->send("GET /block HTTP/1.1\r\nHost: x\r\n\r\n");
        std::this_thread::sleep_for(200ms);
        auto c = TlsClient::connect(s.port());
        c->send("POST /count-streamed HTTP/1.1\r\nHost: x\r\nContent-Length: 8\r\n\r\nfour");
        EXPECT_NE(blocker->read(10s, "blocked").find("blocked"), std::string::npos);
        ASSERT_TRUE(blockerDone);
        ASSERT_TRUE(c->send("more"));
        EXPECT_NE(c->read(5s, "got 8").find("got 8"), std::string::npos);
    }
    // HTTP/2: the stalled streams are reset, their connection goes on serving
    OpenStreams st = openBodilessPosts(s.port(), 3, "/count",
                                       [](const OpenStreams& st) { return st.cancelled == 3; });
    EXPECT_EQ(st.cancelled, 3);
    EXPECT_EQ(st.answered, 0);
    EXPECT_TRUE(st.stillServes);
}

// The real ten seconds once, one header byte per second.
TEST(Server, DefaultHeaderTimeoutIsTenSeconds) {
    TestServer& s = sharedServer();
    auto c = TlsClient::connect(s.port());
    ASSERT_TRUE(c);
    auto start = Clock::now();
    // 25 bytes without the closing blank line. At one per second they would last 25 seconds, so
    // the connection has to be cut on the way, and the loop stops as soon as the client sees that.
    std::string request = "GET / HTTP/1.1\r\nHost: x\r\n";
    for (size_t i = 0; i < request.size() && !c->closed(); ++i) {
        c->send(request.substr(i, 1));
        c->read(1s);
    }
    auto cut = Clock::now() - start;
    EXPECT_TRUE(c->closed());
    EXPECT_GT(cut, 9500ms);
    EXPECT_LT(cut, 11500ms);
}

} // namespace
} // namespace zorna::http::test

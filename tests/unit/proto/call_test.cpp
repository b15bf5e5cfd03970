#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "../scoped_env.hpp"
#include "../temp_dir.hpp"
#include "core/file.hpp"
#include "proto/protocol.hpp"

namespace zorna::proto {
namespace {

// A listening Unix socket at `path`, as the agent makes one.
struct Listener {
    sockaddr_un addr{};
    UniqueFd fd;
};
Listener listenAt(const std::string& path, int backlog) {
    Listener l;
    l.addr.sun_family = AF_UNIX;
    std::snprintf(l.addr.sun_path, sizeof l.addr.sun_path, "%s", path.c_str());
    l.fd = UniqueFd(::socket(AF_UNIX, SOCK_STREAM, 0));
    EXPECT_EQ(::bind(l.fd.get(), reinterpret_cast<sockaddr*>(&l.addr), sizeof l.addr), 0);
    EXPECT_EQ(::listen(l.fd.get(), backlog), 0);
    return l;
}

// A one-shot stand-in for the agent: accepts one connection, reads the request line, then
// writes `answer` (maybe nothing) and closes.
class FakeAgent {
public:
    explicit FakeAgent(std::string answer) : answer_(std::move(answer)) {
        fd_ = listenAt(dir_.file("agent.sock"), 4).fd;
        thread_ = std::thread([this] {
            UniqueFd conn(::accept(fd_.get(), nullptr, nullptr));
            char c;
            while (::read(conn.get(), &c, 1) == 1 && c != '\n')
                request_ += c;
            if (!answer_.empty())
                (void)!::write(conn.get(), answer_.data(), answer_.size());
        });
    }
    ~FakeAgent() {
        if (thread_.joinable())
            thread_.join();
    }
    const std::string& request() {
        if (thread_.joinable())
            thread_.join();
        return request_;
    }

private:
    test_support::TempDir dir_{"zorna-call"};
    test_support::ScopedEnv run_{"PANEL_RUN", dir_.path.c_str()};
    std::string answer_, request_;
    UniqueFd fd_;
    std::thread thread_;
};

TEST(Call, AnswersAndErrors) {
    struct Case {
        std::string answer;
        bool ok;
        std::string errorOrData;
    } cases[] = {
        {"{\"ok\":true,\"data\":{\"version\":\"0.1.0\"}}\n", true, R"({"version":"0.1.0"})"},
        {"{\"ok\":true}\n", true, "null"},
        {"{\"ok\":false,\"error\":\"ungültiger Domainname\"}\n", false, "ungültiger Domainname"},
        {"{\"ok\":false}\n", false, ""},
        {"[true]\n", false, "Antwort des Agenten ist kein Objekt"},
        {"{\"ok\":true}", false, std::string(errNoAnswer)}, // no line feed
        {"", false, std::string(errNoAnswer)},
    };
    for (const Case& c : cases) {
        FakeAgent agent(c.answer);
        auto r = call("domain.apply", ojson{{"domain", "a<b"}});
        EXPECT_EQ(agent.request(), R"({"action":"domain.apply","params":{"domain":"a\u003cb"}})");
        ASSERT_EQ(r.has_value(), c.ok) << c.answer;
        if (c.ok)
            EXPECT_EQ(r->dump(), c.errorOrData);
        else
            EXPECT_EQ(r.error().message(), c.errorOrData);
    }
}

// An error answer may carry its kind after "error"; one without, or with one this side does not
// know, still gives the agent's text, of no kind.
Response refusal(std::string error, ErrorKind kind) {
    Response response;
    response.error = std::move(error);
    response.kind = kind;
    return response;
}

TEST(Call, ErrorKindsTravelAndAnAbsentOneIsUnspecified) {
    for (ErrorKind kind : {ErrorKind::notFound, ErrorKind::exists, ErrorKind::refused,
                           ErrorKind::unavailable, ErrorKind::unspecified}) {
        FakeAgent agent(encodeResponse(refusal("abgelehnt", kind)) + "\n");
        auto r = call("db.delete");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "abgelehnt");
        EXPECT_EQ(r.error().kind(), kind) << kindName(kind);
    }
    EXPECT_EQ(encodeResponse(refusal("x", ErrorKind::notFound)),
              R"({"ok":false,"error":"x","kind":"not_found"})");
    EXPECT_EQ(encodeResponse(refusal("x", ErrorKind::unspecified)), R"({"ok":false,"error":"x"})");
    struct Case {
        const char* answer;
        ErrorKind kind;
    } cases[] = {
        {R"({"ok":false,"error":"x","kind":"exists"})", ErrorKind::exists},
        {R"({"ok":false,"error":"x"})", ErrorKind::unspecified},
        {R"({"ok":false,"error":"x","kind":"locked"})", ErrorKind::unspecified},
        {R"({"ok":false,"error":"x","kind":7})", ErrorKind::unspecified},
        {R"({"ok":false,"error":"x","KIND":"exists"})", ErrorKind::exists},
    };
    for (const Case& c : cases) {
        FakeAgent agent(std::string(c.answer) + "\n");
        auto r = call("db.delete");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "x") << c.answer;
        EXPECT_EQ(r.error().kind(), c.kind) << c.answer;
    }
}

TEST(Call, WithoutParamsLeavesTheKeyOut) {
    FakeAgent agent("{\"ok\":true}\n");
    ASSERT_TRUE(call("ping"));
    EXPECT_EQ(agent.request(), R"({"action":"ping"})");
}

// With the agent's backlog full, call waits for room instead of failing at once.
TEST(Call, FullBacklogWaitsForTheAgent) {
    const test_support::TempDir dir("zorna-backlog");
    const test_support::ScopedEnv run("PANEL_RUN", dir.path.c_str());
    Listener l = listenAt(dir.file("agent.sock"), 0);
    ASSERT_FALSE(HasFailure());
    // One waiting connection fills a backlog of 0.
    UniqueFd early(::socket(AF_UNIX, SOCK_STREAM, 0));
    ASSERT_EQ(::connect(early.get(), reinterpret_cast<sockaddr*>(&l.addr), sizeof l.addr), 0);

    std::thread agent([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        UniqueFd first(::accept(l.fd.get(), nullptr, nullptr));
        // Bounded, so that a call that gave up early fails the test instead of hanging it.
        if (!waitFd(l.fd.get(), POLLIN, std::chrono::steady_clock::now() + std::chrono::seconds(5)))
            return;
        UniqueFd conn(::accept(l.fd.get(), nullptr, nullptr));
        char c;
        while (::read(conn.get(), &c, 1) == 1 && c != '\n') {
        }
        const std::string answer = "{\"ok\":true,\"data\":1}\n";
        (void)!::write(conn.get(), answer.data(), answer.size());
    });
    auto r = call("ping");
    agent.join();
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->dump(), "1");
}

// The request line may be 1 MiB long; a longer one is refused before connecting. Escaping makes
// a "<" six bytes long in the line.
TEST(Call, RequestLineIsAtMostOneMiB) {
    const std::string head = R"({"action":"x","params":")", tail = R"("})";
    const std::string fits(maxRequestLineBytes - head.size() - tail.size(), 'a');
    {
        FakeAgent agent("{\"ok\":true}\n");
        auto r = call("x", ojson(fits));
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(agent.request().size(), maxRequestLineBytes);
    }
    const test_support::ScopedEnv unreachable("PANEL_RUN", "/nonexistent/zorna");
    for (const std::string& params : {fits + "a", std::string(maxRequestLineBytes / 6, '<')}) {
        auto r = call("x", ojson(params));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), errInvalidRequest) << params.size();
        EXPECT_EQ(r.error().kind(), ErrorKind::refused);
        EXPECT_TRUE(r.error().is(errRequestTooLong));
    }
}

// An agent that takes the connection and goes away without reading: the request, larger than
// the socket's buffer, cannot be sent, and the call has no answer.
TEST(Call, AgentGoneBeforeTheRequestHasNoAnswer) {
    const test_support::TempDir dir("zorna-gone");
    const test_support::ScopedEnv run("PANEL_RUN", dir.path.c_str());
    Listener l = listenAt(dir.file("agent.sock"), 1);
    ASSERT_FALSE(HasFailure());
    std::thread agent([&] { UniqueFd conn(::accept(l.fd.get(), nullptr, nullptr)); });
    auto r = call("x", ojson(std::string(maxRequestLineBytes / 2, 'a')));
    agent.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), errNoAnswer);
}

TEST(Call, MissingSocketIsUnreachable) {
    const test_support::ScopedEnv unreachable("PANEL_RUN", "/nonexistent/zorna");
    auto r = call("ping");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Agent nicht erreichbar – läuft der Dienst zorna-agent?");
}

} // namespace
} // namespace zorna::proto

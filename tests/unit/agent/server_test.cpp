/*
 * Drives the agent's request handling from the inside out. Handlers are registered by name and
 * answerLine turns one JSON request line into one answer line, which is compared as text, key
 * order included. The action table is checked through runAction, both for its names and for its
 * refusal of params that are no object. TestServer then puts serveConnections behind a Unix
 * socket, where sendAll and readToEnd act as the client for the limits on line size, arrival time
 * and connections. Registrations are made without a registry object and outlast a test, hence the
 * "test." names.
 */
#include <chrono>
#include <filesystem>
#include <optional>
#include <poll.h>
#include <set>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "../temp_dir.hpp"
#include "agent/server.hpp"
#include "core/file.hpp"
#include "proto/actions.hpp"

namespace zorna::agent {
namespace {

// The refusal of the echo row below; the expected answer there repeats the text.
constexpr std::string_view errJobNotFoundForTest = "kein Job";

// The defaults are visible in the answers: a request without params is echoed as an empty name and
// a count of 0.
struct Params {
    std::string name;
    int64_t count = 0;
};
// TRY leaves with the first error, so a count sent as the string "2" refuses the whole object
// although the name was fine. A field that is absent keeps its default.
Result<> readJson(const json& j, Params& p) {
    TRY(readField(j, "name", p.name));
    TRY(readField(j, "count", p.count));
    return {};
}

TEST(AgentDispatch, HandlerErrorsFaultsAndDecoding) {
    registerAction("test.throw",
                   [](const json&) -> Result<ojson> { throw std::runtime_error("kaputt"); });
    registerAction("test.fail", [](const json&) -> Result<ojson> { return fail(""); });
    // Wrapping has to carry the kind of the inner error along with its text, or the answer would
    // lose its "kind" key.
    registerAction("test.exists", [](const json&) -> Result<ojson> {
        return std::unexpected(wrap("Datenbank x: {}", Error("gibt es", ErrorKind::exists)));
    });
    // Differs from the null handler below: noData leaves the "data" key out, while a null value is
    // answered as "data":null.
    registerAction("test.nodata", [](const json&) -> Result<ojson> { return noData(); });
    registerAction("test.null", [](const json&) -> Result<ojson> { return ojson(nullptr); });
    registerAction("test.echo", [](const json& params) -> Result<ojson> {
        Params p;
        TRY(decode(params, p));
        return ojson{{"name", p.name}, {"count", p.count}};
    });
    struct Case {
        const char* line;
        const char* answer;
    } cases[] = {
        {R"({"action":"test.throw"})", R"({"ok":false,"error":"interner Fehler: kaputt"})"},
        // An empty error text leaves the key out.
        {R"({"action":"test.fail"})", R"({"ok":false})"},
        // The kind follows the text; errors without one carry none.
        {R"({"action":"test.exists"})",
         R"({"ok":false,"error":"Datenbank x: gibt es","kind":"exists"})"},
        {R"({"action":"test.nodata"})", R"({"ok":true})"},
        {R"({"action":"test.null"})", R"({"ok":true,"data":null})"},
        {R"({"action":"test.echo"})", R"({"ok":true,"data":{"name":"","count":0}})"},
        {R"({"action":"test.echo","params":null})", R"({"ok":true,"data":{"name":"","count":0}})"},
        {R"({"action":"test.echo","params":{"NAME":"a<b","count":2,"x":1}})",
         R"({"ok":true,"data":{"name":"a\u003cb","count":2}})"},
        {R"({"action":"test.echo","params":{"count":"2"}})",
         R"({"ok":false,"error":"ungültige Parameter"})"},
        {R"({"action":"test.echo","params":[1]})", R"({"ok":false,"error":"ungültige Parameter"})"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(answerLine(c.line), c.answer) << c.line;
    // A fault inside one handler leaves the registry working.
    EXPECT_EQ(answerLine(R"({"action":"test.echo","params":{"name":"x"}})"),
              R"({"ok":true,"data":{"name":"x","count":0}})");
}

// Arrays and objects may nest 64 deep, the request object included, and a line may hold 10,000
// values; beyond either it is an invalid request, however far beyond.
TEST(AgentDispatch, NestingAndValueLimits) {
    registerAction("test.none", [](const json&) -> Result<ojson> { return noData(); });
    // The request object opened here is already the first level of nesting, and its comma counts
    // towards the values.
    const std::string head = R"({"action":"test.none","params":)";
    // For a depth of 2 the params are [[]], which makes three levels with the request object.
    auto nested = [&](size_t depth) {
        return head + std::string(depth, '[') + std::string(depth, ']') + "}";
    };
    // The request's own comma makes the values one more than the list's elements.
    auto list = [&](size_t elements) {
        // The first element has no comma and each further one adds ",0", so n elements make n - 1
        // commas. For 3 the list is 0,0,0.
        std::string items = "0";
        for (size_t i = 1; i < elements; ++i)
            items += ",0";
        return head + "[" + items + "]}";
    };
    // Brackets and commas inside strings are text.
    const std::string quoted =
        head + "\"" + std::string(200, '[') + std::string(20000, ',') + "\\\"\"}";
    // The boundaries: nested(63) and the request object make 64 levels and pass, nested(64) makes
    // 65. list(9999) comes to 10,000 values and passes, list(10000) to 10,001. The quoted text
    // would break both limits if its brackets and commas were counted, and the escaped quote near
    // its end must not be taken for the end of the string.
    struct Case {
        std::string line;
        const char* answer;
    } cases[] = {
        {nested(63), R"({"ok":true})"},
        {nested(64), R"({"ok":false,"error":"ungültige Anfrage"})"},
        {nested(100000), R"({"ok":false,"error":"ungültige Anfrage"})"},
        {list(9999), R"({"ok":true})"},
        {list(10000), R"({"ok":false,"error":"ungültige Anfrage"})"},
        {list(300000), R"({"ok":false,"error":"ungültige Anfrage"})"},
        {quoted, R"({"ok":true})"},
    };
    // Only the start of a failing line is printed, since the longest one runs to about 600,000
    // bytes.
    for (const Case& c : cases)
        EXPECT_EQ(answerLine(c.line), c.answer) << c.line.substr(0, 80);
}

// The table's rows decode params into the action's record and encode its answer record; an
// action without params ignores whatever it is sent.
TEST(ActionTable, RowsDecodeParamsAndEncodeAnswers) {
    // The template arguments name the record a request is decoded into and the one the answer is
    // encoded from. on() ties such a description to a handler of the matching signature.
    constexpr proto::Action<proto::JobGetParams, proto::Job> echo{"test.row.echo"};
    constexpr proto::Action<proto::NoParams, proto::ListOrNull<std::string>> list{"test.row.list"};
    constexpr proto::Action<proto::ServiceActionParams, proto::NoData> quiet{"test.row.quiet"};
    // The list handler holds a reference to this local. Flipping it changes the answer without
    // registering again, and the action may only be called while this test runs.
    bool empty = true;
    const ActionEntry rows[] = {
        on(echo,
           [](const proto::JobGetParams& p) -> Result<proto::Job> {
               if (p.id == "none")
                   return fail(std::string(errJobNotFoundForTest));
               proto::Job job;
               job.id = p.id;
               return job;
           }),
        on(list,
           [&empty]() -> Result<proto::ListOrNull<std::string>> {
               // An absent list is answered as null, a present one as a JSON array.
               if (empty)
                   return std::nullopt;
               return std::vector<std::string>{"8.2"};
           }),
        on(quiet, [](const proto::ServiceActionParams&) -> Result<proto::NoData> { return {}; }),
    };
    // Comes from the action's parameter type: NoParams gives false, which is why test.row.list
    // accepts even an array as its params.
    EXPECT_TRUE(rows[0].takesParams);
    EXPECT_FALSE(rows[1].takesParams);
    for (const ActionEntry& row : rows)
        registerAction(std::string(row.name), row.handler);
    // A job that has not set its times encodes them as the first instant of year 1 and does not
    // leave them out.
    const std::string zero = R"("started":"0001-01-01T00:00:00Z","ended":"0001-01-01T00:00:00Z")";
    struct Case {
        std::string line, answer;
    } cases[] = {
        {R"({"action":"test.row.echo","params":{"ID":"5-1"}})",
         R"({"ok":true,"data":{"id":"5-1","type":"","title":"","status":"",)" + zero + "}}"},
        {R"({"action":"test.row.echo","params":{"id":5}})",
         R"({"ok":false,"error":"ungültige Parameter"})"},
        {R"({"action":"test.row.echo","params":"5-1"})",
         R"({"ok":false,"error":"ungültige Parameter"})"},
        {R"({"action":"test.row.echo","params":{"id":"none"}})",
         R"({"ok":false,"error":"kein Job"})"},
        {R"({"action":"test.row.list"})", R"({"ok":true,"data":null})"},
        {R"({"action":"test.row.list","params":[1,"x"]})", R"({"ok":true,"data":null})"},
        {R"({"action":"test.row.quiet","params":{"Name":"x","Op":"y"}})", R"({"ok":true})"},
        {R"({"action":"test.row.quiet","params":[]})",
         R"({"ok":false,"error":"ungültige Parameter"})"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(answerLine(c.line), c.answer) << c.line;
    // The handler reads the flag anew on every call, so the registered row now takes its other
    // branch.
    empty = false;
    EXPECT_EQ(answerLine(R"({"action":"test.row.list"})"), R"({"ok":true,"data":["8.2"]})");
}

// Every action of the agent is in the table once, and every one that takes params refuses
// params that are no object before its handler does anything.
TEST(ActionTable, EveryActionOnceAndParamsThatAreNoObjectRefused) {
    // A set serves twice: inserting a name a second time reports failure, and the comparison at
    // the end finds missing and surplus names alike.
    std::set<std::string_view> names;
    for (const ActionEntry& row : actionTable()) {
        EXPECT_TRUE(names.insert(row.name).second) << row.name;
        if (!row.takesParams)
            continue;
        // An array, a string, a number and a boolean. Null is left out because it counts as params
        // not sent, as the echo cases of the dispatch test show.
        for (const json& params : {json::array({1}), json("x"), json(5), json(true)}) {
            // These are the agent's real actions, so the refusal has to come from decoding; past
            // that point the handler itself would run.
            auto r = runAction(row.name, params);
            ASSERT_FALSE(r) << row.name << " " << params.dump();
            EXPECT_EQ(r.error().message(), errInvalidParams) << row.name << " " << params.dump();
        }
    }
    // An action added to or removed from the table has to be changed here as well.
    const std::set<std::string_view> documented = {"ping",
                                                   "domain.apply",
                                                   "domain.delete",
                                                   "ssl.issue",
                                                   "services.list",
                                                   "service.action",
                                                   "php.versions",
                                                   "job.get",
                                                   "apt.check",
                                                   "apt.upgrade",
                                                   "panel.update",
                                                   "panel.updatelog",
                                                   "db.list",
                                                   "db.create",
                                                   "db.password",
                                                   "db.delete",
                                                   "sftp.get",
                                                   "sftp.set",
                                                   "sftp.key.add",
                                                   "sftp.key.delete",
                                                   "sftp.password",
                                                   "sftp.password.delete",
                                                   "task.apply",
                                                   "task.delete",
                                                   "task.run",
                                                   "task.status",
                                                   "task.log",
                                                   "log.tail",
                                                   "backup.status",
                                                   "backup.run",
                                                   "backup.snapshots",
                                                   "backup.restore",
                                                   "backup.settings"};
    EXPECT_EQ(names, documented);
    auto unknown = runAction("test.not.there", json(nullptr));
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().message(), "unbekannte Aktion: test.not.there");
}

TEST(AgentDispatch, RegisteringAgainReplaces) {
    registerAction("test.replace", [](const json&) -> Result<ojson> { return ojson(1); });
    registerAction("test.replace", [](const json&) -> Result<ojson> { return ojson(2); });
    EXPECT_EQ(answerLine(R"({"action":"test.replace"})"), R"({"ok":true,"data":2})");
}

using Clock = std::chrono::steady_clock;

// serveConnections on a socket of its own, admitting this process; stopped by shutting the
// listener down, which makes accepting fail.
class TestServer {
public:
    explicit TestServer(ServeLimits limits) {
        addr_.sun_family = AF_UNIX;
        // snprintf keeps the path within sun_path and terminated. The scratch directory's name has
        // to be short enough to fit, or the socket would get a cut name.
        std::snprintf(addr_.sun_path, sizeof addr_.sun_path, "%s", dir_.file("agent.sock").c_str());
        listener_ = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        // Binding and listening happen before the thread starts, so connect() works as soon as the
        // constructor is done: the kernel queues clients even if nothing has been accepted yet.
        EXPECT_EQ(::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr_), sizeof addr_), 0);
        EXPECT_EQ(::listen(listener_.get(), SOMAXCONN), 0);
        // The limits are copied into the thread's function, but the listener is reached through
        // this, so the object must stay where it is until the thread is joined.
        thread_ = std::thread([this, limits] {
            (void)serveConnections(listener_.get(), {static_cast<int>(::getuid())}, limits);
        });
    }
    // Shutting down wakes the thread from accepting, and only then can the join return. The
    // descriptor is closed later, by the member's own destructor, when nobody uses it any more.
    ~TestServer() {
        ::shutdown(listener_.get(), SHUT_RDWR);
        thread_.join();
    }
    // The caller owns the connection; resetting or dropping the UniqueFd is how a test hangs up.
    UniqueFd connect() {
        UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr_), sizeof addr_), 0);
        return fd;
    }

private:
    // Declared first and so destroyed last, after the thread and the listener whose socket lies in
    // this directory.
    test_support::TempDir dir_{"zorna-serve"};
    sockaddr_un addr_{};
    UniqueFd listener_;
    std::thread thread_;
};

// send may take only part of the data, so the rest is sent in further rounds. MSG_NOSIGNAL turns a
// write to a closed connection into an error; without it SIGPIPE would end the test program.
void sendAll(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0)
            return; // the server closed early: what it answered tells the rest
        data.remove_prefix(static_cast<size_t>(n));
    }
}

// Everything the server writes until it closes; nullopt when it is still open after `wait`.
std::optional<std::string> readToEnd(int fd, std::chrono::milliseconds wait) {
    // One deadline for the whole answer: a server that trickles bytes does not extend it.
    const auto deadline = Clock::now() + wait;
    std::string out;
    char buf[4096];
    for (;;) {
        if (!waitFd(fd, POLLIN, deadline))
            return std::nullopt;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        // Zero is the orderly end. An error counts as the end too, because a server that closes
        // with unread input, as it may after a line that is too long, can surface here as a
        // connection reset.
        if (n <= 0)
            return out;
        out.append(buf, static_cast<size_t>(n));
    }
}

constexpr auto patience = std::chrono::seconds(20); // far beyond any limit under test

// A line of exactly `size` bytes that the server can answer.
std::string requestOfSize(size_t size) {
    // The frame takes 34 bytes, so a size of 100 gives 66 times x. A size below the frame's would
    // wrap around in the unsigned subtraction.
    std::string head = R"({"action":"test.none","params":")", tail = R"("})";
    return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

TEST(AgentServer, RequestLineIsAtMostOneMiB) {
    registerAction("test.none", [](const json&) -> Result<ojson> { return noData(); });
    TestServer server({});
    // The limit counts the line without its newline: a line of exactly maxRequestLineBytes is
    // answered though one more byte follows it.
    struct Case {
        size_t lineBytes;
        const char* answer; // "" when the connection is closed unanswered
    } cases[] = {
        {proto::maxRequestLineBytes, "{\"ok\":true}\n"},
        {proto::maxRequestLineBytes + 1, ""},
    };
    for (const Case& c : cases) {
        UniqueFd conn = server.connect();
        sendAll(conn.get(), requestOfSize(c.lineBytes) + "\n");
        EXPECT_EQ(readToEnd(conn.get(), patience), c.answer) << c.lineBytes;
    }
}

TEST(AgentServer, RequestLineMustArriveInTime) {
    registerAction("test.none", [](const json&) -> Result<ojson> { return noData(); });
    registerAction("test.slow", [](const json&) -> Result<ojson> {
        // Four times the 200 ms allowed below for the line to arrive, so a limit that also covered
        // the handler would cut this answer off.
        std::this_thread::sleep_for(std::chrono::milliseconds(800));
        return ojson("spät");
    });
    ServeLimits limits;
    limits.requestLine = std::chrono::milliseconds(200);
    TestServer server(limits);
    // The first two cases never send a newline, one staying silent and one stopping midway. Both
    // must be closed without an answer.
    struct Case {
        const char* sent;
        const char* answer;
    } cases[] = {
        {"", ""},
        {R"({"action":"test.none")", ""},
        // The line came in time: the handler may run past the line's limit.
        {"{\"action\":\"test.slow\"}\n", "{\"ok\":true,\"data\":\"spät\"}\n"},
    };
    for (const Case& c : cases) {
        UniqueFd conn = server.connect();
        sendAll(conn.get(), c.sent);
        EXPECT_EQ(readToEnd(conn.get(), patience), c.answer) << c.sent;
    }
}

TEST(AgentServer, FurtherClientsWaitWhileAllSlotsAreServed) {
    registerAction("test.none", [](const json&) -> Result<ojson> { return noData(); });
    ServeLimits limits;
    // The first two clients send nothing and keep both slots busy just by staying connected.
    limits.maxConnections = 2;
    TestServer server(limits);
    UniqueFd first = server.connect(), second = server.connect();
    UniqueFd third = server.connect(); // queued in the backlog, not refused
    sendAll(third.get(), "{\"action\":\"test.none\"}\n");
    // nullopt means that the connection was still open after half a second; a refusal would have
    // read as an empty string.
    EXPECT_EQ(readToEnd(third.get(), std::chrono::milliseconds(500)), std::nullopt);
    // Hanging up frees one slot. The third client's request has been waiting in its socket since
    // it was sent and is now answered without being sent again.
    first.reset();
    EXPECT_EQ(readToEnd(third.get(), patience), "{\"ok\":true}\n");
    // Held open until here, so that a single free slot is shown to be enough.
    second.reset();
}

} // namespace
} // namespace zorna::agent

// One connection of the HTTPS server, HTTP/1.1 or HTTP/2, fed the input as the bytes its client
// sends (after the TLS layer, which memory_stream.hpp stands in for). The first byte chooses:
// bit 0 the protocol, bits 1-3 how many bytes a read brings, bits 4-6 how many bytes a write
// takes. The handlers are the server's kinds: one on the I/O thread, ones on workers, one that
// reads the body, one that streams its answer, one that throws.
//
// The connection runs until nothing more can happen; then the client's side ends and it must
// close. Properties: the stream's rules (memory_stream.hpp); a connection that waits for nothing
// (no read, no deadline, no work) or that is closed but never freed; HTTP/1.1 output that is not
// whole answers one after the other (the last one perhaps cut short); a handler that reads more
// body than the client sent.
#include <atomic>
#include <chrono>
#include <thread>

#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "common.hpp"
#include "memory_stream.hpp"
#include "web/http/connection.hpp"

namespace {

using namespace zorna;
using namespace zorna::http;
using namespace zorna::http::detail;

std::atomic<size_t> blockedReads{0}; // handlers waiting in a body read
std::atomic<size_t> sentBytes{0};    // the input of the current run

// A number from the query ("n=12"), or `otherwise`.
size_t queryNumber(const Request& r, std::string_view key, size_t otherwise) {
    std::string_view q = r.query;
    for (size_t at = q.find(key); at != std::string_view::npos; at = q.find(key, at + 1)) {
        if ((at > 0 && q[at - 1] != '&') || at + key.size() >= q.size() ||
            q[at + key.size()] != '=')
            continue;
        size_t n = 0;
        for (size_t i = at + key.size() + 1; i < q.size() && q[i] >= '0' && q[i] <= '9'; ++i)
            n = std::min<size_t>(n * 10 + static_cast<size_t>(q[i] - '0'), 1 << 20);
        return n;
    }
    return otherwise;
}

bool queryFlag(const Request& r, std::string_view flag) {
    return r.query.find(flag) != std::string::npos;
}

Router makeRouter() {
    Router router;
    router.add("GET", "/",
               [](Request&, Response& w) {
                   w.set("Content-Type", "text/plain");
                   w.body = "ok";
               },
               {.runInline = true});
    router.add("GET", "/items/{id}", [](Request& r, Response& w) {
        w.status = static_cast<int>(100 + queryNumber(r, "status", 100) % 500);
        // The query may carry line breaks: the server must drop such a header, not send it.
        if (auto echo = percentDecode(r.query))
            w.set("X-Echo", *echo);
        w.body = std::string(r.param("id")) + "|" + std::string(r.header("host").value_or("-"));
        if (queryFlag(r, "static"))
            w.staticBody = "static body";
    });
    // Reads the body in pieces of the given size, all of it or up to `max`, then answers.
    auto upload = [](Request& r, Response& w) {
        std::string buf(std::max<size_t>(1, queryNumber(r, "piece", 4096)), '\0');
        size_t limit = queryNumber(r, "max", SIZE_MAX);
        size_t total = 0;
        bool failed = false;
        while (total < limit) {
            ++blockedReads;
            Result<size_t> n = r.body->read(buf);
            --blockedReads;
            if (!n) {
                failed = true;
                break;
            }
            if (*n == 0)
                break;
            FUZZ_CHECK(*n <= buf.size());
            total += *n;
        }
        FUZZ_CHECK(total <= sentBytes.load());
        w.status = failed ? 400 : 200;
        w.body = std::to_string(total);
    };
    router.add("POST", "/upload", upload);
    router.add("PUT", "/upload/{name}", upload);
    // Streams `n` pieces of `size` bytes, with a Content-Length when asked (`len`, which may
    // be wrong), failing or throwing on piece `fail`/`throw`.
    router.add("GET", "/stream", [](Request& r, Response& w) {
        size_t pieces = queryNumber(r, "n", 3) % 64;
        size_t size = 1 + queryNumber(r, "size", 100) % 2000; // below the pipe's capacity in all
        size_t failAt = queryNumber(r, "fail", SIZE_MAX);
        size_t throwAt = queryNumber(r, "throw", SIZE_MAX);
        if (size_t len = queryNumber(r, "len", SIZE_MAX); len != SIZE_MAX)
            w.set("Content-Length", std::to_string(len));
        w.set("Content-Type", "application/octet-stream");
        w.source = [pieces, size, failAt, throwAt,
                    i = size_t(0)](std::span<char> buf) mutable -> Result<size_t> {
            if (i == failAt)
                return zorna::fail("source failed");
            if (i == throwAt)
                throw std::runtime_error("source threw");
            if (i++ >= pieces)
                return 0;
            size_t n = std::min(size, buf.size());
            std::fill_n(buf.data(), n, 'x');
            return n;
        };
    });
    router.add("GET", "/throw", [](Request&, Response&) { throw std::runtime_error("handler"); });
    router.add("POST", "/inline", [](Request&, Response& w) { w.status = 204; },
               {.runInline = true});
    router.setFallback([](Request& r, Response& w) {
        w.status = 404;
        w.body = "not here: " + r.path;
    });
    return router;
}

struct Environment {
    Router router = makeRouter();
    Shared shared{router, options()};
    IoThread io{std::chrono::milliseconds(1000)};

    static ServerOptions options() {
        ServerOptions o;
        o.maxHeaderBytes = 8 * 1024;
        o.maxWorkers = 8;
        o.fixedHeaders = {{"X-Frame-Options", "DENY"}};
        return o;
    }
};

Environment& environment() {
    static Environment* env = new Environment(); // lives as long as the worker threads
    return *env;
}

// Runs the connection until it has ended: handlers on the I/O context, workers until they are
// done or wait for body bytes; when nothing moves, the client ends its side.
void drive(Environment& env, Wire& wire, const std::weak_ptr<Connection>& weak) {
    env.io.ctx.restart(); // it stopped when the last run's work guard went
    auto guard = boost::asio::make_work_guard(env.io.ctx);
    auto lastProgress = Clock::now();
    auto stuckFor = [&] { return Clock::now() - lastProgress; };
    // Waits a little for a worker; after `limit` without progress the run fails with `what`.
    auto wait = [&](std::chrono::milliseconds limit, const char* what) {
        if (stuckFor() > limit)
            fuzz::violated(what);
        env.io.ctx.run_one_for(std::chrono::milliseconds(1));
    };
    using namespace std::chrono_literals;
    for (;;) {
        // Counted before the handlers run: a worker that ends in between has posted its
        // completion already, so that poll() runs it.
        size_t active = env.shared.pool.active();
        size_t blocked = blockedReads.load();
        if (env.io.ctx.poll() > 0) {
            lastProgress = Clock::now();
            continue;
        }
        if (active > blocked) { // a worker runs; it posts when done
            wait(5000ms, "a worker never finishes");
            continue;
        }
        // Now every worker, if any, waits for body bytes.
        std::shared_ptr<Connection> c = weak.lock();
        if (!c || !c->is_linked()) {
            if (!c && active == 0)
                return;
            if (active == 0)
                fuzz::violated("a closed connection is never freed");
            c.reset();
            wait(2000ms, "a handler still waits for the body of a closed connection");
            continue;
        }
        if (blocked > 0 && stuckFor() < 5ms) { // a reader may be waking up
            c.reset();
            env.io.ctx.run_one_for(1ms);
            continue;
        }
        if (wire.parked && !wire.inputEnded) {
            lastProgress = Clock::now();
            wire.endInput();
            continue;
        }
        if (c->deadline == noDeadline) {
            if (active == 0)
                fuzz::violated("an open connection waits for nothing");
            c.reset();
            wait(2000ms, "a handler waits for a body that the connection no longer reads");
            continue;
        }
        lastProgress = Clock::now();
        c->close(); // what the sweep does once the deadline has passed
    }
}

// Whether the bytes are a sequence of whole HTTP/1.1 answers, the last one perhaps cut short
// (the connection ended in it). Answers to HEAD have no body, so only inputs without HEAD count.
bool wellFramed(std::string_view out) {
    namespace bhttp = boost::beast::http;
    while (!out.empty()) {
        bhttp::response_parser<bhttp::string_body> parser;
        parser.eager(true);
        parser.body_limit(boost::none);
        boost::system::error_code ec;
        bool begun = false; // Beast takes a header's complete lines before its end has come
        while (!parser.is_done() && !out.empty()) {
            size_t n = parser.put(boost::asio::buffer(out.data(), out.size()), ec);
            out.remove_prefix(n);
            begun = begun || n > 0;
            if (ec == bhttp::error::need_more && n > 0)
                continue;
            if (ec ==
                bhttp::error::need_more) // cut short; what begins an answer must look like one
                return begun || out.starts_with("HTTP/1.") ||
                       std::string_view("HTTP/1.").starts_with(out);
            if (ec == bhttp::error::need_buffer)
                break;
            if (ec)
                return false;
        }
        if (!parser.is_done())
            return out.empty(); // cut short
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Environment& env = environment();
    std::string_view in = fuzz::bytes(data, size);
    const uint8_t mode = fuzz::takeByte(in);
    static constexpr size_t chunks[] = {65536, 1, 3, 17, 100, 1000, 4096, 16384};
    const bool h2 = mode & 1;

    auto wire = std::make_shared<Wire>();
    wire->input = in;
    wire->readChunk = chunks[(mode >> 1) & 7];
    wire->writeChunk = chunks[(mode >> 4) & 7];
    sentBytes = in.size();

    auto stream = std::make_unique<MemoryStream>(env.io.ctx.get_executor(), wire);
    auto slot = env.shared.clients->admit(std::nullopt); // not counted
    Clock::time_point deadline = Clock::now() + std::chrono::seconds(10);
    std::shared_ptr<Connection> c =
        h2 ? makeHttp2({env.shared, env.io, std::move(stream), "192.0.2.1", slot, deadline})
           : makeHttp1({env.shared, env.io, std::move(stream), "192.0.2.1", slot, deadline});
    std::weak_ptr<Connection> weak = c;
    c->start();
    c.reset();
    drive(env, *wire, weak);

    FUZZ_CHECK(env.io.connections.empty());
    static const bool dump = std::getenv("FUZZ_HTTP_DUMP") != nullptr; // to check a seed's answers
    if (dump)
        std::fwrite(wire->output.data(), 1, wire->output.size(), stderr);
    std::string_view out = wire->output;
    if (!h2 && !out.empty())
        FUZZ_CHECK(out.starts_with("HTTP/1.") || std::string_view("HTTP/1.").starts_with(out));
    if (!h2 && wire->output.size() < Wire::outputLimit && in.find("HEAD") == std::string_view::npos)
        FUZZ_CHECK(wellFramed(out));
    return 0;
}

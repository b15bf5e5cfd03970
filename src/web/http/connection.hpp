#pragma once
// Internals shared by the listener and the two protocol codecs.
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/intrusive/list.hpp>

#include "web/http/body_rate.hpp"
#include "web/http/client_load.hpp"
#include "web/http/pipe.hpp"
#include "web/http/router.hpp"
#include "web/http/server.hpp"
#include "web/http/worker_pool.hpp"
#ifdef ZORNA_HTTP_MEMORY_STREAM
#include "memory_stream.hpp"
#else
#include "web/http/tls_stream.hpp"
#endif

namespace zorna::http::detail {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
#ifdef ZORNA_HTTP_MEMORY_STREAM
// The fuzz build runs the codecs over bytes in memory (fuzz/memory_stream.hpp), a type with the
// members of the TLS stream used here; every other build has the TLS stream itself.
using TlsStream = MemoryStream;
#endif
using Clock = std::chrono::steady_clock;

inline constexpr Clock::time_point noDeadline = Clock::time_point::max();

// One counted connection of a client (client_load.hpp).
using SlotPtr = std::shared_ptr<ClientSlot>;

// Request bodies held in memory per connection at most; beyond, the connection stops reading
// (HTTP/2: gives no window back) until its handlers have read.
inline constexpr size_t maxBufferedPerConnection = 4u << 20;
inline constexpr size_t maxBufferedPerClient = 16u << 20;
// What a handler reads from a body that was ended for its pace.
inline constexpr std::string_view errSlowBody = "Anfragekörper kam zu langsam";

// The server's fixed headers, checked once, ready for either codec.
struct FixedHeaders {
    explicit FixedHeaders(const std::vector<Header>& given);
    std::string lines;             // HTTP/1.1: "Name: value\r\n" each
    std::vector<Header> lowerCase; // HTTP/2 wants lower-case names
    // Whether an answer's own header of this name gives way to a fixed one.
    bool replaces(std::string_view name) const;
};

// What every connection of one server needs.
struct Shared {
    Shared(const Router& router, ServerOptions options);
    ~Shared();
    const Router& router;
    ServerOptions options;
    FixedHeaders fixed;
    asio::ssl::context tls;
    WorkerPool pool;
    std::shared_ptr<ClientTable> clients;
    // A slot for a new connection from `address`, or null when that client has too many.
    SlotPtr admit(const asio::ip::address& address);
};

struct IoThread;

// A TLS connection in some phase (handshake, HTTP/1.1, HTTP/2). All members are used on the
// connection's I/O thread only, except where a member says otherwise.
class Connection : public boost::intrusive::list_base_hook<>,
                   public std::enable_shared_from_this<Connection> {
public:
    Connection(Shared& shared, IoThread& io, std::unique_ptr<TlsStream> stream, std::string peer,
               SlotPtr slot);
    virtual ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    virtual void start() = 0;
    // Ends the connection at once; safe to call more than once.
    void close();
    // Called by the sweep when the deadline has passed.
    virtual void onDeadline() { close(); }

    Clock::time_point deadline = noDeadline;

protected:
    // Wakes whatever a worker might be waiting for on this connection.
    virtual void onClose() {}
    // Gives the stream to the next phase; this object is then finished.
    std::unique_ptr<TlsStream> releaseStream();
    // Call before the connection's first write: a TLS 1.3 session ticket then goes out in front
    // of that write's data, in the same packet.
    void queueTicketOnce();
    // Sends `last` and the close_notify, without waiting for the client's, then closes: for a
    // client that asked to close and has nothing more to send. A last answer of one TLS record
    // goes out in one write with its alert (and the session ticket still due).
    void endWith(std::string_view last);
    void post(std::function<void()> fn);
    // Runs `task` on a worker within this client's share of them (a closed connection's task
    // is dropped).
    void toPool(std::function<void()> task);
    // Body bytes this connection holds in memory now, and whether it may take `more`.
    void holding(size_t bytes);
    bool mayHold(size_t more) const;

    Shared& shared_;
    IoThread& io_;
    std::unique_ptr<TlsStream> stream_;
    std::string peer_;
    SlotPtr slot_;
    bool closed_ = false;
    bool ticketQueued_ = false;
};

using ConnectionList =
    boost::intrusive::list<Connection, boost::intrusive::constant_time_size<false>>;

// One event loop on one thread; its connections are checked against their deadlines by a
// periodic sweep, so that setting a deadline costs no timer operation. The sweep runs only while
// the thread has connections: an idle thread sleeps until the next one arrives.
struct IoThread {
    explicit IoThread(std::chrono::milliseconds tick)
        : ctx(1), sweep(ctx), quiet(ctx), tick(tick) {}
    asio::io_context ctx;
    asio::steady_timer sweep;
    asio::steady_timer quiet; // a short look after the last connection has gone
    std::chrono::milliseconds tick;
    ConnectionList connections;
    bool sweeping = false;
    // Starts the sweep for a thread that had no connection until now.
    void connectionOpened();
    void startSweep();

    // The heap's free memory goes back to the system once this thread has gone quiet after
    // load: checked by every sweep, and shortly after the last connection has closed.
    void lastConnectionClosed();
    void lookWhileQuiet();
    bool checkTrim(Clock::duration minBusy);
    Clock::duration cpuMark{};
    Clock::time_point wallMark{};
    Clock::duration busySinceTrim{};
    bool quietPending = false;
};

// The codecs, started on a stream whose handshake is done; `deadline` ends the first request's
// header.
std::shared_ptr<Connection> makeHttp1(Shared& shared, IoThread& io,
                                      std::unique_ptr<TlsStream> stream, std::string peer,
                                      SlotPtr slot, Clock::time_point deadline);
std::shared_ptr<Connection> makeHttp2(Shared& shared, IoThread& io,
                                      std::unique_ptr<TlsStream> stream, std::string peer,
                                      SlotPtr slot, Clock::time_point deadline);

// Starts the TLS handshake of an accepted socket, then the codec that ALPN chose.
void startConnection(Shared& shared, IoThread& io, tcp::socket socket);

// Runs the matched route on the current thread, turning an exception into a 500 answer.
void runHandler(const Router& router, const Router::Match& match, Request& request,
                Response& response);
// A response made by the server itself (431, 400, ...).
void serverAnswer(Response& response, int status, std::string_view text);

// A header safe to send: a token as name, no control character but the tab in the value.
bool sendableHeader(const Header& header);
// The length the answer's body will have, or -1 for a streamed body of unknown length.
long long bodyLength(const Response& response);
// The body held in memory (body or staticBody).
std::string_view fixedBody(const Response& response);
// Whether this status can carry a body at all.
inline bool statusHasBody(int status) {
    return !(status < 200 || status == 204 || status == 304);
}

// How an answer goes out: whether its body is sent, the length to announce, and whether the
// body comes from its source (sent as it arrives; HTTP/1.1 chunks it when no length is known).
struct Framing {
    bool sendBody = false;
    std::optional<long long> length;
    bool streamed = false;
    bool chunked() const { return streamed && !length; }
};
Framing framingOf(const Response& response);

// How a worker's copy of a streamed body from its source into the connection's pipe ended.
enum class PumpEnd {
    finished, // the source ended and the pipe is finished
    failed,   // the source failed or threw (logged); the pipe is left unfinished
    gone,     // the pipe refused the bytes: the connection has ended
};
inline constexpr size_t pumpChunk = 64 * 1024;
// Blocks on the pipe while the connection has not taken the bytes: for a worker only.
PumpEnd pumpBody(const BodySource& source, Pipe& out, std::string_view target);

// Sets the request's path and query from its target; an absolute-form target gives its path.
void splitTarget(Request& request);

// Date header value, cached per second per thread.
std::string_view httpDate();

// Wraps the request body for a handler, or serves the empty body.
class PipeBodyReader final : public BodyReader {
public:
    explicit PipeBodyReader(Pipe* pipe) : pipe_(pipe) {}
    Result<size_t> read(std::span<char> buf) override;

private:
    Pipe* pipe_;
};

} // namespace zorna::http::detail

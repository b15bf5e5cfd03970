#pragma once
// The HTTPS listener: TLS (1.2 at least) with ALPN choosing "h2" or "http/1.1", HTTP/1.1 through
// Boost.Beast, HTTP/2 through nghttp2, handlers on a worker pool that grows under blocking load
// up to a fixed ceiling.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "web/http/http.hpp"
#include "web/http/router.hpp"

namespace zorna::http {

struct ServerOptions {
    std::string certPemFile; // PEM certificate chain
    std::string keyPemFile;  // PEM private key
    // From the connection's start (the TLS handshake included), or from the first byte of a
    // further request, until its header is complete; for HTTP/2 until the first request.
    std::chrono::seconds headerTimeout{10};
    // A connection without a request in progress is closed after this long.
    std::chrono::seconds idleTimeout{120};
    size_t maxHeaderBytes = 64 * 1024; // beyond: 431
    // A request body that makes no progress for this long while the server waits for it ends
    // its request (HTTP/1.1: the connection; HTTP/2: the stream). Time in which the server
    // itself holds the body back (its handler still queued, its pipe or window full) does not
    // count; a body that keeps moving is never cut off.
    std::chrono::milliseconds bodyTimeout{std::chrono::seconds(30)};
    // Open connections per client IPv4 address or IPv6 /64; further ones are closed at once.
    size_t maxConnectionsPerClient = 64;
    // The loopback address itself, 127.0.0.1 or ::1 (a local reverse proxy, health checks), is
    // not counted, neither here nor in its share of the workers; the rest of 127.0.0.0/8 is.
    bool exemptLoopback = true;
    // Handler threads at most; further requests wait for a free one. One client (as counted
    // above) holds at most a quarter of them; its further requests wait without a worker.
    size_t maxWorkers = 256;
    // Event-loop threads, each accepting and serving its own connections; 0: one per usable
    // CPU.
    unsigned ioThreads = 0;
    // Sent with every answer, router answers and the server's own (400, 431, ...) included,
    // after the answer's headers; an answer's header of the same name is left out. An invalid
    // one is dropped with a log line when the server is made.
    std::vector<Header> fixedHeaders;
};

class Server {
public:
    Server(const Router& router, ServerOptions options);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Binds "host:port" (empty host: every address; "[::1]:443" for IPv6).
    Result<> listen(const std::string& address);
    // Serves until the listener fails; returns that failure.
    Result<> run();
    // Makes run() return success after ending the event loops (from any thread).
    void stop();
    // The port actually bound (for ":0").
    unsigned short port() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Writes "http: " and the message to standard error, without date and time.
void logServerError(std::string_view message);

} // namespace zorna::http

// The installer's wait for the restarted panel: HTTPS GET /api/health until it answers 200.
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "update/install.hpp"

namespace zorna::update {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

struct Target {
    std::string host; // for the resolver: without brackets
    std::string port;
    std::string authority; // for the Host header
};

Target splitAddress(const std::string& authority) {
    Target t{.host = authority, .port = "443", .authority = authority};
    const size_t colon = authority.rfind(':');
    if (colon != std::string::npos && authority.find(']', colon) == std::string::npos) {
        t.host = authority.substr(0, colon);
        t.port = authority.substr(colon + 1);
    }
    if (t.host.size() >= 2 && t.host.front() == '[' && t.host.back() == ']')
        t.host = t.host.substr(1, t.host.size() - 2);
    return t;
}

// One GET; the answer's status, or 0 when the request failed or ran out of time. One deadline
// covers the whole exchange: connect, handshake, request and answer header. Plain completion
// handlers rather than a coroutine: this file compiles in half the time.
int attempt(const Target& target, std::chrono::milliseconds timeout) try {
    asio::io_context io;
    ssl::context context(ssl::context::tls_client);
    // The panel's certificate is self-signed; the check is about liveness, not identity.
    context.set_verify_mode(ssl::verify_none);
    ssl::stream<tcp::socket> stream(io, context);
    http::request<http::empty_body> request{http::verb::get, "/api/health", 11};
    request.set(http::field::host, target.authority);
    request.set(http::field::connection, "close");
    beast::flat_buffer buffer;
    http::response_parser<http::empty_body> parser;
    parser.skip(true); // only the status counts; the body is left unread
    int status = 0;

    error_code resolved;
    const auto endpoints = tcp::resolver(io).resolve(target.host, target.port, resolved);
    if (resolved)
        return 0;
    asio::async_connect(stream.lowest_layer(), endpoints, [&](error_code ec, const tcp::endpoint&) {
        if (ec)
            return;
        stream.async_handshake(ssl::stream_base::client, [&](error_code ec) {
            if (ec)
                return;
            http::async_write(stream, request, [&](error_code ec, size_t) {
                if (ec)
                    return;
                http::async_read_header(stream, buffer, parser, [&](error_code ec, size_t) {
                    if (!ec)
                        status = static_cast<int>(parser.get().result_int());
                });
            });
        });
    });
    io.run_for(timeout);
    if (!io.stopped()) { // out of time: end what is still pending
        error_code ignored;
        stream.lowest_layer().close(ignored);
        io.run();
    }
    return status;
} catch (const std::exception&) {
    return 0;
}

} // namespace

std::string healthAddress() {
    std::string address = paths::listenAddress();
    if (address.starts_with(':'))
        address = "127.0.0.1" + address;
    return address;
}

bool healthy(const HealthOptions& options) {
    const Target target = splitAddress(healthAddress());
    for (int i = 0; i < options.attempts; ++i) {
        std::this_thread::sleep_for(options.pause);
        if (attempt(target, options.timeout) == 200)
            return true;
    }
    return false;
}

} // namespace zorna::update

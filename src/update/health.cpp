// The installer's wait for the restarted panel: HTTPS GET /api/health until it answers 200.
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "update/install.hpp"

namespace zorna::update {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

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

asio::awaitable<void> requestHealth(beast::ssl_stream<beast::tcp_stream>& stream,
                                    const tcp::resolver::results_type& endpoints,
                                    const Target& target, std::chrono::milliseconds timeout,
                                    int& status) {
    // One deadline for the whole exchange: connect, handshake, request and answer header.
    beast::get_lowest_layer(stream).expires_after(timeout);
    co_await beast::get_lowest_layer(stream).async_connect(endpoints, asio::use_awaitable);
    co_await stream.async_handshake(ssl::stream_base::client, asio::use_awaitable);
    http::request<http::empty_body> request{http::verb::get, "/api/health", 11};
    request.set(http::field::host, target.authority);
    request.set(http::field::connection, "close");
    co_await http::async_write(stream, request, asio::use_awaitable);
    // Only the status counts; the body is left unread.
    beast::flat_buffer buffer;
    http::response_parser<http::empty_body> parser;
    parser.skip(true);
    co_await http::async_read_header(stream, buffer, parser, asio::use_awaitable);
    status = static_cast<int>(parser.get().result_int());
}

// One GET; the answer's status, or 0 when the request failed or ran out of time.
int attempt(const Target& target, std::chrono::milliseconds timeout) {
    try {
        asio::io_context io;
        tcp::resolver resolver(io);
        const auto endpoints = resolver.resolve(target.host, target.port);
        ssl::context context(ssl::context::tls_client);
        // The panel's certificate is self-signed; the check is about liveness, not identity.
        context.set_verify_mode(ssl::verify_none);
        beast::ssl_stream<beast::tcp_stream> stream(io, context);
        int status = 0;
        asio::co_spawn(io, requestHealth(stream, endpoints, target, timeout, status),
                       [](const std::exception_ptr&) {});
        io.run();
        return status;
    } catch (const std::exception&) {
        return 0;
    }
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

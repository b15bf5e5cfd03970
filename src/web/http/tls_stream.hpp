#pragma once
// TLS over one TCP socket. OpenSSL reads the client's bytes from the buffer the socket read into
// and writes its records into a buffer that goes out in one socket write: no BIO pair and no
// second copy of either direction, no error-queue clearing on the paths that succeed. An idle
// connection keeps the 16 KiB the socket reads into and the two write buffers at the size of its
// last answer's records, none above 16 KiB (OpenSSL's own record buffers are released whenever
// they are empty).
//
// It has the members of asio::ssl::stream<tcp::socket> that the listener and the codecs use, with
// its rules: one read and one write at a time, and no shutdown beside a pending read.
#include <array>
#include <cstddef>
#include <memory>
#include <span>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <openssl/ssl.h>

namespace zorna::http::detail {

class TlsStream {
public:
    using error_code = boost::system::error_code;
    using socket_type = boost::asio::ip::tcp::socket;
    using executor_type = socket_type::executor_type;
    using Handler = boost::asio::any_completion_handler<void(error_code, size_t)>;

    TlsStream(socket_type&& socket, boost::asio::ssl::context& context);
    // Closes the socket (on its I/O thread); what is still in flight finishes on its own.
    ~TlsStream();
    TlsStream(const TlsStream&) = delete;
    TlsStream& operator=(const TlsStream&) = delete;

    executor_type get_executor();
    // Null when OpenSSL could not make the connection's state; every operation then fails.
    SSL* native_handle();
    socket_type& lowest_layer();

    template <typename Token>
    auto async_handshake(boost::asio::ssl::stream_base::handshake_type type, Token&& token) {
        return boost::asio::async_initiate<Token, void(error_code)>(
            [this, type](auto handler) {
                startHandshake(type, Handler([h = std::move(handler)](error_code ec,
                                                                      size_t) mutable {
                    std::move(h)(ec);
                }));
            },
            token);
    }

    // Reads into the first non-empty buffer.
    template <typename Buffers, typename Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        return boost::asio::async_initiate<Token, void(error_code, size_t)>(
            [this](auto handler, boost::asio::mutable_buffer buffer) {
                startRead(buffer, Handler(std::move(handler)));
            },
            token, firstBuffer<boost::asio::mutable_buffer>(buffers));
    }

    // Encrypts up to `maxWrite` bytes of the buffers and completes once their records have gone to
    // the socket.
    template <typename Buffers, typename Token>
    auto async_write_some(const Buffers& buffers, Token&& token) {
        return boost::asio::async_initiate<Token, void(error_code, size_t)>(
            [this](auto handler, const Buffers& b) {
                std::array<boost::asio::const_buffer, 8> some;
                size_t n = 0;
                for (auto it = boost::asio::buffer_sequence_begin(b);
                     it != boost::asio::buffer_sequence_end(b) && n < some.size(); ++it)
                    some[n++] = boost::asio::const_buffer(*it);
                startWrite({some.data(), n}, Handler(std::move(handler)));
            },
            token, buffers);
    }

    // Sends close_notify and waits for the client's, unless it has come already or is marked as
    // received (SSL_RECEIVED_SHUTDOWN): then it completes once the alert has gone out.
    template <typename Token> auto async_shutdown(Token&& token) {
        return boost::asio::async_initiate<Token, void(error_code)>(
            [this](auto handler) {
                startShutdown(Handler([h = std::move(handler)](error_code ec, size_t) mutable {
                    std::move(h)(ec);
                }));
            },
            token);
    }

    static constexpr size_t maxWrite = 64 * 1024;

private:
    struct Core;

    template <typename Buffer, typename Buffers> static Buffer firstBuffer(const Buffers& buffers) {
        for (auto it = boost::asio::buffer_sequence_begin(buffers);
             it != boost::asio::buffer_sequence_end(buffers); ++it)
            if (Buffer b(*it); b.size() > 0)
                return b;
        return {};
    }

    void startHandshake(boost::asio::ssl::stream_base::handshake_type type, Handler handler);
    void startRead(boost::asio::mutable_buffer buffer, Handler handler);
    void startWrite(std::span<const boost::asio::const_buffer> buffers, Handler handler);
    void startShutdown(Handler handler);

    std::shared_ptr<Core> core_;
};

} // namespace zorna::http::detail

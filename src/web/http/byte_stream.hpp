#pragma once
// The byte stream a connection runs over: TLS over TCP (tls_stream.hpp) in the server, any other
// implementation where the codecs are driven without sockets. It has the members of
// asio::ssl::stream<tcp::socket> that the listener and the codecs use, with its rules: one read
// and one write at a time, and no shutdown beside a pending read. Completion handlers are type
// erased already, so that the one virtual call an operation adds costs nothing that shows.
#include <array>
#include <cstddef>
#include <span>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <openssl/ssl.h>

namespace zorna::http::detail {

class ByteStream {
public:
    using error_code = boost::system::error_code;
    using executor_type = boost::asio::any_io_executor;
    using Handler = boost::asio::any_completion_handler<void(error_code, size_t)>;

    ByteStream() = default;
    virtual ~ByteStream() = default;
    ByteStream(const ByteStream&) = delete;
    ByteStream& operator=(const ByteStream&) = delete;

    virtual executor_type get_executor() = 0;
    // Null where there is no TLS state (or OpenSSL could not make it).
    virtual SSL* native_handle() = 0;
    // The socket below: closed at once, or its sending side ended.
    virtual void closeSocket() = 0;
    virtual void shutdownSend() = 0;

    template <typename Token>
    auto async_handshake(boost::asio::ssl::stream_base::handshake_type type, Token&& token) {
        return boost::asio::async_initiate<Token, void(error_code)>(
            [this, type](auto handler) {
                startHandshake(type,
                               Handler([h = std::move(handler)](error_code ec, size_t) mutable {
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
            token, firstBuffer(buffers));
    }

    // Writes some of the first eight buffers.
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
                startShutdown(Handler(
                    [h = std::move(handler)](error_code ec, size_t) mutable { std::move(h)(ec); }));
            },
            token);
    }

protected:
    virtual void startHandshake(boost::asio::ssl::stream_base::handshake_type type,
                                Handler handler) = 0;
    virtual void startRead(boost::asio::mutable_buffer buffer, Handler handler) = 0;
    virtual void startWrite(std::span<const boost::asio::const_buffer> buffers,
                            Handler handler) = 0;
    virtual void startShutdown(Handler handler) = 0;

private:
    template <typename Buffers>
    static boost::asio::mutable_buffer firstBuffer(const Buffers& buffers) {
        for (auto it = boost::asio::buffer_sequence_begin(buffers);
             it != boost::asio::buffer_sequence_end(buffers); ++it)
            if (boost::asio::mutable_buffer b(*it); b.size() > 0)
                return b;
        return {};
    }
};

} // namespace zorna::http::detail

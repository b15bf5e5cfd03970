#pragma once
// TLS over one TCP socket. OpenSSL reads the client's bytes from the buffer the socket read into
// and writes its records into a buffer that goes out in one socket write: no BIO pair and no
// second copy of either direction, no error-queue clearing on the paths that succeed. An idle
// connection keeps the 16 KiB the socket reads into and the two write buffers at the size of its
// last answer's records, none above 16 KiB (OpenSSL's own record buffers are released whenever
// they are empty).
//
// The listener and the codecs use it as their ByteStream (byte_stream.hpp), with its rules.
#include <cstddef>
#include <memory>
#include <span>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <openssl/ssl.h>

#include "web/http/byte_stream.hpp"

namespace zorna::http::detail {

class TlsStream final : public ByteStream {
public:
    using socket_type = boost::asio::ip::tcp::socket;

    TlsStream(socket_type&& socket, boost::asio::ssl::context& context);
    // Closes the socket (on its I/O thread); what is still in flight finishes on its own.
    ~TlsStream() override;
    TlsStream(const TlsStream&) = delete;
    TlsStream& operator=(const TlsStream&) = delete;

    executor_type get_executor() override;
    // Null when OpenSSL could not make the connection's state; every operation then fails.
    SSL* native_handle() override;
    socket_type& lowest_layer();
    void closeSocket() override;
    void shutdownSend() override;

    // What one write encrypts at most; it completes once those records have gone to the socket.
    static constexpr size_t maxWrite = 64 * 1024;

private:
    struct Core;

    void startHandshake(boost::asio::ssl::stream_base::handshake_type type,
                        Handler handler) override;
    void startRead(boost::asio::mutable_buffer buffer, Handler handler) override;
    void startWrite(std::span<const boost::asio::const_buffer> buffers, Handler handler) override;
    void startShutdown(Handler handler) override;

    std::shared_ptr<Core> core_;
};

} // namespace zorna::http::detail

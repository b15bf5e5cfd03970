#include <gtest/gtest.h>

#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "web/http/tls_stream.hpp"

namespace zorna::http::detail {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// A connection owns its stream, and the handler of the stream's operation owns the connection.
// An event loop that is destroyed with the operation unfinished (as a server's is when it stops
// with connections open) must free both, as it frees what waits on a plain socket.
TEST(TlsStream, UnfinishedOperationsGoWithTheEventLoop) {
    struct Owner {
        std::unique_ptr<TlsStream> stream;
    };
    for (bool closedFirst : {false, true}) {
        SCOPED_TRACE(closedFirst ? "socket closed, its completion not run" : "socket open");
        asio::ssl::context tls(asio::ssl::context::tls_server);
        std::weak_ptr<Owner> owner;
        {
            asio::io_context ctx;
            tcp::acceptor acceptor(ctx, {asio::ip::address_v4::loopback(), 0});
            tcp::socket peer(ctx);
            peer.connect(acceptor.local_endpoint());
            tcp::socket accepted = acceptor.accept();
            auto held = std::make_shared<Owner>();
            held->stream = std::make_unique<TlsStream>(std::move(accepted), tls);
            // waits for the client's hello, which never comes
            held->stream->async_handshake(asio::ssl::stream_base::server,
                                          [held](boost::system::error_code) {});
            owner = held;
            held.reset();
            ctx.poll();
            ASSERT_FALSE(owner.expired());
            if (closedFirst)
                owner.lock()->stream->lowest_layer().close();
        }
        EXPECT_TRUE(owner.expired()) << "the handler and the stream keep each other alive";
    }
}

} // namespace
} // namespace zorna::http::detail

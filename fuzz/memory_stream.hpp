#pragma once
// The stream the HTTP codecs run over in the fuzz build instead of TLS over TCP: reads are served
// from the bytes the fuzz input gives as the client's, writes are collected. It is the codecs'
// ByteStream, and it checks the rules of that stream: one read and one write at a time, no TLS
// shutdown beside a pending read, nothing after close.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

#include "web/http/byte_stream.hpp"

namespace zorna::http::detail {

// One connection's client side, shared by the stream and the fuzz driver.
struct Wire {
    using ReadHandler =
        boost::asio::any_completion_handler<void(boost::system::error_code, size_t)>;

    std::string_view input;    // what the client has still to send
    size_t readChunk = 1;      // bytes per read at most
    size_t writeChunk = 1;     // bytes taken per write at most
    std::string output;        // what the server sent, up to outputLimit
    size_t outputBytes = 0;    // all of it
    bool inputEnded = false;   // the client has ended its sending side: reads get eof
    bool closed = false;       // the server closed the socket
    bool sendShut = false;     // the server ended its sending side
    bool reading = false;      // a read is pending
    bool writing = false;      // a write is pending
    bool shuttingDown = false; // a TLS shutdown is pending
    // A read that found no input yet, completed when the driver ends the input or the socket
    // closes.
    std::optional<ReadHandler> parked;
    boost::asio::mutable_buffer parkedBuffer;
    boost::asio::any_io_executor executor;
    static constexpr size_t outputLimit = 1 << 20;

    [[noreturn]] static void broken(const char* rule) {
        std::fprintf(stderr, "property violated: %s\n", rule);
        std::abort();
    }

    void complete(ReadHandler handler, boost::system::error_code ec, size_t n) {
        // The driver keeps the wire until every handler has run.
        boost::asio::post(executor, [this, h = std::move(handler), ec, n]() mutable {
            reading = false;
            std::move(h)(ec, n);
        });
    }
    // Serves a read from the input, or parks it when there is none yet.
    void serve(ReadHandler handler, boost::asio::mutable_buffer buffer) {
        if (closed)
            return complete(std::move(handler), boost::asio::error::bad_descriptor, 0);
        if (!input.empty() && buffer.size() > 0) {
            size_t n = std::min({input.size(), readChunk, buffer.size()});
            std::memcpy(buffer.data(), input.data(), n);
            input.remove_prefix(n);
            return complete(std::move(handler), {}, n);
        }
        if (inputEnded)
            return complete(std::move(handler), boost::asio::error::eof, 0);
        parked.emplace(std::move(handler));
        parkedBuffer = buffer;
    }
    void wakeParked() {
        if (!parked)
            return;
        ReadHandler h = std::move(*parked);
        parked.reset();
        serve(std::move(h), parkedBuffer);
    }
    // The client sends nothing more.
    void endInput() {
        inputEnded = true;
        wakeParked();
    }
    void closeSocket() {
        closed = true;
        if (parked) { // a close cancels the pending read
            ReadHandler h = std::move(*parked);
            parked.reset();
            complete(std::move(h), boost::asio::error::operation_aborted, 0);
        }
    }
};

class MemoryStream final : public ByteStream {
public:
    MemoryStream(executor_type executor, std::shared_ptr<Wire> wire) : wire_(std::move(wire)) {
        wire_->executor = std::move(executor);
    }

    executor_type get_executor() override { return wire_->executor; }
    SSL* native_handle() override { return nullptr; }
    void closeSocket() override { wire_->closeSocket(); }
    void shutdownSend() override { wire_->sendShut = true; }

private:
    void startHandshake(boost::asio::ssl::stream_base::handshake_type, Handler handler) override {
        boost::asio::post(wire_->executor, [h = std::move(handler)]() mutable {
            std::move(h)(boost::asio::error::operation_not_supported, 0);
        });
    }

    void startRead(boost::asio::mutable_buffer buffer, Handler handler) override {
        if (wire_->reading)
            Wire::broken("two reads at once");
        if (wire_->shuttingDown)
            Wire::broken("a read beside the TLS shutdown");
        wire_->reading = true;
        wire_->serve(std::move(handler), buffer);
    }

    void startWrite(std::span<const boost::asio::const_buffer> buffers, Handler handler) override {
        Wire& w = *wire_;
        if (w.writing)
            Wire::broken("two writes at once");
        boost::system::error_code ec;
        size_t n = 0;
        if (w.closed)
            ec = boost::asio::error::bad_descriptor;
        else if (w.sendShut)
            ec = boost::asio::error::broken_pipe;
        else
            n = take(buffers);
        w.writing = true;
        boost::asio::post(w.executor, [h = std::move(handler), ec, n, wire = wire_]() mutable {
            wire->writing = false;
            std::move(h)(ec, n);
        });
    }

    void startShutdown(Handler handler) override {
        Wire& w = *wire_;
        if (w.reading)
            Wire::broken("the TLS shutdown beside a pending read");
        if (w.writing)
            Wire::broken("the TLS shutdown beside a pending write");
        boost::system::error_code ec;
        if (w.closed)
            ec = boost::asio::error::bad_descriptor;
        w.shuttingDown = true;
        boost::asio::post(w.executor, [h = std::move(handler), ec, wire = wire_]() mutable {
            wire->shuttingDown = false;
            std::move(h)(ec, 0);
        });
    }

    // Takes up to writeChunk bytes of the buffers, as a socket that accepts part of a write.
    size_t take(std::span<const boost::asio::const_buffer> buffers) {
        Wire& w = *wire_;
        size_t room = w.writeChunk;
        size_t n = 0;
        for (auto it = buffers.begin(); it != buffers.end() && room > 0; ++it) {
            boost::asio::const_buffer b = *it;
            size_t k = std::min(room, b.size());
            std::string_view bytes(static_cast<const char*>(b.data()), k);
            if (w.output.size() < Wire::outputLimit)
                w.output.append(bytes.substr(0, Wire::outputLimit - w.output.size()));
            w.outputBytes += k;
            room -= k;
            n += k;
        }
        return n;
    }

    std::shared_ptr<Wire> wire_;
};

} // namespace zorna::http::detail

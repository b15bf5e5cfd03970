#include "web/http/tls_stream.hpp"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/write.hpp>
#include <openssl/bio.h>
#include <openssl/err.h>

namespace zorna::http::detail {

namespace asio = boost::asio;
using error_code = boost::system::error_code;

// The connection's state. The socket operations in flight hold it, so that it outlives the
// stream when the stream goes while one of them still has to finish.
struct TlsStream::Core : std::enable_shared_from_this<Core> {
    // What a socket operation's handler holds. The handlers of the stream's operations wait here,
    // not in the event loop, and usually own the stream's owner: an event loop destroyed with the
    // socket operation unfinished drops them with it, as it drops what waits on a plain socket,
    // instead of leaving them and this state to keep each other alive.
    class InFlight {
    public:
        explicit InFlight(std::shared_ptr<Core> core) : core_(std::move(core)) {}
        InFlight(InFlight&&) noexcept = default;
        InFlight& operator=(InFlight&&) noexcept = default;
        InFlight(const InFlight&) = delete;
        InFlight& operator=(const InFlight&) = delete;
        ~InFlight() {
            if (core_)
                core_->abandon();
        }
        // Called first thing when the socket operation completes.
        std::shared_ptr<Core> take() { return std::move(core_); }

    private:
        std::shared_ptr<Core> core_;
    };

    explicit Core(socket_type&& s) : socket(std::move(s)) {}
    ~Core() {
        if (ssl)
            SSL_free(ssl); // frees the BIO too
    }
    Core(const Core&) = delete;
    Core& operator=(const Core&) = delete;

    // What waits for the client's bytes: the handshake, a read or the shutdown (one at a time).
    enum class Kind { handshake, read, shutdown };
    struct InOp {
        Kind kind;
        Handler handler;
        asio::mutable_buffer buffer;
    };

    static constexpr size_t inCapacity = 16 * 1024;

    socket_type socket;
    SSL* ssl = nullptr;

    // Bytes read from the socket that OpenSSL has not taken yet: in[inBegin, inEnd).
    std::unique_ptr<char[]> in;
    size_t inBegin = 0;
    size_t inEnd = 0;
    bool socketReading = false;
    error_code inError; // how the socket's reading ended: eof, or a failure

    // Records not yet handed to the socket, and those the socket is writing.
    std::string out;
    std::string sending;
    bool socketWriting = false;
    error_code outError;

    std::optional<InOp> inOp;
    // A write, handshake or shutdown done with OpenSSL, waiting for its records to leave.
    std::optional<Handler> writeOp;
    size_t written = 0;
    std::optional<Handler> drainOp;

    // A completion from within the initiating call goes through the executor, as every
    // asynchronous operation's must; one from a socket completion is called directly.
    void complete(Handler h, error_code ec, size_t n, bool immediate) {
        if (immediate)
            asio::post(socket.get_executor(),
                       [h = std::move(h), ec, n]() mutable { std::move(h)(ec, n); });
        else
            std::move(h)(ec, n);
    }

    error_code failure(int sslError) {
        if (sslError == SSL_ERROR_ZERO_RETURN)
            return asio::error::eof;
        unsigned long e = ERR_get_error();
        ERR_clear_error();
        if (inError && inError != asio::error::eof)
            return inError; // the socket's own failure says more
        if (e == 0 || ERR_GET_REASON(e) == SSL_R_UNEXPECTED_EOF_WHILE_READING)
            return inError ? error_code(asio::ssl::error::stream_truncated)
                           : error_code(asio::error::connection_aborted);
        return {static_cast<int>(e), asio::error::get_ssl_category()};
    }

    // Runs the waiting operation's OpenSSL call on what has arrived.
    void step(bool immediate) {
        if (!inOp)
            return;
        InOp& op = *inOp;
        int r = 0;
        size_t n = 0;
        switch (op.kind) {
        case Kind::handshake:
            r = SSL_do_handshake(ssl);
            break;
        case Kind::read:
            // With no byte here and none held by OpenSSL the read could only ask for more:
            // the usual case of a keep-alive connection waiting for its next request.
            if (inBegin == inEnd && !inError && !SSL_has_pending(ssl)) {
                flush(immediate);
                readSocket();
                return;
            }
            r = SSL_read_ex(ssl, op.buffer.data(), op.buffer.size(), &n);
            break;
        case Kind::shutdown:
            r = SSL_shutdown(ssl);
            if (r == 0) // close_notify is queued; this call waits for the client's
                r = SSL_shutdown(ssl);
            break;
        }
        if (r == 1) {
            Kind kind = op.kind;
            Handler h = std::move(op.handler);
            inOp.reset();
            if (kind == Kind::read) { // its bytes are here, whatever is still to be sent
                flush(immediate);
                complete(std::move(h), {}, n, immediate);
            } else {
                drainOp = std::move(h);
                flush(immediate);
            }
            return;
        }
        int err = SSL_get_error(ssl, r);
        if (err == SSL_ERROR_WANT_READ && !inError) {
            flush(immediate); // a handshake's flight goes out before its answer can come
            readSocket();
            return;
        }
        error_code ec = err == SSL_ERROR_WANT_READ ? inError : failure(err);
        Handler h = std::move(op.handler);
        inOp.reset();
        flush(immediate); // an alert OpenSSL queued for the client
        complete(std::move(h), ec, 0, immediate);
    }

    void readSocket() {
        if (socketReading)
            return;
        // OpenSSL asks for more only when it has taken every byte.
        inBegin = inEnd = 0;
        if (!in)
            in.reset(new char[inCapacity]);
        socketReading = true;
        socket.async_read_some(
            asio::buffer(in.get(), inCapacity),
            [hold = InFlight(shared_from_this())](error_code ec, size_t n) mutable {
                std::shared_ptr<Core> self = hold.take();
                self->socketReading = false;
                if (ec)
                    self->inError = ec;
                else
                    self->inEnd += n;
                self->step(false);
            });
    }

    // Hands the queued records to the socket, one write at a time; completes what waited for
    // them once everything has gone.
    void flush(bool immediate) {
        if (socketWriting)
            return;
        if (out.empty() || outError) {
            out.clear();
            drained(immediate);
            return;
        }
        sending.swap(out);
        socketWriting = true;
        asio::async_write(socket, asio::buffer(sending),
                          [hold = InFlight(shared_from_this())](error_code ec, size_t) mutable {
                              std::shared_ptr<Core> self = hold.take();
                              self->socketWriting = false;
                              // A large answer's buffer is not kept by an idle connection.
                              if (self->sending.capacity() > inCapacity)
                                  std::string().swap(self->sending);
                              else
                                  self->sending.clear();
                              if (ec)
                                  self->outError = ec;
                              self->flush(false);
                          });
    }

    // The event loop is going: what waited for the socket never completes.
    void abandon() {
        inOp.reset();
        writeOp.reset();
        drainOp.reset();
    }

    void drained(bool immediate) {
        if (out.capacity() > inCapacity)
            std::string().swap(out);
        // Both are taken before either runs: a handler may start the next operation.
        std::optional<Handler> write = std::exchange(writeOp, std::nullopt);
        std::optional<Handler> drain = std::exchange(drainOp, std::nullopt);
        if (write)
            complete(std::move(*write), outError, outError ? 0 : written, immediate);
        if (drain)
            complete(std::move(*drain), outError, 0, immediate);
    }

    // OpenSSL's side of the buffers.
    static Core& of(BIO* bio) { return *static_cast<Core*>(BIO_get_data(bio)); }

    static int bioRead(BIO* bio, char* data, size_t size, size_t* read) {
        Core& c = of(bio);
        BIO_clear_retry_flags(bio);
        size_t n = std::min(size, c.inEnd - c.inBegin);
        *read = n;
        if (n == 0) {
            if (!c.inError)
                BIO_set_retry_read(bio);
            return 0;
        }
        std::memcpy(data, c.in.get() + c.inBegin, n);
        c.inBegin += n;
        return 1;
    }

    static int bioWrite(BIO* bio, const char* data, size_t size, size_t* written) {
        of(bio).out.append(data, size);
        *written = size;
        return 1;
    }

    static long bioCtrl(BIO* bio, int cmd, long, void*) {
        Core& c = of(bio);
        switch (cmd) {
        case BIO_CTRL_FLUSH:
            return 1;
        case BIO_CTRL_EOF:
            return c.inBegin == c.inEnd && c.inError ? 1 : 0;
        case BIO_CTRL_PENDING:
            return static_cast<long>(c.inEnd - c.inBegin);
        default:
            return 0;
        }
    }

    static BIO_METHOD* bioMethod() {
        static BIO_METHOD* method = [] {
            BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tls stream");
            if (m) {
                (void)BIO_meth_set_read_ex(m, bioRead);
                (void)BIO_meth_set_write_ex(m, bioWrite);
                (void)BIO_meth_set_ctrl(m, bioCtrl);
            }
            return m;
        }();
        return method;
    }

    void startIn(Kind kind, asio::mutable_buffer buffer, Handler handler) {
        if (!ssl)
            return complete(std::move(handler), asio::error::no_memory, 0, true);
        if (inOp || drainOp) // the callers' rules allow one of them at a time
            return complete(std::move(handler), asio::error::in_progress, 0, true);
        inOp.emplace(InOp{kind, std::move(handler), buffer});
        step(true);
    }
};

TlsStream::TlsStream(socket_type&& socket, asio::ssl::context& context)
    : core_(std::make_shared<Core>(std::move(socket))) {
    BIO_METHOD* method = Core::bioMethod();
    SSL* ssl = SSL_new(context.native_handle());
    BIO* bio = method ? BIO_new(method) : nullptr;
    if (!ssl || !bio) {
        SSL_free(ssl);
        BIO_free(bio);
        ERR_clear_error();
        return;
    }
    BIO_set_data(bio, core_.get());
    BIO_set_init(bio, 1);
    SSL_set_bio(ssl, bio, bio);
    SSL_set_mode(ssl, SSL_MODE_RELEASE_BUFFERS);
    core_->ssl = ssl;
}

TlsStream::~TlsStream() {
    // The last owner of a connection may be a worker thread; the socket belongs to its I/O
    // thread, where a write of an alert may still be finishing.
    try {
        executor_type executor = core_->socket.get_executor();
        asio::dispatch(executor, [core = std::move(core_)] {
            error_code ignored;
            core->socket.close(ignored);
        });
    } catch (...) {
        // No memory for the hand-over: close it here, or it closes with its last owner.
        error_code ignored;
        if (core_)
            core_->socket.close(ignored);
    }
}

TlsStream::executor_type TlsStream::get_executor() {
    return core_->socket.get_executor();
}

SSL* TlsStream::native_handle() {
    return core_->ssl;
}

TlsStream::socket_type& TlsStream::lowest_layer() {
    return core_->socket;
}

void TlsStream::closeSocket() {
    error_code ignored;
    core_->socket.close(ignored);
}

void TlsStream::shutdownSend() {
    error_code ignored;
    core_->socket.shutdown(socket_type::shutdown_send, ignored);
}

void TlsStream::startHandshake(asio::ssl::stream_base::handshake_type type, Handler handler) {
    if (core_->ssl) {
        if (type == asio::ssl::stream_base::server)
            SSL_set_accept_state(core_->ssl);
        else
            SSL_set_connect_state(core_->ssl);
    }
    core_->startIn(Core::Kind::handshake, {}, std::move(handler));
}

void TlsStream::startRead(asio::mutable_buffer buffer, Handler handler) {
    if (buffer.size() == 0)
        return core_->complete(std::move(handler), {}, 0, true);
    core_->startIn(Core::Kind::read, buffer, std::move(handler));
}

void TlsStream::startShutdown(Handler handler) {
    core_->startIn(Core::Kind::shutdown, {}, std::move(handler));
}

void TlsStream::startWrite(std::span<const asio::const_buffer> buffers, Handler handler) {
    Core& c = *core_;
    if (!c.ssl)
        return c.complete(std::move(handler), asio::error::no_memory, 0, true);
    if (c.writeOp)
        return c.complete(std::move(handler), asio::error::in_progress, 0, true);
    if (c.outError)
        return c.complete(std::move(handler), c.outError, 0, true);
    size_t total = 0;
    for (asio::const_buffer b : buffers) {
        size_t take = std::min(b.size(), maxWrite - total);
        if (take == 0)
            continue;
        size_t n = 0;
        if (SSL_write_ex(c.ssl, b.data(), take, &n) != 1) {
            int err = SSL_get_error(c.ssl, 0);
            error_code ec = c.failure(err);
            if (total > 0)
                break; // the next write reports it
            c.flush(true);
            return c.complete(std::move(handler), ec, 0, true);
        }
        total += n;
        if (total == maxWrite)
            break;
    }
    c.written = total;
    c.writeOp.emplace(std::move(handler));
    c.flush(true);
}

} // namespace zorna::http::detail

// What both codecs share: the connection's life on its I/O thread, running a handler, the
// framing of an answer, the worker that pumps a streamed body, and the request target.
#include "web/http/connection.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <string>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "core/text.hpp"
#include "web/http/pipe.hpp"

namespace zorna::http::detail {

// Takes over the stream and the client's slot and puts the connection on its I/O thread's list,
// which no lock guards, so it must be built on that thread. The list holds plain links and no
// ownership; a shared_ptr elsewhere keeps the object alive.
Connection::Connection(Shared& shared, IoThread& io, std::unique_ptr<ByteStream> stream,
                       std::string peer, SlotPtr slot)
    : shared_(shared), io_(io), stream_(std::move(stream)), peer_(std::move(peer)),
      slot_(std::move(slot)) {
    io_.connections.push_back(*this);
    io_.connectionOpened();
}

// An object that was never closed, such as a phase whose stream moved on, is still linked here and
// must leave the list before its memory goes. After close() it is already unlinked.
Connection::~Connection() {
    if (is_linked())
        io_.connections.erase(io_.connections.iterator_to(*this));
}

void Connection::close() {
    if (closed_)
        return;
    // Set before anything else, so that a second close(), also one reached from onClose(), returns
    // at once.
    closed_ = true;
    if (is_linked()) {
        io_.connections.erase(io_.connections.iterator_to(*this));
        if (io_.connections.empty())
            io_.lastConnectionClosed();
    }
    onClose();
    // With the slot gone, toPool() drops its tasks and mayHold() answers false. onClose() runs
    // before this and still finds both slot and stream.
    slot_.reset();
    // The stream is null once releaseStream() has handed it on.
    if (stream_) {
        stream_->closeSocket();
    }
}

// Leaves stream_ null. close() allows for that, but queueTicketOnce() and endWith() use the stream
// unchecked and must not follow.
std::unique_ptr<ByteStream> Connection::releaseStream() {
    return std::move(stream_);
}

void Connection::queueTicketOnce() {
    if (ticketQueued_)
        return;
    ticketQueued_ = true;
    SSL* ssl = stream_->native_handle();
    // The ticket is only queued here; OpenSSL sends it with the next write. A failure is ignored
    // because it costs the client a resumption, not this connection.
    if (ssl && SSL_version(ssl) == TLS1_3_VERSION)
        (void)SSL_new_session_ticket(ssl);
}

// The caller must keep the bytes of `last` alive until the connection closes: a long answer is
// written asynchronously from that same memory. A short one is consumed before this returns.
void Connection::endWith(std::string_view last) {
    queueTicketOnce();
    auto shutdown = [this] {
        SSL* ssl = stream_->native_handle();
        // Marks the client's close_notify as already received, so that the shutdown completes once
        // our own alert is out instead of waiting for a reply that may not come.
        if (ssl)
            SSL_set_shutdown(ssl, SSL_get_shutdown(ssl) | SSL_RECEIVED_SHUTDOWN);
        stream_->async_shutdown(
            [self = shared_from_this()](boost::system::error_code) { self->close(); });
    };
    // Every earlier write has completed, so the stream's output is empty; one record fits it
    // with the ticket and the alert, and the shutdown's write takes all of it.
    constexpr size_t oneRecord = 16 * 1024;
    SSL* ssl = stream_->native_handle();
    if (ssl && last.size() <= oneRecord) {
        // At most 16384 bytes get here, so the casts to int lose nothing. Anything but a complete
        // write counts as failure, since there is no retry on this path.
        if (SSL_write(ssl, last.data(), static_cast<int>(last.size())) !=
            static_cast<int>(last.size())) {
            // OpenSSL's error queue belongs to the thread, so an entry left here could be taken
            // for the failure of another connection's next operation.
            ERR_clear_error();
            close();
            return;
        }
        shutdown();
        return;
    }
    asio::async_write(*stream_, asio::buffer(last.data(), last.size()),
                      [self = shared_from_this(), shutdown](boost::system::error_code ec, size_t) {
                          // The connection may have been closed while the write was under way, for
                          // instance by its deadline; then no shutdown may start on it.
                          if (ec || self->closed_)
                              return self->close();
                          shutdown();
                      });
}

// The function runs later on the I/O thread, not inside this call. Nothing here keeps the
// connection alive for it, so `fn` must hold its own reference.
void Connection::post(std::function<void()> fn) {
    asio::post(io_.ctx, std::move(fn));
}

void Connection::toPool(std::function<void()> task) {
    if (slot_)
        slot_->run(std::move(task));
}

void Connection::holding(size_t bytes) {
    if (slot_)
        slot_->holding(bytes);
}

bool Connection::mayHold(size_t more) const {
    return slot_ && slot_->mayHold(more, maxBufferedPerConnection);
}

void runHandler(const Router& router, const Router::Match& match, Request& request,
                Response& response) {
    auto internalError = [&](std::string_view what) {
        logServerError("Fehler beim Bedienen von " + request.peerAddress + ": " +
                       std::string(what));
        // Whatever the handler had already put into the answer is discarded. The exception's text
        // goes to the log only; the client gets the fixed body.
        response.reset();
        response.status = 500;
        response.set("Content-Type", "text/plain; charset=utf-8");
        response.body = "Internal Server Error";
    };
    try {
        router.dispatch(match, request, response);
    } catch (const std::exception& e) {
        internalError(e.what());
    } catch (...) {
        internalError("unbekannte Ausnahme");
    }
    // Done after the try block, so that it also covers the 500 answer made in a catch.
    if (request.method == "HEAD")
        response.headOnly = true;
}

void serverAnswer(Response& response, int status, std::string_view text) {
    response.reset();
    response.status = status;
    response.set("Content-Type", "text/plain; charset=utf-8");
    response.body = text;
}

namespace {

// No control character but the tab: clients refuse an answer with one.
bool sendableValueByte(unsigned char c) {
    // Bytes from 0x80 up pass, so UTF-8 text is allowed; the parameter is unsigned to keep them
    // from comparing as negative.
    return (c >= ' ' || c == '\t') && c != 0x7f;
}

// Every answer's values pass here, the long security headers among them: eight bytes at a time,
// byte by byte only for a word that holds a control character (a tab, as a rule).
bool sendableValue(std::string_view value) {
    constexpr uint64_t ones = 0x0101010101010101, highs = 0x8080808080808080;
    size_t i = 0;
    for (; i + 8 <= value.size(); i += 8) {
        uint64_t w;
        // The text may start at any address, so the word is copied rather than read through a cast
        // pointer.
        std::memcpy(&w, value.data() + i, 8);
        // The xor turns a 0x7f byte into zero, which the subtraction below then finds. For control
        // characters, 0x0a - 0x20 gives 0xea, whose top bit is set, while 'A' gives 0x21. Masking
        // with ~w keeps bytes such as 0xc3 from being flagged. A borrow can flag a neighbour, but
        // only beside a real hit.
        uint64_t del = w ^ (0x7f * ones);
        // Some byte below 0x20, or some byte 0x7f (the flags are exact for "some byte").
        bool suspect = (((w - 0x20 * ones) & ~w) | ((del - ones) & ~del)) & highs;
        if (suspect && !std::all_of(value.data() + i, value.data() + i + 8, [](char c) {
                return sendableValueByte(static_cast<unsigned char>(c));
            }))
            return false;
    }
    // The last zero to seven bytes: a value of 20 bytes takes two words and leaves four for here.
    // An empty value passes.
    return std::all_of(value.data() + i, value.data() + value.size(),
                       [](char c) { return sendableValueByte(static_cast<unsigned char>(c)); });
}

} // namespace

bool sendableHeader(const Header& header) {
    if (header.name.empty())
        return false;
    // A line break in the name or the value would end the header line and let the rest pass as
    // another header. A colon would end the name early.
    for (unsigned char c : header.name)
        if (c <= ' ' || c >= 0x7f || c == ':')
            return false;
    return sendableValue(header.value);
}

FixedHeaders::FixedHeaders(const std::vector<Header>& given) {
    for (const Header& h : given) {
        if (!sendableHeader(h)) {
            logServerError("ungültiger fester Header " + h.name + " verworfen");
            // A rejected header enters neither form, so replaces() does not claim its name and an
            // answer's own header of that name still goes out.
            continue;
        }
        lines += h.name;
        lines += ": ";
        lines += h.value;
        lines += "\r\n";
        lowerCase.push_back({asciiLower(h.name), h.value});
    }
}

bool FixedHeaders::replaces(std::string_view name) const {
    return std::any_of(lowerCase.begin(), lowerCase.end(),
                       [&](const Header& h) { return equalsIgnoreCase(h.name, name); });
}

// Tests the pointer, not the size, so a static body that is set but empty still wins over `body`.
// The view is valid only while the response keeps that body.
std::string_view fixedBody(const Response& response) {
    return response.staticBody.data() ? response.staticBody : std::string_view(response.body);
}

long long bodyLength(const Response& response) {
    if (!response.source)
        return static_cast<long long>(fixedBody(response).size());
    if (const std::string* length = response.get("Content-Length")) {
        char* end = nullptr;
        long long n = std::strtoll(length->c_str(), &end, 10);
        // The whole text must be a number: "12x" and "-5" give -1. An empty text would parse as 0
        // with `end` at its terminator, hence the last test.
        if (end && *end == '\0' && n >= 0 && !length->empty())
            return n;
    }
    return -1;
}

// The view points into this thread's buffer, which a call in a later second overwrites, so copy it
// rather than keep it.
std::string_view httpDate() {
    // NOLINTBEGIN(misc-use-internal-linkage): locals of this function (clang-tidy 19 takes
    // thread_local ones for globals)
    thread_local char text[40];
    thread_local std::time_t last = 0;
    thread_local size_t len = 0;
    // NOLINTEND(misc-use-internal-linkage)
    std::time_t now = std::time(nullptr);
    if (now != last) {
        std::tm tm{};
        (void)gmtime_r(&now, &tm);
        len = std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
        last = now;
    }
    return {text, len};
}

Result<size_t> PipeBodyReader::read(std::span<char> buf) {
    if (!pipe_)
        return 0;
    return pipe_->read(buf);
}

// A GET answered 200 with "hello" gives sendBody and length 5; HEAD gives the same length without
// the body. A 204 sends none. A source without a usable Content-Length leaves the length unset,
// which makes chunked() true.
Framing framingOf(const Response& response) {
    Framing f;
    bool hasBody = statusHasBody(response.status);
    f.sendBody = !response.headOnly && hasBody;
    long long length = hasBody ? bodyLength(response) : -1;
    // A HEAD answer may announce the length its GET would have.
    if (response.headOnly && !response.source && fixedBody(response).empty())
        if (const std::string* given = response.get("Content-Length"))
            length = std::strtoll(given->c_str(), nullptr, 10);
    if (length >= 0)
        f.length = length;
    f.streamed = f.sendBody && static_cast<bool>(response.source);
    return f;
}

PumpEnd pumpBody(const BodySource& source, Pipe& out, std::string_view target) {
    std::vector<char> buf(pumpChunk);
    for (;;) {
        Result<size_t> n;
        try {
            n = source(buf);
        } catch (const std::exception& e) {
            // A throwing source becomes an ordinary error, so both kinds of failure take the one
            // path below.
            n = zorna::fail(e.what());
        } catch (...) {
            n = zorna::fail("unbekannte Ausnahme");
        }
        if (!n) {
            logServerError("gestreamte Antwort auf " + std::string(target) +
                           " abgebrochen: " + n.error().message());
            return PumpEnd::failed;
        }
        if (*n == 0) {
            // Only a clean end finishes the pipe; that is how a complete body differs from one cut
            // short.
            out.finish();
            return PumpEnd::finished;
        }
        // The clamp keeps the span inside the buffer even if the source reports more than it was
        // given room for.
        if (!out.write({buf.data(), std::min(*n, buf.size())}))
            return PumpEnd::gone;
    }
}

void splitTarget(Request& request) {
    const std::string& t = request.target;
    size_t q = t.find('?');
    std::string_view path = std::string_view(t).substr(0, q);
    // An absolute-form target ("https://host/x") addresses the same path.
    if (!path.empty() && path.front() != '/') {
        size_t scheme = path.find("://");
        if (scheme != std::string_view::npos) {
            size_t slash = path.find('/', scheme + 3);
            path = slash == std::string_view::npos ? std::string_view("/") : path.substr(slash);
        }
    }
    // Both strings are overwritten on every call, which a reused request depends on: nothing of
    // the previous target may remain.
    request.path.assign(path.data(), path.size());
    if (q == std::string::npos)
        request.query.clear();
    else
        request.query.assign(t, q + 1);
}

} // namespace zorna::http::detail

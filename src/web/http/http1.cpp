// HTTP/1.1 over the TLS stream: Beast's parser fed from our own reads, so that the body can be
// handed to the handler piece by piece and reading stops while the handler has not caught up.
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/http/status.hpp>
#include <fmt/format.h>

#include <charconv>

#include "core/text.hpp"
#include "web/http/connection.hpp"
#include "web/http/exchange.hpp"
#include "web/http/pipe.hpp"

namespace zorna::http::detail {
namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using boost::system::error_code;
using namespace std::string_view_literals;

constexpr size_t readChunk = 16 * 1024;
constexpr size_t outChunk = 64 * 1024;
// Bodies up to this size travel in the same write (and TLS record) as the header.
constexpr size_t inlineBodyLimit = 64 * 1024;

class RequestParser final : public bhttp::basic_parser<true> {
public:
    RequestParser(Request& request, std::vector<Header>& spare)
        : request_(request), spare_(spare) {}
    Pipe* body = nullptr;
    int version = 11;

private:
    void on_request_impl(bhttp::verb, beast::string_view method, beast::string_view target, int v,
                         error_code&) override {
        request_.method.assign(method.data(), method.size());
        request_.target.assign(target.data(), target.size());
        version = v;
    }
    void on_response_impl(int, beast::string_view, int, error_code& ec) override {
        ec = bhttp::error::bad_version; // never a response here
    }
    void on_field_impl(bhttp::field field, beast::string_view name, beast::string_view value,
                       error_code&) override {
        // Trailers of a chunked body arrive while the handler reads the headers: drop them.
        if (headerDone_)
            return;
        if (field == bhttp::field::transfer_encoding)
            noteTransferCodings({value.data(), value.size()});
        appendHeader(request_.headers, spare_, {name.data(), name.size()},
                     {value.data(), value.size()});
    }
    void on_header_impl(error_code& ec) override {
        headerDone_ = true;
        // Beast reads any other coding as "no body", so that the body would be taken for the
        // next request: "chunked", once and last, is the only framing we read.
        if (sawTransferEncoding_ && (chunkedCount_ != 1 || !chunkedLast_))
            ec = bhttp::error::bad_transfer_encoding;
    }
    void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
    size_t on_body_impl(beast::string_view data, error_code& ec) override {
        return toBody(data, ec);
    }
    void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}
    size_t on_chunk_body_impl(std::uint64_t, beast::string_view data, error_code& ec) override {
        return toBody(data, ec);
    }
    void on_finish_impl(error_code&) override {
        if (body)
            body->finishInput();
    }
    size_t toBody(beast::string_view data, error_code& ec) {
        if (!body)
            return data.size();
        size_t n = body->push({data.data(), data.size()});
        if (n < data.size())
            ec = bhttp::error::need_buffer; // full: resume when the handler has read
        return n;
    }

    // Counts the codings of all Transfer-Encoding fields together, as one list.
    void noteTransferCodings(std::string_view value) {
        sawTransferEncoding_ = true;
        for (auto coding : bhttp::token_list{value}) {
            chunkedLast_ = beast::iequals(coding, "chunked");
            chunkedCount_ += chunkedLast_ ? 1 : 0;
        }
    }

    Request& request_;
    std::vector<Header>& spare_;
    bool headerDone_ = false;
    bool sawTransferEncoding_ = false;
    bool chunkedLast_ = false;
    int chunkedCount_ = 0;
};

// Obsolete line folding: a header line that begins with a blank continues the one before.
bool foldedLine(std::string_view header) {
    for (size_t at = header.find('\n'); at != std::string_view::npos;
         at = header.find('\n', at + 1))
        if (at + 1 < header.size() && (header[at + 1] == ' ' || header[at + 1] == '\t'))
            return true;
    return false;
}

void appendNumber(std::string& out, long long n) {
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
    out.append(digits, end);
}

// Headers the connection itself decides.
bool connectionHeader(std::string_view name) {
    return equalsIgnoreCase(name, "Content-Length") ||
           equalsIgnoreCase(name, "Transfer-Encoding") || equalsIgnoreCase(name, "Connection") ||
           equalsIgnoreCase(name, "Date");
}

// NOLINTBEGIN(bugprone-unchecked-optional-access): parser_ is set from a request's first byte
// to the end of its answer, the only time its members are used.
class Http1 final : public Codec {
public:
    explicit Http1(CodecStart&& start)
        : Codec(std::move(start)), ex_(std::make_shared<Exchange>(peer_, false)) {}

    void start() override { readMore(); }

    // A body that has stopped or fallen below the pace ends with 408; every other deadline ends
    // the connection.
    void onDeadline() override {
        if (phase_ != Phase::Handling || !ex_->bodyIn || ex_->answered)
            return close();
        if (ex_->bodyOverdue(Clock::now()))
            return endSlowBody();
        deadline = ex_->due;
    }

private:
    enum class Phase { Idle, Header, Handling, Lingering };

    std::shared_ptr<Http1> self() { return std::static_pointer_cast<Http1>(shared_from_this()); }

    void onClose() override {
        holding(0);
        ex_->end();
    }

    void handlerRunning(Exchange&) override {
        if (std::exchange(heldBack_, false))
            feedBody(); // the handler reads now: so may the connection
        else
            bodyClock(false);
    }
    void handlerDone(Exchange&) override { writeHead(); }
    void bodyRead(Exchange&) override {
        if (!ex_->bodyIn)
            return;
        ex_->bodyIn->takeConsumed();
        feedBody();
    }
    void pumped(Exchange&) override { drainOut(); }
    void pumpFailed(Exchange&) override { close(); }

    void readMore() {
        if (reading_ || closed_)
            return;
        reading_ = true;
        stream_->async_read_some(in_.prepare(readChunk),
                                 [self = self()](error_code ec, size_t n) { self->onRead(ec, n); });
    }

    void onRead(error_code ec, size_t n) {
        reading_ = false;
        if (closed_)
            return;
        if (ec) {
            close();
            return;
        }
        in_.commit(n);
        if (phase_ == Phase::Lingering) {
            in_.consume(in_.size());
            deadline = std::min(lingerEnd_, Clock::now() + lingerIdle());
            readMore();
            return;
        }
        if (phase_ == Phase::Idle) {
            phase_ = Phase::Header;
            deadline = Clock::now() + shared_.options.headerTimeout;
        }
        if (phase_ == Phase::Header)
            parseHeader();
        else
            feedBody();
    }

    void parseHeader() {
        if (!parser_) {
            parser_.emplace(ex_->request, ex_->spareHeaders);
            parser_->header_limit(static_cast<std::uint32_t>(
                std::min<size_t>(shared_.options.maxHeaderBytes, UINT32_MAX)));
            parser_->body_limit(boost::none);
        }
        error_code ec;
        size_t used = parser_->put(in_.data(), ec);
        bool folded = !ec && foldedLine({static_cast<const char*>(in_.data().data()), used});
        in_.consume(used);
        if (ec == bhttp::error::need_more) {
            readMore();
            return;
        }
        if (ec == bhttp::error::header_limit) {
            refuse(431, "Request Header Fields Too Large");
            return;
        }
        if (ec || folded || !parser_->is_header_done()) {
            refuse(400, "Bad Request");
            return;
        }
        onHeader();
    }

    void refuse(int status, std::string_view text) {
        phase_ = Phase::Handling;
        serverAnswer(ex_->response, status, text);
        keepAlive_ = false;
        clientCloses_ = false;
        writeHead();
    }

    void onHeader() {
        deadline = noDeadline;
        phase_ = Phase::Handling;
        Exchange& ex = *ex_;
        ex.route(shared_.router);
        keepAlive_ = parser_->keep_alive();
        clientCloses_ = !keepAlive_;
        bool hasBody = !parser_->is_done();
        if (!hasBody && ex.match.runInline) {
            ex.runHere(shared_.router);
            writeHead();
            return;
        }
        if (!hasBody)
            return ex.toWorker(*this);
        heldBack_ = false;
        ex.openBody(*this);
        parser_->body = ex.bodyIn.get();
        parser_->eager(true);
        auto expect = ex.request.header("Expect");
        if (expect && equalsIgnoreCase(*expect, "100-continue") && parser_->version >= 11) {
            // The client waits for this before it sends the body.
            writing_ = true;
            queueTicketOnce();
            static constexpr std::string_view goOn = "HTTP/1.1 100 Continue\r\n\r\n";
            asio::async_write(*stream_, asio::buffer(goOn.data(), goOn.size()),
                              [self = self()](error_code ec, size_t) {
                                  self->writing_ = false;
                                  if (ec || self->closed_)
                                      return self->close();
                                  self->feedBody();
                              });
            bodyClock(false);
            return;
        }
        // A streamed body's handler starts once the body does, a small body's once it is here
        // whole: a client that sends slowly or not at all holds no worker.
        feedBody();
    }

    // Hands buffered body bytes to the handler's pipe until it is full or the body ends.
    void feedBody() {
        Exchange& ex = *ex_;
        if (closed_ || !ex.bodyIn || (writing_ && !ex.handed))
            return; // before the body: the interim answer is still on its way
        size_t fed = 0;
        bool stalled = false, broken = false;
        while (in_.size() > 0 && !parser_->is_done()) {
            error_code ec;
            size_t used = parser_->put(in_.data(), ec);
            in_.consume(used);
            fed += used;
            if (ec == bhttp::error::need_buffer) {
                stalled = true; // onBodyRead resumes
                break;
            }
            if (ec == bhttp::error::need_more)
                break;
            if (ec) {
                ex.bodyIn->fail("ungültiger Anfragekörper");
                keepAlive_ = false;
                broken = true;
                break;
            }
        }
        size_t held = ex.bodyIn->buffered();
        holding(held);
        bool ready = ex.match.streamBody ? held > 0 : held > ex.match.bodyLimit;
        if (!ex.handed && (broken || ready || parser_->is_done()))
            ex.toWorker(*this);
        if (broken)
            return;
        ex.bodyArrived(fed);
        bool wantMore = !stalled && !parser_->is_done();
        // Read ahead of a handler only within the buffer budgets; beyond them the body is read
        // as its handler reads it, within its client's share of the workers.
        heldBack_ = wantMore && !ex.running && !reading_ && !mayHold(readChunk);
        if (heldBack_ && !ex.handed)
            ex.toWorker(*this);
        bodyClock(fed > 0);
        if (wantMore && !heldBack_)
            readMore();
    }

    // The body has stopped or crawls: its handler (an upload's) sees the read fail, the client
    // gets 408 and the connection ends.
    void endSlowBody() {
        static constexpr std::string_view text = "Request Timeout";
        ex_->endSlowBody();
        ex_->answered = true;
        keepAlive_ = false;
        slowEnded_ = true;
        bodyClock(false);
        if (writing_)
            return close();
        out_ = "HTTP/1.1 408 Request Timeout\r\n";
        out_ += shared_.fixed.lines;
        out_ += "Date: "sv;
        out_ += httpDate();
        out_ += "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: "sv;
        appendNumber(out_, static_cast<long long>(text.size()));
        out_ += "\r\nConnection: close\r\n\r\n"sv;
        out_ += text;
        writing_ = true;
        queueTicketOnce();
        asio::async_write(*stream_, asio::buffer(out_), [self = self()](error_code ec, size_t) {
            self->writing_ = false;
            if (ec || self->closed_)
                return self->close();
            self->linger();
        });
    }

    // The body's clocks (its timeout and its pace) run while the connection waits for body
    // bytes that are its to read: not while the handler is queued, its pipe is full or the
    // client's buffer budget is spent, nor once the answer is given.
    void bodyClock(bool progress) {
        if (closed_ || phase_ != Phase::Handling)
            return;
        const Exchange& ex = *ex_;
        bool waiting = ex.bodyIn && !ex.answered && !parser_->is_done() &&
                       (!ex.handed || ex.running) && !ex.bodyIn->full() && !heldBack_;
        ex_->bodyClock(waiting, progress, shared_.options.bodyTimeout);
        deadline = ex.due;
    }

    // Called when the handler is done: the header and, when it is small, the body in one write.
    void writeHead() {
        if (closed_ || slowEnded_)
            return;
        ex_->answered = true;
        bodyClock(false);
        if (ex_->bodyIn && !parser_->is_done())
            keepAlive_ = false; // the rest of an unread body would be taken for the next request
        Response& r = ex_->response;
        Framing framing = framingOf(r);
        chunked_ = framing.chunked();
        if (const std::string* c = r.get("Connection"); c && equalsIgnoreCase(*c, "close"))
            keepAlive_ = false;

        out_.clear();
        int version = parser_ ? parser_->version : 11;
        out_ += version == 10 ? "HTTP/1.0 "sv : "HTTP/1.1 "sv;
        appendNumber(out_, r.status);
        out_ += ' ';
        beast::string_view reason = bhttp::obsolete_reason(static_cast<bhttp::status>(r.status));
        out_.append(reason.data(), reason.size());
        out_ += "\r\n"sv;
        for (const Header& h : r.headers) {
            if (!sendsHeader(h, shared_.fixed, connectionHeader))
                continue;
            out_ += h.name;
            out_ += ": "sv;
            out_ += h.value;
            out_ += "\r\n"sv;
        }
        out_ += shared_.fixed.lines;
        out_ += "Date: "sv;
        out_ += httpDate();
        out_ += "\r\n"sv;
        if (framing.length) {
            out_ += "Content-Length: "sv;
            appendNumber(out_, *framing.length);
            out_ += "\r\n"sv;
        }
        if (chunked_)
            out_ += "Transfer-Encoding: chunked\r\n"sv;
        if (!keepAlive_)
            out_ += "Connection: close\r\n"sv;
        else if (version == 10)
            out_ += "Connection: keep-alive\r\n"sv;
        out_ += "\r\n"sv;

        std::string_view body =
            framing.sendBody && !framing.streamed ? fixedBody(r) : std::string_view();
        if (framing.streamed) {
            streamed_ = 0;
            expected_ = framing.length.value_or(-1);
            ex_->startPump(*this);
        }
        if (body.size() <= inlineBodyLimit) {
            out_.append(body.data(), body.size());
            body = {};
        }
        if (!keepAlive_ && !framing.streamed && body.empty() && clientDone()) {
            startLinger();
            writing_ = true; // until the connection closes
            endWith(out_);
            return;
        }
        writing_ = true;
        queueTicketOnce();
        std::array<asio::const_buffer, 2> buffers{asio::buffer(out_),
                                                  asio::buffer(body.data(), body.size())};
        asio::async_write(*stream_, buffers, [self = self()](error_code ec, size_t) {
            self->writing_ = false;
            if (ec || self->closed_)
                return self->close();
            if (self->ex_->bodyOut)
                self->drainOut();
            else
                self->endExchange();
        });
    }

    void drainOut() {
        Pipe* bodyOut = ex_->bodyOut.get();
        if (writing_ || closed_ || !bodyOut || overflowed_)
            return;
        constexpr size_t room = 24; // for the chunk size line
        size_t want = outChunk;
        if (expected_ >= 0) {
            // Never past the announced length: the client would take the rest for the next
            // answer. A source that gives more ends the connection after its answer.
            want = std::min(want, static_cast<size_t>(expected_ - std::min(streamed_, expected_)));
            if (want == 0) {
                char more;
                if (bodyOut->pull({&more, 1}) > 0) {
                    // The pump stops at its next write; the pipe stays while it may write.
                    keepAlive_ = false;
                    overflowed_ = true;
                    bodyOut->fail({});
                    return endExchange();
                }
                if (!bodyOut->atEnd())
                    return; // the pump's wake calls again
            }
        }
        out_.resize(room + outChunk + 2);
        size_t n = bodyOut->pull({out_.data() + room, want});
        if (n == 0) {
            if (!bodyOut->atEnd())
                return; // the pump's wake calls again
            ex_->bodyOut.reset();
            if (expected_ >= 0 && streamed_ != expected_)
                keepAlive_ = false; // the source broke its announced length
            if (!chunked_)
                return endExchange();
            static constexpr std::string_view last = "0\r\n\r\n";
            writing_ = true;
            asio::async_write(*stream_, asio::buffer(last.data(), last.size()),
                              [self = self()](error_code ec, size_t) {
                                  self->writing_ = false;
                                  if (ec || self->closed_)
                                      return self->close();
                                  self->endExchange();
                              });
            return;
        }
        streamed_ += static_cast<long long>(n);
        size_t begin = room, end = room + n;
        if (chunked_) {
            char line[room];
            auto res = fmt::format_to_n(line, room, "{:x}\r\n", n);
            begin = room - res.size;
            std::memcpy(out_.data() + begin, line, res.size);
            out_[end++] = '\r';
            out_[end++] = '\n';
        }
        writing_ = true;
        asio::async_write(*stream_, asio::buffer(out_.data() + begin, end - begin),
                          [self = self()](error_code ec, size_t) {
                              self->writing_ = false;
                              if (ec || self->closed_)
                                  return self->close();
                              self->drainOut();
                          });
    }

    void endExchange() {
        if (!keepAlive_)
            return linger();
        parser_.reset();
        ex_->recycle();
        holding(0);
        phase_ = Phase::Idle;
        deadline = Clock::now() + shared_.options.idleTimeout;
        if (in_.size() > 0) { // a pipelined request is already here
            phase_ = Phase::Header;
            deadline = Clock::now() + shared_.options.headerTimeout;
            parseHeader();
            return;
        }
        readMore();
    }

    // Closing while the client still sends would reset the connection, and the reset takes the
    // unread answer out of the client's buffer: send close_notify and the FIN, then read and drop
    // what still comes while it keeps coming, within a bound. (A client that asked to close and
    // whose request was read whole sends nothing more but its own close_notify: writeHead ends
    // such a connection right after the answer.)
    static constexpr std::chrono::seconds lingerTotal{30};

    Clock::duration lingerIdle() const {
        return std::min<Clock::duration>(shared_.options.headerTimeout, std::chrono::seconds(5));
    }

    // The client asked to close, and its request was read whole.
    bool clientDone() const {
        return clientCloses_ && !reading_ && in_.size() == 0 &&
               (!ex_->bodyIn || parser_->is_done());
    }

    void startLinger() {
        phase_ = Phase::Lingering;
        lingerEnd_ = Clock::now() + lingerTotal;
        deadline = Clock::now() + lingerIdle();
    }

    void linger() {
        startLinger();
        if (reading_) {
            // A body read is still pending, and TLS allows no shutdown beside it: end the
            // sending side without close_notify and drop what arrives.
            stream_->shutdownSend();
            return;
        }
        stream_->async_shutdown([self = self()](error_code) {
            if (self->closed_)
                return;
            self->stream_->shutdownSend();
            self->readMore();
        });
    }

    beast::flat_buffer in_;
    std::optional<RequestParser> parser_;
    std::shared_ptr<Exchange> ex_; // the one request at a time, reused
    std::string out_;
    Phase phase_ = Phase::Header;
    bool reading_ = false;
    bool writing_ = false;
    bool keepAlive_ = true;
    bool clientCloses_ = false; // the request asked for the connection's end
    bool chunked_ = false;
    bool heldBack_ = false;  // not reading: the budget is spent and the handler still queued
    bool slowEnded_ = false; // ended with 408; the handler's answer is dropped
    long long streamed_ = 0;
    long long expected_ = -1;
    bool overflowed_ = false; // the streamed body went past its Content-Length
    Clock::time_point lingerEnd_{};
};
// NOLINTEND(bugprone-unchecked-optional-access)

} // namespace

std::shared_ptr<Connection> makeHttp1(CodecStart start) {
    return std::make_shared<Http1>(std::move(start));
}

} // namespace zorna::http::detail

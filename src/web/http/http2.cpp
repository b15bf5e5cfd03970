// HTTP/2 over the TLS stream: nghttp2's server session is fed every byte read and asked for
// what to send, with one write in flight. Request bodies use manual flow control: a stream's
// window reopens only as its handler reads, so an upload never outruns its reader.
#include <nghttp2/nghttp2.h>

#include <unordered_map>

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "core/text.hpp"
#include "web/http/connection.hpp"
#include "web/http/exchange.hpp"
#include "web/http/pipe.hpp"

namespace zorna::http::detail {
namespace {

using boost::system::error_code;

constexpr size_t readChunk = 32 * 1024;
constexpr size_t streamWindow = 256 * 1024;
constexpr int32_t connectionWindow = 1024 * 1024;
constexpr size_t writeBatch = 64 * 1024;
constexpr uint32_t maxStreams = 100; // further streams are refused (REFUSED_STREAM)

// An exchange and its framing: the header block's size, how its body arrives, what of its
// answer went out.
struct Stream final : Exchange {
    explicit Stream(std::string peer) : Exchange(std::move(peer), true) {}
    int32_t id = 0;
    size_t headerBytes = 0;
    bool tooLarge = false;
    bool dispatched = false; // its header block has come whole
    bool bodyEnded = false;
    // Body bytes taken from the session and not yet read by the handler, and how many of them
    // went back to the window before it read them (a small body read ahead).
    size_t held = 0;
    size_t credited = 0;
    size_t sent = 0;

    void recycle() {
        Exchange::recycle();
        headerBytes = 0;
        tooLarge = dispatched = bodyEnded = false;
        held = credited = 0;
        sent = 0;
    }
};

// Headers that HTTP/2 forbids or that the codec sets itself.
bool skippedHeader(std::string_view name) {
    return equalsIgnoreCase(name, "connection") || equalsIgnoreCase(name, "keep-alive") ||
           equalsIgnoreCase(name, "proxy-connection") ||
           equalsIgnoreCase(name, "transfer-encoding") || equalsIgnoreCase(name, "upgrade") ||
           equalsIgnoreCase(name, "content-length") || equalsIgnoreCase(name, "date");
}

// Copies nothing: the entry points into the caller's strings, which must live until
// nghttp2_submit_response has returned. The const_casts are there because nghttp2_nv has non-const
// pointers, though the bytes are not written to.
nghttp2_nv makeNv(std::string_view name, std::string_view value) {
    return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                      reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(),
                      value.size(), NGHTTP2_NV_FLAG_NONE};
}

class Http2 final : public Codec {
public:
    explicit Http2(CodecStart&& start) : Codec(std::move(start)) { timeoutAt_ = deadline; }

    ~Http2() override {
        if (session_)
            nghttp2_session_del(session_);
    }

    void start() override {
        if (!initSession()) {
            logServerError("HTTP/2-Sitzung für " + peer_ + " nicht startbar");
            close();
            return;
        }
        queueTicketOnce();
        flush();
        readMore();
    }

private:
    std::shared_ptr<Http2> self() { return std::static_pointer_cast<Http2>(shared_from_this()); }

    bool initSession() {
        nghttp2_session_callbacks* cb = nullptr;
        if (nghttp2_session_callbacks_new(&cb) != 0)
            return false;
        nghttp2_session_callbacks_set_on_begin_headers_callback(cb, onBeginHeaders);
        nghttp2_session_callbacks_set_on_header_callback(cb, onHeader);
        nghttp2_session_callbacks_set_on_frame_recv_callback(cb, onFrameRecv);
        nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, onDataChunk);
        nghttp2_session_callbacks_set_on_stream_close_callback(cb, onStreamClose);
        nghttp2_option* opt = nullptr;
        if (nghttp2_option_new(&opt) != 0) {
            nghttp2_session_callbacks_del(cb);
            return false;
        }
        // nghttp2 now reopens windows just for bytes reported through its consume calls. Body
        // bytes that are read or dropped must therefore be reported, or the connection window
        // shrinks for the other streams too.
        nghttp2_option_set_no_auto_window_update(opt, 1);
        // Against rapid-reset floods: at most 1000 resets at once, refilled by 33 a second.
        nghttp2_option_set_stream_reset_rate_limit(opt, 1000, 33);
        // The raw this pointer comes back as the user argument of the static callbacks. The
        // session keeps its own copy of the callbacks and options, so both objects can be freed
        // right after.
        int rv = nghttp2_session_server_new2(&session_, cb, this, opt);
        nghttp2_option_del(opt);
        nghttp2_session_callbacks_del(cb);
        if (rv != 0)
            return false;
        // No SETTINGS_MAX_HEADER_LIST_SIZE: a client would then refuse an oversized request
        // itself, while HTTP/1.1 clients get a 431; the limit is checked as headers arrive.
        nghttp2_settings_entry settings[] = {
            {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, maxStreams},
            {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<uint32_t>(streamWindow)},
        };
        if (nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings)))
            return false;
        // Stream id 0 means the connection. SETTINGS can change stream windows only, so the
        // connection's window is raised from the protocol's default of 65535 bytes by this
        // separate call.
        return nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0,
                                                     connectionWindow) == 0;
    }

    void onClose() override {
        held_ = 0;
        holding(0);
        for (auto& [id, s] : streams_)
            s->end();
        streams_.clear();
    }

    void handlerRunning(Exchange& ex) override { bodyClock(static_cast<Stream&>(ex), false); }
    void handlerDone(Exchange& ex) override {
        submit(static_cast<Stream&>(ex));
        flush();
    }
    void bodyRead(Exchange& ex) override { onBodyRead(static_cast<Stream&>(ex)); }
    void pumped(Exchange& ex) override {
        nghttp2_session_resume_data(session_, static_cast<Stream&>(ex).id);
        flush();
    }
    void pumpFailed(Exchange& ex) override {
        nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, static_cast<Stream&>(ex).id,
                                  NGHTTP2_INTERNAL_ERROR);
        flush();
    }

    void readMore() {
        if (closed_)
            return;
        in_.resize(readChunk);
        stream_->async_read_some(asio::buffer(in_),
                                 [self = self()](error_code ec, size_t n) { self->onRead(ec, n); });
    }

    void onRead(error_code ec, size_t n) {
        if (closed_)
            return;
        if (ec)
            return close();
        // Runs the callbacks below before it returns, for the frames completed by these bytes. One
        // call can open, dispatch and close several streams. The callbacks only queue output, and
        // the flush that follows sends it.
        ssize_t used =
            nghttp2_session_mem_recv(session_, reinterpret_cast<uint8_t*>(in_.data()), n);
        if (used < 0) {
            // Bad frames: nghttp2 has queued a GOAWAY; send it and end this connection only.
            failed_ = true;
            // No new read is started on this path. When the queue has drained, flush sees failed_
            // and closes the connection.
            flush();
            return;
        }
        updateDeadline();
        flush();
        if (!closed_)
            readMore();
    }

    void updateDeadline() {
        if (!sawRequest_ || pendingHeaders_ > 0)
            return; // the header deadline still runs
        if (streams_.empty()) {
            // The idle deadline is set once, on the change from busy to idle. Frames that arrive
            // while no stream is open, such as PING, therefore do not extend it.
            if (!idle_) {
                idle_ = true;
                timeoutAt_ = Clock::now() + shared_.options.idleTimeout;
            }
        } else {
            idle_ = false;
            timeoutAt_ = noDeadline;
        }
        applyDeadline();
    }

    // The sweep looks at the earlier of the connection's own deadline and the streams' body
    // deadlines (bodyDue_ may be early: onDeadline then finds the true one).
    void applyDeadline() { deadline = std::min(timeoutAt_, bodyDue_); }

    void onDeadline() override {
        Clock::time_point now = Clock::now();
        if (timeoutAt_ <= now)
            return close();
        bodyDue_ = noDeadline;
        // A body that has stopped or fallen below the pace ends its stream.
        std::vector<int32_t> expired;
        for (auto& [id, s] : streams_) {
            if (s->due <= now && s->bodyOverdue(now)) {
                expired.push_back(id);
                continue;
            }
            bodyDue_ = std::min(bodyDue_, s->due);
        }
        for (int32_t id : expired) {
            streams_.at(id)->endSlowBody();
            nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
        }
        applyDeadline();
        flush();
    }

    // A stream's body clocks (its timeout and its pace) run while the server waits for body
    // bytes it would take: not while the handler is queued, nor while the stream's or the
    // connection's window is shut (a full pipe, the client's buffer budget spent).
    void bodyClock(Stream& s, bool progress) {
        bool waiting = !s.closed && s.dispatched && !s.bodyEnded &&
                       (!s.handed || s.running || s.answered) &&
                       nghttp2_session_get_stream_local_window_size(session_, s.id) > 0 &&
                       nghttp2_session_get_local_window_size(session_) > 0;
        s.bodyClock(waiting, progress, shared_.options.bodyTimeout);
        if (s.due < bodyDue_) {
            bodyDue_ = s.due;
            applyDeadline();
        }
    }

    // A small body whose handler has not started is read ahead: what arrived goes back to the
    // window at once, up to the pipe's room. Beyond the buffer budgets of the connection or of
    // its client, the handler starts instead and the body goes back to the window as the
    // handler reads it. What a client may send beyond the bytes held is its window: the initial
    // one plus what went back early, which goes out at once (nghttp2's consume would hold it
    // back until it makes half a window). A connection window shut by bodies that wait for
    // their last bytes, with nothing more to give back, starts the handler too.
    void readAhead(Stream& s) {
        if (s.closed || s.handed || s.match.streamBody || !s.bodyIn || s.bodyEnded)
            return;
        size_t owed = s.held - s.credited;
        size_t room = s.bodyRoom() - std::min(s.bodyRoom(), streamWindow + s.credited);
        size_t n = std::min(owed, room);
        if (n == 0) {
            if (s.held > 0 && (nghttp2_session_get_stream_local_window_size(session_, s.id) <= 0 ||
                               nghttp2_session_get_local_window_size(session_) <= 0))
                s.toWorker(*this);
            return;
        }
        if (static_cast<size_t>(connectionWindow) + credited_ + n > maxBufferedPerConnection ||
            !mayHold(n))
            return s.toWorker(*this);
        nghttp2_submit_window_update(session_, NGHTTP2_FLAG_NONE, s.id, static_cast<int32_t>(n));
        nghttp2_submit_window_update(session_, NGHTTP2_FLAG_NONE, 0, static_cast<int32_t>(n));
        s.credited += n;
        credited_ += n;
    }

    // Body bytes that have left memory go back to the windows: the stream's as nghttp2 sees
    // fit, the connection's at once. (nghttp2 would hold the connection's back until half of it
    // is due, and bodies read ahead that wait for their last bytes could keep that half from
    // ever coming.) `id` 0: the connection's only.
    void giveBack(int32_t id, size_t n) {
        if (n == 0)
            return;
        if (id != 0)
            nghttp2_session_consume_stream(session_, id, n);
        nghttp2_submit_window_update(session_, NGHTTP2_FLAG_NONE, 0, static_cast<int32_t>(n));
    }

    // The body bytes of `s` that nghttp2 has not been given back yet, as it leaves memory.
    size_t release(Stream& s) {
        size_t owed = s.held - s.credited;
        held_ -= s.held;
        credited_ -= s.credited;
        s.held = s.credited = 0;
        holding(held_);
        return owed;
    }

    // Sends whatever the session has, one write at a time.
    void flush() {
        // out_ must not change while async_write is using it. Anything queued meanwhile is not
        // lost, because the write's completion calls flush again.
        if (writing_ || closed_)
            return;
        out_.clear();
        for (;;) {
            const uint8_t* data = nullptr;
            // May call the body read callbacks and onStreamClose, so streams_ can lose entries
            // here. Don't hold an iterator or a bare Stream reference across a flush.
            ssize_t n = nghttp2_session_mem_send(session_, &data);
            if (n < 0) {
                close();
                return;
            }
            if (n == 0)
                break;
            // Copied because nghttp2 keeps the returned bytes valid only until its next send call.
            out_.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
            // The limit is checked after appending, so a batch can exceed it: 60 KiB collected
            // plus a 16 KiB piece gives 76 KiB, and then the loop stops.
            if (out_.size() >= writeBatch)
                break;
        }
        // Nothing left to send. The connection ends if the input was bad or if the session is
        // finished in both directions, as after a completed GOAWAY. Otherwise it waits for the
        // next read or posted task.
        if (out_.empty()) {
            if (failed_ ||
                (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)))
                close();
            return;
        }
        writing_ = true;
        asio::async_write(*stream_, asio::buffer(out_), [self = self()](error_code ec, size_t) {
            self->writing_ = false;
            if (ec)
                return self->close();
            self->flush();
        });
    }

    Stream* find(int32_t id) {
        auto it = streams_.find(id);
        return it == streams_.end() ? nullptr : it->second.get();
    }

    static int onBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user) {
        auto* c = static_cast<Http2*>(user);
        if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST)
            return 0;
        std::shared_ptr<Stream> s;
        if (c->freeStreams_.empty()) {
            s = std::make_shared<Stream>(c->peer_);
        } else {
            s = std::move(c->freeStreams_.back());
            c->freeStreams_.pop_back();
        }
        s->id = frame->hd.stream_id;
        c->streams_.emplace(s->id, std::move(s));
        if (c->pendingHeaders_++ == 0 && c->sawRequest_) {
            c->idle_ = false;
            c->timeoutAt_ = Clock::now() + c->shared_.options.headerTimeout;
            c->applyDeadline();
        }
        return 0;
    }

    static int onHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                        size_t namelen, const uint8_t* value, size_t valuelen, uint8_t,
                        void* user) {
        auto* c = static_cast<Http2*>(user);
        Stream* s = c->find(frame->hd.stream_id);
        if (!s || s->dispatched)
            return 0; // trailers are not passed on
        std::string_view n(reinterpret_cast<const char*>(name), namelen);
        std::string_view v(reinterpret_cast<const char*>(value), valuelen);
        // The 32 bytes per field follow HTTP/2's own way of measuring a header list. A field
        // ":method" with the value "GET" counts 7 + 3 + 32 = 42.
        s->headerBytes += namelen + valuelen + 32;
        if (s->headerBytes > c->shared_.options.maxHeaderBytes) {
            // Since headerBytes never shrinks during a request, later fields are dropped as well,
            // which bounds memory. The block is still read to its end, and dispatch then answers
            // 431.
            s->tooLarge = true;
            return 0;
        }
        Request& r = s->request;
        if (n == ":method")
            r.method.assign(v);
        else if (n == ":path")
            r.target.assign(v);
        else if (n == ":authority")
            authority(*s, v);
        else if (!n.empty() && n.front() != ':')
            appendHeader(r.headers, s->spareHeaders, n, v);
        return 0;
    }

    // The authority stands for the Host header, which HTTP/2 clients leave out.
    static void authority(Stream& s, std::string_view v) {
        for (const Header& h : s.request.headers)
            if (equalsIgnoreCase(h.name, "host"))
                return;
        appendHeader(s.request.headers, s.spareHeaders, "host", v);
    }

    static int onFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
        auto* c = static_cast<Http2*>(user);
        Stream* s = c->find(frame->hd.stream_id);
        if (!s)
            return 0;
        bool endStream = frame->hd.flags & NGHTTP2_FLAG_END_STREAM;
        if (frame->hd.type == NGHTTP2_HEADERS && !s->dispatched) {
            --c->pendingHeaders_;
            c->sawRequest_ = true;
            c->dispatch(*s, endStream);
            return 0;
        }
        if ((frame->hd.type == NGHTTP2_DATA || frame->hd.type == NGHTTP2_HEADERS) && endStream) {
            s->bodyEnded = true;
            if (s->bodyIn)
                s->bodyIn->finishInput();
            if (!s->handed && !s->answered)
                s->toWorker(*c);
            c->bodyClock(*s, false);
        }
        return 0;
    }

    static int onDataChunk(nghttp2_session* session, uint8_t, int32_t id, const uint8_t* data,
                           size_t len, void* user) {
        auto* c = static_cast<Http2*>(user);
        Stream* s = c->find(id);
        if (!s || !s->bodyIn) {
            c->giveBack(s ? id : 0, len); // nobody reads it
            if (s) {
                s->bodyArrived(len);
                c->bodyClock(*s, len > 0);
            }
            return 0;
        }
        size_t taken = s->bodyIn->push({reinterpret_cast<const char*>(data), len});
        s->held += taken;
        c->held_ += taken;
        c->holding(c->held_);
        s->bodyArrived(len);
        if (taken < len)
            nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, id, NGHTTP2_FLOW_CONTROL_ERROR);
        // A streamed body's handler starts once the body does, a small body's once it is here
        // whole (onFrameRecv) or has gone beyond its limit.
        bool ready = s->match.streamBody ? len > 0 : s->held > s->match.bodyLimit;
        if (!s->handed && ready)
            s->toWorker(*c);
        c->readAhead(*s);
        c->bodyClock(*s, len > 0);
        return 0;
    }

    static int onStreamClose(nghttp2_session*, int32_t id, uint32_t, void* user) {
        auto* c = static_cast<Http2*>(user);
        auto it = c->streams_.find(id);
        if (it == c->streams_.end())
            return 0;
        Stream& s = *it->second;
        if (!s.dispatched)
            --c->pendingHeaders_;
        if (s.bodyIn) // what the handler will never read still counts against the connection window
            c->giveBack(0, c->release(s));
        s.end();
        if (it->second.use_count() == 1 && c->freeStreams_.size() < 16) {
            // No worker holds it: keep it, with its strings' capacity, for the next stream.
            s.recycle();
            c->freeStreams_.push_back(std::move(it->second));
        }
        c->streams_.erase(it);
        c->updateDeadline();
        return 0;
    }

    void dispatch(Stream& s, bool endStream) {
        s.dispatched = true;
        s.bodyEnded = endStream;
        if (s.tooLarge) {
            serverAnswer(s.response, 431, "Request Header Fields Too Large");
            submit(s);
            return;
        }
        s.route(shared_.router);
        if (endStream && s.match.runInline) {
            s.runHere(shared_.router);
            submit(s);
            return;
        }
        if (!endStream) {
            s.openBody(*this);
            // The handler starts with the body (see onDataChunk): a stream that announces a body
            // and sends none holds no worker.
            bodyClock(s, false);
            return;
        }
        s.toWorker(*this);
    }

    void onBodyRead(Stream& s) {
        if (!s.bodyIn)
            return;
        size_t n = s.bodyIn->takeConsumed();
        if (n > 0) {
            bool connectionShut = nghttp2_session_get_local_window_size(session_) <= 0;
            // Bytes read ahead went back to the window already.
            size_t early = std::min(n, s.credited);
            s.credited -= early;
            credited_ -= early;
            s.held -= n;
            held_ -= n;
            holding(held_);
            if (n > early)
                giveBack(s.id, n - early);
            if (connectionShut) // the other streams' clocks may run again
                for (auto& [id, other] : streams_)
                    bodyClock(*other, false);
            else
                bodyClock(s, false);
            flush();
        }
    }

    void submit(Stream& s) {
        Response& r = s.response;
        Framing framing = framingOf(r);

        char status[8];
        auto st = fmt::format_to_n(status, sizeof status, "{}", r.status);
        char lengthText[24];
        size_t lengthLen = 0;
        if (framing.length)
            lengthLen = fmt::format_to_n(lengthText, sizeof lengthText, "{}", *framing.length).size;
        // HTTP/2 wants lower-case names; one buffer holds them all, sized first so that the
        // views into it stay valid.
        size_t total = 0;
        for (const Header& h : r.headers)
            total += h.name.size();
        names_.clear();
        names_.reserve(total);
        nva_.clear();
        nva_.reserve(r.headers.size() + shared_.fixed.lowerCase.size() + 3);
        nva_.push_back(makeNv(":status", {status, st.size}));
        for (const Header& h : r.headers) {
            if (!sendsHeader(h, shared_.fixed, skippedHeader))
                continue;
            size_t at = names_.size();
            for (char ch : h.name)
                names_ += (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch + ('a' - 'A')) : ch;
            nva_.push_back(makeNv({names_.data() + at, h.name.size()}, h.value));
        }
        for (const Header& h : shared_.fixed.lowerCase)
            nva_.push_back(makeNv(h.name, h.value));
        if (lengthLen > 0)
            nva_.push_back(makeNv("content-length", {lengthText, lengthLen}));
        nva_.push_back(makeNv("date", httpDate()));

        nghttp2_data_provider provider{};
        provider.source.ptr = &s;
        const nghttp2_data_provider* prd = nullptr;
        if (framing.streamed) {
            s.startPump(*this);
            provider.read_callback = pipeRead;
            prd = &provider;
        } else if (framing.sendBody && !fixedBody(r).empty()) {
            provider.read_callback = fixedRead;
            prd = &provider;
        }
        // nghttp2 copies the header block; the data source stays with the stream.
        if (nghttp2_submit_response(session_, s.id, nva_.data(), nva_.size(), prd) != 0)
            nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s.id, NGHTTP2_INTERNAL_ERROR);
        if (s.bodyIn && !s.bodyEnded) {
            // The handler is done: what is left of its body is read and dropped from now on.
            giveBack(s.id, release(s));
            s.bodyIn->fail({});
            s.bodyIn.reset();
        }
        s.answered = true;
        bodyClock(s, false);
    }

    static ssize_t fixedRead(nghttp2_session*, int32_t, uint8_t* buf, size_t length,
                             uint32_t* flags, nghttp2_data_source* source, void*) {
        auto* s = static_cast<Stream*>(source->ptr);
        std::string_view body = fixedBody(s->response);
        // sent remembers the position between calls. A 20000-byte body read with a length of 16384
        // gives 16384 bytes, then 3616 together with the EOF flag.
        size_t n = std::min(length, body.size() - s->sent);
        std::memcpy(buf, body.data() + s->sent, n);
        s->sent += n;
        if (s->sent == body.size())
            *flags |= NGHTTP2_DATA_FLAG_EOF;
        return static_cast<ssize_t>(n);
    }

    static ssize_t pipeRead(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                            nghttp2_data_source* source, void*) {
        auto* s = static_cast<Stream*>(source->ptr);
        size_t n = s->bodyOut->pull({reinterpret_cast<char*>(buf), length});
        if (n > 0)
            return static_cast<ssize_t>(n);
        // An empty pipe is not the end of the body. After a deferral nghttp2 does not ask again
        // until nghttp2_session_resume_data is called for this stream.
        if (!s->bodyOut->atEnd())
            return NGHTTP2_ERR_DEFERRED; // the pump resumes the stream
        *flags |= NGHTTP2_DATA_FLAG_EOF;
        return 0;
    }

    nghttp2_session* session_ = nullptr;
    std::unordered_map<int32_t, std::shared_ptr<Stream>> streams_;
    std::vector<char> in_;
    std::string out_;
    std::string names_;
    std::vector<std::shared_ptr<Stream>> freeStreams_; // finished streams, for reuse
    std::vector<nghttp2_nv> nva_;
    Clock::time_point timeoutAt_ = noDeadline; // header or idle deadline
    Clock::time_point bodyDue_ = noDeadline;
    size_t pendingHeaders_ = 0;
    size_t held_ = 0;     // body bytes of all streams in memory
    size_t credited_ = 0; // of which went back to the window early
    bool sawRequest_ = false;
    bool idle_ = false;
    bool writing_ = false;
    bool failed_ = false;
};

} // namespace

std::shared_ptr<Connection> makeHttp2(CodecStart start) {
    return std::make_shared<Http2>(std::move(start));
}

} // namespace zorna::http::detail

/*
 * Moves a request and its answer between the connection's I/O thread and the workers. After
 * route(), the handler runs in place or as a pool task, and the task posts its progress back to
 * the I/O thread, where the closed flags are checked before the codec is called. Body bytes cross
 * threads through two pipes, whose wakes hold weak references while worker tasks hold strong ones.
 * The request body's clocks only compute when to look again; the codec has to ask. end() releases
 * blocked workers, and recycle() may follow only when no worker uses the exchange any more.
 */
#include "web/http/exchange.hpp"

#include <algorithm>
#include <utility>

#include <boost/asio/post.hpp>

namespace zorna::http::detail {
namespace {

// Both codecs read a body a window at a time, and the pump is one write ahead of the connection.
constexpr size_t bodyWindow = 256 * 1024;
constexpr size_t pumpPipeSize = 2 * pumpChunk;

// Needs a codec already owned by a shared_ptr, so it cannot be used from a constructor.
std::shared_ptr<Codec> strong(Codec& codec) {
    return std::static_pointer_cast<Codec>(codec.shared_from_this());
}

} // namespace

Exchange::Exchange(std::string peer, bool http2) {
    request.peerAddress = std::move(peer);
    request.http2 = http2;
    // Points at a member, so the object must stay where it is. openBody() and recycle() assign to
    // reader_ in place, which keeps this pointer good.
    request.body = &reader_;
}

template <typename Fn>
auto Exchange::onIo(Codec& codec, const std::shared_ptr<Exchange>& ex, Fn fn) {
    // The pipes hold their wake for as long as they live: it must not keep either alive.
    return [weak = std::weak_ptr<Codec>(strong(codec)), ws = std::weak_ptr<Exchange>(ex),
            ctx = &codec.io_.ctx, fn] {
        // The wake may come from a worker, so the references are locked only inside the posted
        // function, on the I/O thread.
        boost::asio::post(*ctx, [weak, ws, fn] {
            auto c = weak.lock();
            auto e = ws.lock();
            if (c && e && !c->closed_ && !e->closed)
                fn(*c, *e);
        });
    };
}

void Exchange::route(const Router& router) {
    splitTarget(request);
    match = router.match(request);
}

// A handler that blocks here holds up every connection of this I/O thread. No codec callback
// follows; the answer is ready on return.
void Exchange::runHere(const Router& router) {
    runHandler(router, match, request, response);
}

void Exchange::toWorker(Codec& codec) {
    // Set at once, though the task may still wait for the client's share; `running` follows when a
    // worker really begins.
    handed = true;
    codec.toPool([c = strong(codec), ex = shared_from_this()]() mutable {
        boost::asio::post(c->io_.ctx, [c, ex] {
            ex->running = true;
            if (!c->closed_ && !ex->closed)
                c->handlerRunning(*ex);
        });
        runHandler(c->shared_.router, ex->match, ex->request, ex->response);
        // Taken before `c` is moved into the posted function. Moving both references there lets
        // them end on the I/O thread, whose connection list the destructor may touch.
        boost::asio::io_context& ctx = c->io_.ctx;
        boost::asio::post(ctx, [c = std::move(c), ex = std::move(ex)] {
            if (!c->closed_ && !ex->closed)
                c->handlerDone(*ex);
        });
    });
}

size_t Exchange::bodyRoom() const {
    // A limit of 1 MiB gives 1048577 bytes, one of 1000 bytes still the 262144 of the window.
    return match.streamBody ? bodyWindow : std::max(bodyWindow, match.bodyLimit + 1);
}

// Needs the match for the pipe's size, and must come before toWorker(), since the handler reads
// through reader_ without a lock.
void Exchange::openBody(Codec& codec) {
    rate_.reset();
    bodyIn = std::make_unique<Pipe>(
        bodyRoom(), onIo(codec, shared_from_this(), [](Codec& c, Exchange& e) { c.bodyRead(e); }));
    reader_ = PipeBodyReader(bodyIn.get());
}

void Exchange::bodyClock(bool waiting, bool progress, Clock::duration timeout) {
    Clock::time_point now = Clock::now();
    rate_.waiting(waiting, now);
    if (!waiting) {
        clockRunning_ = false;
        due = progressDue_ = noDeadline;
        return;
    }
    // With a timeout of 30 s, waiting from 0 s is due at 30 s; a call at 10 s without progress
    // leaves that, bytes at 20 s move it to 50 s. After a pause the full timeout starts afresh.
    if (progress || !clockRunning_)
        progressDue_ = now + timeout;
    clockRunning_ = true;
    due = std::min(progressDue_, rate_.nextCheck(now));
}

bool Exchange::bodyOverdue(Clock::time_point now) {
    // Reaching `due` may only mean a pace check, so both conditions are tested. On true, `due`
    // stays in the past until the caller ends the body.
    if (progressDue_ <= now || rate_.tooSlow(now))
        return true;
    due = std::min(progressDue_, rate_.nextCheck(now));
    return false;
}

void Exchange::endSlowBody() {
    if (bodyIn)
        bodyIn->fail(std::string(errSlowBody));
    bodyClock(false, false, {});
}

void Exchange::startPump(Codec& codec) {
    // Must exist before the task is handed over, which uses it unchecked. The task also reads the
    // response's source, so the response must stay untouched until the pump ends.
    bodyOut = std::make_unique<Pipe>(
        pumpPipeSize, onIo(codec, shared_from_this(), [](Codec& c, Exchange& e) { c.pumped(e); }));
    codec.toPool([c = strong(codec), ex = shared_from_this()]() mutable {
        PumpEnd end = pumpBody(ex->response.source, *ex->bodyOut, ex->request.target);
        if (end == PumpEnd::gone)
            return;
        // With the strong references: the connection may hold none while it waits for data.
        boost::asio::io_context& ctx = c->io_.ctx;
        boost::asio::post(ctx,
                          [c = std::move(c), ex = std::move(ex), ok = end == PumpEnd::finished] {
                              if (c->closed_ || ex->closed)
                                  return;
                              if (ok)
                                  c->pumped(*ex);
                              else
                                  c->pumpFailed(*ex);
                          });
    });
}

void Exchange::end() {
    // Set first, so that wakes caused by failing the pipes find the exchange closed. The pipes are
    // failed, not freed, because a worker may still be inside one.
    closed = true;
    if (bodyIn)
        bodyIn->fail({});
    if (bodyOut)
        bodyOut->fail({});
}

// Path and query are left alone because route() overwrites both; the peer address and protocol
// belong to the connection and stay.
void Exchange::recycle() {
    request.method.clear();
    request.target.clear();
    recycleHeaders(request.headers, spareHeaders);
    request.params.clear();
    request.user.clear();
    request.apiToken.clear();
    response.reset();
    match = {};
    bodyIn.reset();
    bodyOut.reset();
    // Lets go of the pipe just freed; until the next openBody() the reader serves an empty body.
    reader_ = PipeBodyReader(nullptr);
    handed = running = answered = closed = false;
    due = progressDue_ = noDeadline;
    clockRunning_ = false;
    rate_.reset();
}

bool sendsHeader(const Header& header, const FixedHeaders& fixed,
                 bool (*own)(std::string_view name)) {
    // Tested first, so a header that would not go out anyway is dropped without a log entry.
    if (own(header.name) || fixed.replaces(header.name))
        return false;
    if (!sendableHeader(header)) {
        logServerError("ungültiger Antwort-Header " + header.name + " verworfen");
        return false;
    }
    return true;
}

} // namespace zorna::http::detail

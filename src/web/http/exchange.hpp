#pragma once
// One request from its header to its answer, the same under both codecs: the request and the
// answer, the hand-off of its handler to a worker, the request body's pipe and clocks, the worker
// that pumps a streamed answer body from its source, and which of the answer's headers go out.
// The codec keeps only the framing: what it reads and writes, and when it tells the exchange.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "web/http/body_rate.hpp"
#include "web/http/connection.hpp"
#include "web/http/pipe.hpp"
#include "web/http/router.hpp"

namespace zorna::http::detail {

class Exchange;

// A connection that carries exchanges. What an exchange's worker or pipes bring arrives here, on
// the connection's I/O thread, and only while the connection and that exchange are open.
class Codec : public Connection {
public:
    explicit Codec(CodecStart&& start)
        : Connection(start.shared, start.io, std::move(start.stream), std::move(start.peer),
                     std::move(start.slot)) {
        deadline = start.deadline;
    }

protected:
    friend class Exchange;
    virtual void handlerRunning(Exchange& ex) = 0; // a worker has begun the handler
    virtual void handlerDone(Exchange& ex) = 0;    // its answer is ready to go out
    virtual void bodyRead(Exchange& ex) = 0;       // the handler has read from its body
    virtual void pumped(Exchange& ex) = 0;         // bodyOut has bytes, or its end, to send
    virtual void pumpFailed(Exchange& ex) = 0;     // the source failed: the answer stays short
};

class Exchange : public std::enable_shared_from_this<Exchange> {
public:
    Exchange(std::string peer, bool http2);
    virtual ~Exchange() = default;
    Exchange(const Exchange&) = delete;
    Exchange& operator=(const Exchange&) = delete;

    // Splits the target and finds the route.
    void route(const Router& router);
    // Runs the handler on the I/O thread, for a route that asks so.
    void runHere(const Router& router);
    // Runs the handler on a worker, within the client's share of them.
    void toWorker(Codec& codec);

    // Opens the pipe the request body reaches the handler through: a small body is held whole,
    // and one byte more to show that it went beyond; a streamed one a window at a time.
    void openBody(Codec& codec);
    size_t bodyRoom() const;

    // The body's clocks (its timeout and its pace) run while `waiting`: the server waits for
    // body bytes it would take. `progress`: bytes have come. `due` is when to look again.
    void bodyClock(bool waiting, bool progress, Clock::duration timeout);
    void bodyArrived(size_t bytes) { rate_.arrived(bytes, Clock::now()); }
    // At `due`: whether the body has stopped or fallen below the pace; if not, `due` moves on.
    bool bodyOverdue(Clock::time_point now);
    // Ends the body for its pace: its handler's read fails, and the clocks stop.
    void endSlowBody();

    // A worker pulls the streamed answer body from its source into bodyOut.
    void startPump(Codec& codec);

    // The codec has ended this exchange: whatever a worker waits for on it fails.
    void end();
    // Ready for the connection's next request, keeping the strings' capacity.
    void recycle();

    Request request;
    Response response;
    Router::Match match;
    std::unique_ptr<Pipe> bodyIn;  // the request body, on its way to the handler
    std::unique_ptr<Pipe> bodyOut; // a streamed answer body, on its way from its source
    // Where the handler is: handed to a worker, begun there, answered.
    bool handed = false;
    bool running = false;
    bool answered = false;
    bool closed = false; // ended by the codec (a closed stream)
    Clock::time_point due = noDeadline;
    std::vector<Header> spareHeaders; // the request's header strings, kept for the next one

private:
    // Posts `fn` to the codec's I/O thread, to run if both are still there and open.
    template <typename Fn>
    static auto onIo(Codec& codec, const std::shared_ptr<Exchange>& ex, Fn fn);

    PipeBodyReader reader_{nullptr};
    BodyRate rate_;
    Clock::time_point progressDue_ = noDeadline;
    bool clockRunning_ = false;
};

// Whether one of an answer's own headers goes out: not one the codec sets itself (`own`), not
// one that a fixed header replaces, and not one unsafe to send (logged).
bool sendsHeader(const Header& header, const FixedHeaders& fixed,
                 bool (*own)(std::string_view name));

} // namespace zorna::http::detail

#pragma once
// The root agent's socket server and its action registry.
#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "proto/protocol.hpp"

namespace zorna::agent {

inline constexpr std::string_view errInvalidParams = "ungültige Parameter";

// A handler receives the request's params (null when the request had none) and returns the
// answer's data. Handlers run on the connection's own thread and may block.
using Handler = std::function<Result<ojson>(const json& params)>;

// What a handler returns to answer without "data" at all (unlike a null result, which is
// sent as "data":null).
inline ojson noData() {
    return ojson(ojson::value_t::discarded);
}

// Stores `handler` under `action`, replacing an earlier one. Only before `serve` runs.
void registerAction(const std::string& action, Handler handler);

// Decodes params into `target` with readJson. Null params leave `target` as it is; anything
// undecodable is "ungültige Parameter", but for a value its reader refused in words of its own
// (ErrorKind::refused), which are the answer then.
template <class T> Result<> decode(const json& params, T& target) {
    if (params.is_null())
        return {};
    if (!params.is_object())
        return fail(std::string(errInvalidParams));
    if (Result<> read = readJson(params, target); !read) {
        const Error* refusal = &read.error();
        if (refusal->kind() != ErrorKind::refused)
            return fail(std::string(errInvalidParams));
        while (refusal->cause())
            refusal = refusal->cause();
        return std::unexpected(*refusal);
    }
    return {};
}

// One row of the action table: the action's name and its handler on the wire.
struct ActionEntry {
    std::string_view name;
    Handler handler;
    bool takesParams = true; // false: any params are ignored
};

// The row for `action` served by `fn`, which takes the decoded params record (nothing for
// proto::NoParams, whose params are ignored) and returns the answer record; proto::NoData
// answers without "data".
template <class P, class A, class F> ActionEntry on(const proto::Action<P, A>& action, F fn) {
    return {action.name,
            [fn = std::move(fn)](const json& params) -> Result<ojson> {
                A answer{};
                if constexpr (std::is_same_v<P, proto::NoParams>) {
                    (void)params;
                    answer = TRY(fn());
                } else {
                    P decoded{};
                    TRY(decode(params, decoded));
                    answer = TRY(fn(std::as_const(decoded)));
                }
                if constexpr (std::is_same_v<A, proto::NoData>)
                    return noData();
                else
                    return writeValue(answer);
            },
            !std::is_same_v<P, proto::NoParams>};
}

// Every action of the agent, in the documented order.
const std::vector<ActionEntry>& actionTable();

// Registers every row of actionTable. Called once by `agent`.
void registerAllActions();

// Runs the table's handler for `action` on `params` as a request would, decoding and exceptions
// included, without the registry.
Result<ojson> runAction(std::string_view action, const json& params);

// Calls the handler; an exception thrown inside becomes "interner Fehler: …".
Result<ojson> safeCall(const Handler& handler, const json& params);

// Answers one request line as the agent would, without a socket (for tests and benchmarks).
std::string answerLine(std::string_view line);

// How many connections are served at once and how long a request line may take to arrive; the
// defaults are the agent's, tests shorten them.
struct ServeLimits {
    size_t maxConnections = 128;
    std::chrono::milliseconds requestLine = std::chrono::seconds(proto::requestLineTimeoutSeconds);
};

// Serves connections accepted on `listener` until accepting fails, admitting the peers whose
// uid is in `allowed`. Further clients wait in the listen backlog while all slots are taken.
Result<> serveConnections(int listener, std::set<int> allowed, const ServeLimits& limits = {});

// Prepares the socket at paths::agentSocket() and serves until accepting fails.
Result<> serve();

} // namespace zorna::agent

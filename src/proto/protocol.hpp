#pragma once
// The agent's wire protocol: one JSON line from the client, one JSON line back, then close.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"

namespace zorna::proto {

// "Agent nicht erreichbar – läuft der Dienst <slug>-agent?"
std::string agentUnreachableText();
inline constexpr std::string_view errNoAnswer = "keine Antwort vom Agenten";

// Longest lines, without their line feed: the agent reads no request line beyond 1 MiB and `call`
// sends none; `call` reads no answer line beyond 16 MiB.
inline constexpr size_t maxRequestLineBytes = 1024 * 1024;
inline constexpr size_t maxAnswerLineBytes = 16 * 1024 * 1024;
// Arrays and objects inside one another in a request line, the request object included.
inline constexpr int maxRequestDepth = 64;
// Values in a request line: a parsed value takes many times the bytes of its text, and every
// action needs a few dozen at most.
inline constexpr size_t maxRequestValues = 10000;
inline constexpr int exchangeTimeoutSeconds = 600;
// From the agent's accepting a connection until the request line is in.
inline constexpr int requestLineTimeoutSeconds = 30;

// The agent's answer to a line that is no request; also `call`'s, of kind refused, for a request
// whose line would be longer than maxRequestLineBytes, which it wraps errRequestTooLong around:
// the client's mistake, whichever endpoint made it.
inline constexpr std::string_view errInvalidRequest = "ungültige Anfrage";
inline constexpr std::string_view errRequestTooLong = "Anfrage an den Agenten zu lang";

struct Request {
    std::string action;
    json params; // null when the request had none
};

struct Response {
    bool ok = false;
    std::optional<ojson> data;
    std::string error;
    // Written as "kind" after "error" unless unspecified; a peer that sends none, or one this
    // side does not know, leaves the error unspecified.
    ErrorKind kind = ErrorKind::unspecified;
};

// The kind's name in an answer ("not_found"), empty for unspecified; and back, unspecified for
// any name that is not one of them.
std::string_view kindName(ErrorKind kind);
ErrorKind kindNamed(std::string_view name);

// The line for each message, without its line feed.
std::string encodeRequest(std::string_view action, const std::optional<ojson>& params);
std::string encodeResponse(const Response& response);
// Refuses lines nested deeper than maxRequestDepth or with more than maxRequestValues values.
Result<Request> decodeRequest(std::string_view line);

// Sends one request to the agent at paths::agentSocket() and waits for its answer: 3 seconds to
// connect, 600 for the exchange. On success returns the answer's data (null when it had none);
// on an agent error returns an error whose text and kind are exactly the agent's. A request line
// longer than maxRequestLineBytes is not sent: errInvalidRequest around errRequestTooLong.
Result<json> call(std::string_view action, const std::optional<ojson>& params = std::nullopt);

// Parameters of an action that takes none: the request carries no "params", and the agent
// ignores any it is sent.
struct NoParams {};
// The answer of an action that answers without "data".
struct NoData {};
// An answer that is a list, or null instead of an empty one.
template <class T> using ListOrNull = std::optional<std::vector<T>>;

// One action of the agent: its name, the record of its parameters and the one of its answer.
// proto/actions.hpp lists them all.
template <class P, class A> struct Action {
    using Params = P;
    using Answer = A;
    std::string_view name;
};

// `call` with the parameters encoded by their toJson and the answer's data decoded with
// readValue (null data leaves the answer at its defaults).
template <class P, class A>
requires(!std::is_same_v<P, NoParams>) Result<A> call(const Action<P, A>& action, const P& params) {
    json data = TRY(call(action.name, std::optional<ojson>(toJson(params))));
    A answer{};
    if constexpr (!std::is_same_v<A, NoData>)
        TRY(readValue(data, answer));
    return answer;
}

template <class A> Result<A> call(const Action<NoParams, A>& action) {
    json data = TRY(call(action.name));
    A answer{};
    if constexpr (!std::is_same_v<A, NoData>)
        TRY(readValue(data, answer));
    return answer;
}

// An answer the panel passes on to the browser as the agent's result object, a JSON object of
// strings, whole and with any keys the record does not know; the record is for the panel.
template <class A> struct ResultObject {
    A record;
    std::map<std::string, std::string> strings;
};

// `call` for such an answer. The object is read first: once all its values are strings, the
// record, made of strings, reads without fault.
template <class P, class A>
Result<ResultObject<A>> callForObject(const Action<P, A>& action, const P& params) {
    json data = TRY(call(action.name, std::optional<ojson>(toJson(params))));
    ResultObject<A> out;
    TRY(readValue(data, out.strings));
    TRY(readValue(data, out.record));
    return out;
}

template <class A> Result<ResultObject<A>> callForObject(const Action<NoParams, A>& action) {
    json data = TRY(call(action.name));
    ResultObject<A> out;
    TRY(readValue(data, out.strings));
    TRY(readValue(data, out.record));
    return out;
}

} // namespace zorna::proto

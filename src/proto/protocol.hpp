#pragma once
// The agent's wire protocol: one JSON line from the client, one JSON line back, then close.
#include <optional>
#include <string>
#include <string_view>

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

// `call`'s error for a request whose line would be longer than maxRequestLineBytes; the panel
// answers it as an invalid request, whichever endpoint made it.
inline constexpr std::string_view errRequestTooLong = "Anfrage an den Agenten zu lang";

struct Request {
    std::string action;
    json params; // null when the request had none
};

struct Response {
    bool ok = false;
    std::optional<ojson> data;
    std::string error;
};

// The line for each message, without its line feed.
std::string encodeRequest(std::string_view action, const std::optional<ojson>& params);
std::string encodeResponse(const Response& response);
// Refuses lines nested deeper than maxRequestDepth or with more than maxRequestValues values.
Result<Request> decodeRequest(std::string_view line);

// Sends one request to the agent at paths::agentSocket() and waits for its answer: 3 seconds to
// connect, 600 for the exchange. On success returns the answer's data (null when it had none);
// on an agent error returns an error whose text is exactly the agent's. A request line longer
// than maxRequestLineBytes is not sent: errRequestTooLong.
Result<json> call(std::string_view action, const std::optional<ojson>& params = std::nullopt);

// `call`, then decode the data into `out` with readJson/readValue when there is any.
template <class T>
Result<> call(std::string_view action, const std::optional<ojson>& params, T& out) {
    json data = TRY(call(action, params));
    if (data.is_null())
        return {};
    return readValue(data, out);
}

} // namespace zorna::proto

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

// Longest request or answer line either side reads; a longer one is not read further.
inline constexpr size_t maxLineBytes = 16 * 1024 * 1024;
inline constexpr int exchangeTimeoutSeconds = 600;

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
Result<Request> decodeRequest(std::string_view line);

// Sends one request to the agent at paths::Socket() and waits for its answer: 3 seconds to
// connect, 600 for the exchange. On success returns the answer's data (null when it had none);
// on an agent error returns an error whose text is exactly the agent's.
Result<json> Call(std::string_view action, const std::optional<ojson>& params = std::nullopt);

// Call, then decode the data into `out` with readJson/readValue when there is any.
template <class T>
Result<> Call(std::string_view action, const std::optional<ojson>& params, T& out) {
    json data = TRY(Call(action, params));
    if (data.is_null())
        return {};
    return readValue(data, out);
}

} // namespace zorna::proto

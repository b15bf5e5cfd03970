/*
 * Turns requests and answers into single JSON lines, and runs the client's side of one exchange
 * with the agent over a Unix socket. call encodes the request, checks its length, connects through
 * connectAgent, sends the line and reads the answer, then returns the data or the agent's error.
 * encodeResponse and decodeRequest serve the opposite end of the socket. Error kinds cross it as
 * names, translated both ways through one table.
 */
#include "proto/protocol.hpp"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include "core/file.hpp"
#include "paths/paths.hpp"
#include "proto/line.hpp"

namespace zorna::proto {

std::string agentUnreachableText() {
    return fmt::format("Agent nicht erreichbar – läuft der Dienst {}-agent?", build::slug);
}

std::string encodeRequest(std::string_view action, const std::optional<ojson>& params) {
    ojson request = ojson::object();
    request["action"] = action;
    if (params)
        request["params"] = *params;
    return jsonCompact(request);
}

namespace {

struct KindRow {
    ErrorKind kind;
    std::string_view name;
};
// unspecified has no row on purpose of the lookup: kindName then returns an empty name and
// encodeResponse leaves "kind" out. A kind added to ErrorKind without a row here would arrive as
// unspecified.
constexpr KindRow kindNames[] = {
    {ErrorKind::notFound, "not_found"},
    {ErrorKind::exists, "exists"},
    {ErrorKind::conflict, "conflict"},
    {ErrorKind::refused, "refused"},
    {ErrorKind::unavailable, "unavailable"},
};

} // namespace

std::string_view kindName(ErrorKind kind) {
    for (const KindRow& row : kindNames)
        if (row.kind == kind)
            return row.name;
    return {};
}

ErrorKind kindNamed(std::string_view name) {
    for (const KindRow& row : kindNames)
        if (row.name == name)
            return row.kind;
    return ErrorKind::unspecified;
}

std::string encodeResponse(const Response& response) {
    ojson out = ojson::object();
    out["ok"] = response.ok;
    if (response.data)
        out["data"] = *response.data;
    if (!response.error.empty())
        out["error"] = response.error;
    if (std::string_view kind = kindName(response.kind); !kind.empty())
        out["kind"] = kind;
    return jsonCompact(out);
}

Result<Request> decodeRequest(std::string_view line) {
    json parsed = TRY(parseJson(line, maxRequestDepth, maxRequestValues));
    if (!parsed.is_object())
        return fail("kein Objekt");
    Request request;
    TRY(readField(parsed, "action", request.action));
    // The value can be moved out because parsed is local and not read again. Without the key,
    // params stays null.
    if (json* params = findKey(parsed, "params"))
        request.params = std::move(*params);
    return request;
}

namespace {

constexpr int connectTimeoutSeconds = 3;

Result<UniqueFd> connectAgent() {
    // A Unix socket connect that finds the agent's backlog full does not go on in the
    // background: without blocking it fails at once with EAGAIN. So connect blocking, with the
    // send timeout bounding the wait for room in the backlog to 3 seconds.
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd)
        return fail(agentUnreachableText());
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string path = paths::agentSocket();
    // The >= keeps one byte for the terminating NUL, which the copy below takes along with size()
    // + 1.
    if (path.size() >= sizeof addr.sun_path)
        return fail(agentUnreachableText());
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    timeval limit{connectTimeoutSeconds, 0};
    // The timeout has to be set before connect, or the wait for a place in the backlog would have
    // no bound.
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) != 0 ||
        ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        return fail(agentUnreachableText());
    // Non-blocking only once connected: from here the deadline given to sendAll and LineReader
    // limits the waiting, no longer the send timeout.
    int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) != 0)
        return fail(agentUnreachableText());
    return fd;
}

} // namespace

Result<json> call(std::string_view action, const std::optional<ojson>& params) {
    std::string request = encodeRequest(action, params);
    // Measured before the line feed is added, since the limit excludes it: 1048576 bytes pass and
    // go out as 1048577. An oversized request fails here without a connection being opened.
    if (request.size() > maxRequestLineBytes)
        return std::unexpected(Error(std::string(errInvalidRequest),
                                     Error(std::string(errRequestTooLong)), ErrorKind::refused));
    request += '\n';
    UniqueFd fd = TRY(connectAgent());
    // One deadline covers sending and reading together: if sending takes 10 seconds, 590 remain
    // for the answer. It starts after connecting, so a call can last about 603 seconds in all.
    auto deadline = Clock::now() + std::chrono::seconds(exchangeTimeoutSeconds);
    // An agent that took the connection but not the request (it died or hung meanwhile) has
    // given no answer either.
    LineReader reader(maxAnswerLineBytes);
    if (!sendAll(fd.get(), request, deadline) || reader.read(fd.get(), deadline) != LineStatus::ok)
        return fail(std::string(errNoAnswer));
    json answer = TRY(parseJson(reader.line()));
    if (!answer.is_object())
        return fail("Antwort des Agenten ist kein Objekt");
    // Starts as false, so an answer that does not set it counts as an error.
    bool ok = false;
    std::string error;
    json data;
    TRY(readField(answer, "ok", ok));
    TRY(readField(answer, "error", error));
    TRY(readField(answer, "data", data));
    if (!ok) {
        // Only an addition to the error: a kind of the wrong type is no reason to lose the text.
        const json* kind = findKey(answer, "kind");
        return fail(kind && kind->is_string() ? kindNamed(kind->get<std::string>())
                                              : ErrorKind::unspecified,
                    std::move(error));
    }
    return data;
}

} // namespace zorna::proto

#include "proto/protocol.hpp"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include "core/file.hpp"
#include "paths/paths.hpp"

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

std::string encodeResponse(const Response& response) {
    ojson out = ojson::object();
    out["ok"] = response.ok;
    if (response.data)
        out["data"] = *response.data;
    if (!response.error.empty())
        out["error"] = response.error;
    return jsonCompact(out);
}

Result<Request> decodeRequest(std::string_view line) {
    json parsed = TRY(parseJson(line, maxRequestDepth, maxRequestValues));
    if (!parsed.is_object())
        return fail("kein Objekt");
    Request request;
    TRY(readField(parsed, "action", request.action));
    if (json* params = findKey(parsed, "params"))
        request.params = std::move(*params);
    return request;
}

namespace {

using Clock = std::chrono::steady_clock;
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
    if (path.size() >= sizeof addr.sun_path)
        return fail(agentUnreachableText());
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    timeval limit{connectTimeoutSeconds, 0};
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) != 0 ||
        ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        return fail(agentUnreachableText());
    int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) != 0)
        return fail(agentUnreachableText());
    return fd;
}

Result<> sendAll(int fd, std::string_view data, Clock::time_point deadline) {
    while (!data.empty()) {
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n > 0) {
            data.remove_prefix(static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!waitFd(fd, POLLOUT, deadline))
                return fail("write: Zeitlimit überschritten");
            continue;
        }
        return std::unexpected(errnoError(errno, "write"));
    }
    return {};
}

// Reads up to the first line feed; nullopt when the peer closes first or the deadline passes.
std::optional<std::string> readLine(int fd, Clock::time_point deadline) {
    std::string line;
    char buf[65536];
    for (;;) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n > 0) {
            std::string_view piece(buf, static_cast<size_t>(n));
            size_t lf = piece.find('\n');
            if (lf != std::string_view::npos) {
                line.append(piece.substr(0, lf));
                return line;
            }
            if (line.size() + piece.size() > maxAnswerLineBytes)
                return std::nullopt;
            line.append(piece);
            continue;
        }
        if (n == 0)
            return std::nullopt;
        if (errno == EINTR)
            continue;
        if ((errno == EAGAIN || errno == EWOULDBLOCK) && waitFd(fd, POLLIN, deadline))
            continue;
        return std::nullopt;
    }
}

} // namespace

Result<json> call(std::string_view action, const std::optional<ojson>& params) {
    std::string request = encodeRequest(action, params);
    if (request.size() > maxRequestLineBytes)
        return fail(std::string(errRequestTooLong));
    request += '\n';
    UniqueFd fd = TRY(connectAgent());
    auto deadline = Clock::now() + std::chrono::seconds(exchangeTimeoutSeconds);
    TRY(sendAll(fd.get(), request, deadline));
    std::optional<std::string> line = readLine(fd.get(), deadline);
    if (!line)
        return fail(std::string(errNoAnswer));
    json answer = TRY(parseJson(*line));
    if (!answer.is_object())
        return fail("Antwort des Agenten ist kein Objekt");
    bool ok = false;
    std::string error;
    json data;
    TRY(readField(answer, "ok", ok));
    TRY(readField(answer, "error", error));
    TRY(readField(answer, "data", data));
    if (!ok)
        return fail(std::move(error));
    return data;
}

} // namespace zorna::proto

#include "proto/protocol.hpp"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "core/file.hpp"
#include "paths/paths.hpp"

namespace zorna::proto {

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
    json parsed = TRY(parseJson(line));
    if (!parsed.is_object())
        return fail("kein Objekt");
    Request request;
    TRY(readField(parsed, "action", request.action));
    if (const json* params = findKey(parsed, "params"))
        request.params = *params;
    return request;
}

namespace {

using Clock = std::chrono::steady_clock;


Result<UniqueFd> connectAgent() {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd)
        return fail(std::string(errAgentUnreachable));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string path = paths::Socket();
    if (path.size() >= sizeof addr.sun_path)
        return fail(std::string(errAgentUnreachable));
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        if (errno != EINPROGRESS && errno != EAGAIN)
            return fail(std::string(errAgentUnreachable));
        // A full backlog makes a Unix socket connect wait; give it the 3 seconds.
        if (!waitFd(fd.get(), POLLOUT, Clock::now() + std::chrono::seconds(3)))
            return fail(std::string(errAgentUnreachable));
        int err = 0;
        socklen_t len = sizeof err;
        if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0)
            return fail(std::string(errAgentUnreachable));
    }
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
            if (line.size() + piece.size() > maxLineBytes)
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

Result<json> Call(std::string_view action, const std::optional<ojson>& params) {
    UniqueFd fd = TRY(connectAgent());
    auto deadline = Clock::now() + std::chrono::seconds(exchangeTimeoutSeconds);
    std::string request = encodeRequest(action, params);
    request += '\n';
    TRY(sendAll(fd.get(), request, deadline));
    std::optional<std::string> line = readLine(fd.get(), deadline);
    if (!line)
        return fail(std::string(errNoAnswer));
    json answer = TRY(parseJson(*line));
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

/*
 * Answers one-line requests on a Unix socket, with a detached thread for each accepted connection.
 * serve prepares the socket file and the set of admitted uids, then serveConnections takes a slot,
 * accepts, and passes the descriptor to handle, which checks the peer, reads one line and sends
 * one line back. Decoding, the lookup in the action registry and encoding sit in answerRequest,
 * which answerLine reaches without a socket. A slot is held from before the accept until the
 * connection's thread is done, so the slots bound both threads and open connections.
 */
#include "agent/server.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <grp.h>
#include <map>
#include <memory>
#include <pwd.h>
#include <semaphore>
#include <set>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <system_error>
#include <thread>
#include <unistd.h>

#include "core/file.hpp"
#include "core/log.hpp"
#include "paths/paths.hpp"
#include "proto/line.hpp"
#include "proto/protocol.hpp"

namespace zorna::agent {
namespace {

// Written only before `serve` accepts its first connection; read without locks afterwards.
std::map<std::string, Handler, std::less<>>& registry() {
    static std::map<std::string, Handler, std::less<>> handlers;
    return handlers;
}

using proto::Clock;
using proto::LineReader;
using proto::LineStatus;

// The kernel records these credentials when the peer connects, so they do not depend on anything
// the client sends.
Result<int> peerUID(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
        return std::unexpected(errnoError(errno, "SO_PEERCRED"));
    return static_cast<int>(cred.uid);
}

std::string answerRequest(Result<proto::Request> request) {
    proto::Response response;
    if (!request) {
        // The decoder's own message is dropped here: an undecodable line gets one fixed text and
        // no log entry.
        response.error = proto::errInvalidRequest;
        return proto::encodeResponse(response);
    }
    auto it = registry().find(request->action);
    if (it == registry().end()) {
        response.error = "unbekannte Aktion: " + request->action;
        return proto::encodeResponse(response);
    }
    auto result = safeCall(it->second, request->params);
    if (!result) {
        response.error = result.error().message();
        response.kind = result.error().kind();
        logf("{}: Fehler: {}", request->action, result.error().message());
    } else {
        response.ok = true;
        // A discarded value is what noData returns, and data stays unset for it; a null result
        // passes this test and is stored.
        if (!result->is_discarded())
            response.data = std::move(*result);
    }
    return proto::encodeResponse(response);
}

// What the connections being served share with the accept loop, which may return before them.
struct Shared {
    Shared(std::set<int> allowedPeers, const ServeLimits& serveLimits)
        : allowed(std::move(allowedPeers)), limits(serveLimits),
          slots(static_cast<std::ptrdiff_t>(serveLimits.maxConnections)) {}
    // Both are const, so connection threads read them without a lock; the semaphore does its own
    // synchronizing.
    const std::set<int> allowed;
    const ServeLimits limits;
    std::counting_semaphore<> slots;
};

void handle(UniqueFd conn, const Shared& shared) {
    auto uid = peerUID(conn.get());
    // Unreadable credentials count as a refusal, logged as uid -1. The client gets no answer, just
    // a closed connection.
    if (!uid || !shared.allowed.contains(*uid)) {
        logf("Verbindung abgelehnt (uid {})", uid ? *uid : -1);
        return;
    }
    // Both limits run from this instant, and the line must arrive by the earlier one. Were the
    // exchange 60 s and the line limit 10 s, a line complete after 2 s would leave 58 s for the
    // handler and for sending.
    const auto start = Clock::now();
    const auto deadline = start + std::chrono::seconds(proto::exchangeTimeoutSeconds);
    LineReader reader(proto::maxRequestLineBytes);
    switch (reader.read(conn.get(), std::min(deadline, start + shared.limits.requestLine))) {
    case LineStatus::closed:
        return;
    case LineStatus::tooLong:
        logf("Anfrage länger als {} Bytes, Verbindung ohne Antwort geschlossen",
             proto::maxRequestLineBytes);
        return;
    case LineStatus::ok:
        break;
    }
    // The decoded request has to own its data, because the reader's buffer is given up before the
    // handler runs.
    auto request = proto::decodeRequest(reader.line());
    reader.release(); // the handler may take long; the line is no longer needed
    std::string answer = answerRequest(std::move(request));
    answer += '\n';
    // A handler that ran past the deadline gets no answer out: the client has given up. A client
    // that is gone is nobody to tell.
    (void)proto::sendAll(conn.get(), answer, deadline);
}

Result<UniqueFd> listenUnix(const std::string& path) {
    // Close-on-exec keeps the listening socket out of the programs the agent starts.
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd)
        return std::unexpected(errnoError(errno, "listen unix " + path));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path needs room for its terminating zero: with the 108 bytes Linux has in sun_path, 107
    // characters fit and 108 are refused.
    if (path.size() >= sizeof addr.sun_path)
        return failf("listen unix {}: Pfad zu lang", path);
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd.get(), SOMAXCONN) != 0)
        return std::unexpected(errnoError(errno, "listen unix " + path));
    return fd;
}

// EINTR and ECONNABORTED concern a signal or a single client; the others are shortages that can
// pass once connections close or memory is freed.
bool temporaryAcceptError(int err) {
    return err == EINTR || err == ECONNABORTED || err == EMFILE || err == ENFILE ||
           err == ENOBUFS || err == ENOMEM;
}

} // namespace

void registerAction(const std::string& action, Handler handler) {
    registry().insert_or_assign(action, std::move(handler));
}

Result<ojson> safeCall(const Handler& handler, const json& params) {
    // An exception leaving a connection's thread would end the whole process through
    // std::terminate, so it becomes an ordinary error here.
    try {
        return handler(params);
    } catch (const std::exception& e) {
        return failf("interner Fehler: {}", e.what());
    } catch (...) {
        return fail("interner Fehler: unbekannte Ausnahme");
    }
}

std::string answerLine(std::string_view line) {
    return answerRequest(proto::decodeRequest(line));
}

Result<> serveConnections(int listener, std::set<int> allowed, const ServeLimits& limits) {
    auto shared = std::make_shared<Shared>(std::move(allowed), limits);
    for (;;) {
        // With every slot taken, further clients wait in the listen backlog.
        shared->slots.acquire();
        int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            // No connection came of this slot. Without the release each failed accept would cost
            // one slot, until acquire blocked for good.
            shared->slots.release();
            int err = errno;
            if (temporaryAcceptError(err)) {
                // In a shortage the client stays in the backlog and accept would fail again at
                // once, so the pause prevents a busy loop.
                if (err != EINTR && err != ECONNABORTED)
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                continue;
            }
            return std::unexpected(errnoError(err, "accept"));
        }
        try {
            std::thread(
                [shared](UniqueFd conn) {
                    // The descriptor is closed before the slot is released; the other order would
                    // let open connections exceed the limit.
                    handle(std::move(conn), *shared); // closes the connection
                    shared->slots.release();
                },
                UniqueFd(fd))
                .detach();
        } catch (const std::system_error& e) {
            // Out of threads: this connection is closed unanswered, the agent keeps serving.
            shared->slots.release();
            logf("Verbindung nicht bedient: {}", e.what());
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
}

Result<> serve() {
    const bool dryRun = paths::dryRun();
    if (::geteuid() != 0 && !dryRun)
        return fail("der Agent muss als root laufen (oder PANEL_DRYRUN=1 zum Testen)");
    // bind needs this directory, so a failure ends the start. The job log directory is optional
    // and its failure is ignored.
    TRY(makeDirs(paths::runDir(), 0755));
    (void)makeDirs(paths::logDir() + "/jobs", 0750);
    // bind fails on an existing path, so a socket file left by an earlier run is removed first; a
    // missing one is fine.
    const std::string socketPath = paths::agentSocket();
    ::unlink(socketPath.c_str());
    UniqueFd listener = TRY(listenUnix(socketPath));

    // Root is admitted in every mode, the agent's own uid in test mode, and the account named by
    // the slug joins below if it exists.
    std::set<int> allowed{0};
    if (dryRun)
        allowed.insert(static_cast<int>(::getuid()));
    const std::string slug(build::slug);
    // At startup, before any thread:
    // NOLINTNEXTLINE(concurrency-mt-unsafe)
    if (const group* g = ::getgrnam(slug.c_str());
        g && ::chown(socketPath.c_str(), 0, g->gr_gid) != 0) {
        Error err = errnoError(errno, "chown " + socketPath);
        ::unlink(socketPath.c_str());
        return std::unexpected(std::move(err));
    }
    if (const passwd* p = ::getpwnam(slug.c_str())) // NOLINT(concurrency-mt-unsafe): at startup
        allowed.insert(static_cast<int>(p->pw_uid));
    // Connecting to a Unix socket needs write permission on its file, so this mode keeps out
    // everyone but the owner and the group before handle checks the uid.
    if (::chmod(socketPath.c_str(), 0660) != 0) {
        Error err = errnoError(errno, "chmod " + socketPath);
        ::unlink(socketPath.c_str()); // closing the listener takes its socket file along
        return std::unexpected(std::move(err));
    }

    if (dryRun)
        logLine("TESTMODUS: Systembefehle werden nur angezeigt, nicht ausgeführt");
    logf("{}-Agent {} lauscht auf {}", build::displayName, build::version, socketPath);

    // This returns when accept fails for good, so the result is an error by then.
    auto served = serveConnections(listener.get(), std::move(allowed));
    ::unlink(socketPath.c_str());
    return served;
}

} // namespace zorna::agent

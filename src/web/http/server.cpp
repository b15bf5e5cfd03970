#include "web/http/server.hpp"

#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include "core/cpus.hpp"
#include "core/log.hpp"
#include "web/http/connection.hpp"
#include "web/http/tls_stream.hpp"

namespace zorna::http {

void logServerError(std::string_view message) {
    std::string line = "http: ";
    line += message;
    line += '\n';
    writeStderr(line);
}

namespace detail {

SlotPtr Shared::admit(const asio::ip::address& address) {
    return clients->admit(clientKey(address, options.exemptLoopback));
}

namespace {

// Prefers "h2"; without a common protocol the handshake goes on without ALPN (HTTP/1.1).
int selectAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned int inlen, void*) {
    static const unsigned char ours[] = "\x02h2\x08http/1.1";
    if (inlen == 0) // an empty client list must never reach SSL_select_next_proto
        return SSL_TLSEXT_ERR_NOACK;
    unsigned char* chosen = nullptr;
    if (SSL_select_next_proto(&chosen, outlen, ours, sizeof ours - 1, in, inlen) !=
        OPENSSL_NPN_NEGOTIATED)
        return SSL_TLSEXT_ERR_NOACK;
    *out = chosen;
    return SSL_TLSEXT_ERR_OK;
}

std::string peerText(const tcp::endpoint& ep) {
    asio::ip::address addr = ep.address();
    if (addr.is_v6() && addr.to_v6().is_v4_mapped())
        addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
    return addr.to_string();
}

class Handshake final : public Connection {
public:
    using Connection::Connection;

    void start() override {
        deadline = Clock::now() + shared_.options.headerTimeout;
        stream_->async_handshake(
            asio::ssl::stream_base::server,
            [self = shared_from_this(), this](boost::system::error_code ec) { done(ec); });
    }

private:
    void done(boost::system::error_code ec) {
        if (closed_)
            ec = asio::error::timed_out;
        if (ec) {
            logServerError("TLS-Handshake mit " + peer_ + " gescheitert: " + ec.message());
            close();
            return;
        }
        const unsigned char* proto = nullptr;
        unsigned int len = 0;
        SSL_get0_alpn_selected(stream_->native_handle(), &proto, &len);
        bool h2 = len == 2 && std::memcmp(proto, "h2", 2) == 0;
        CodecStart start{shared_, io_, releaseStream(), peer_, slot_, deadline};
        auto next = h2 ? makeHttp2(std::move(start)) : makeHttp1(std::move(start));
        close();
        next->start();
    }
};

// The workers kept while idle, and how long a further one waits for work before it ends: a
// burst's threads are gone (and their memory with them) a few seconds after it.
constexpr size_t baseWorkers = 4;
constexpr std::chrono::seconds workerIdleEnd{10};

} // namespace

Shared::Shared(const Router& router, ServerOptions opts)
    : router(router), options(std::move(opts)), fixed(options.fixedHeaders),
      tls(asio::ssl::context::tls_server),
      pool(std::min<size_t>(baseWorkers, std::max<size_t>(1, options.maxWorkers)),
           std::max<size_t>(1, options.maxWorkers), workerIdleEnd),
      clients(std::make_shared<ClientTable>(
          ClientLimits{.connections = options.maxConnectionsPerClient,
                       .workers = std::max<size_t>(1, options.maxWorkers / 4),
                       .bufferedBytes = maxBufferedPerClient},
          pool)) {}

// Tasks still waiting for their client's share go first; the pool then waits for those running.
Shared::~Shared() {
    clients->close();
}

void IoThread::connectionOpened() {
    if (!sweeping)
        startSweep();
}

void IoThread::startSweep() {
    sweeping = true;
    sweep.expires_after(tick);
    sweep.async_wait([this](boost::system::error_code ec) {
        if (ec) {
            sweeping = false;
            return;
        }
        Clock::time_point now = Clock::now();
        for (auto it = connections.begin(); it != connections.end();) {
            Connection& c = *it++;
            if (c.deadline <= now)
                c.onDeadline(); // may unlink c, never the next one
        }
        checkTrim(std::chrono::milliseconds(50));
        if (connections.empty())
            sweeping = false; // the quiet look after the last connection does the rest
        else
            startSweep();
    });
}

namespace {

Clock::duration threadCpu() {
    timespec ts{};
    (void)clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

} // namespace

// glibc keeps in each thread's arena what the busiest moment needed, and nothing else returns
// it: a stretch in which this thread used under 1% of a CPU, after at least `minBusy` of work
// since the last trim, counts as the end of the load. False while the thread is still busy.
bool IoThread::checkTrim(Clock::duration minBusy) {
    Clock::duration cpu = threadCpu();
    Clock::time_point now = Clock::now();
    Clock::duration used = cpu - cpuMark;
    Clock::duration window = now - wallMark;
    cpuMark = cpu;
    wallMark = now;
    busySinceTrim += used;
    if (used * 100 >= window)
        return false;
    if (busySinceTrim > minBusy) {
        busySinceTrim = {};
        (void)malloc_trim(0);
    }
    return true;
}

void IoThread::lastConnectionClosed() {
    if (quietPending)
        return;
    // The stretch so far was busy: the next one starts here.
    checkTrim(std::chrono::milliseconds(50));
    lookWhileQuiet();
}

// A quiet thread without connections hands back what even a few handshakes left in its arena
// (some 100 kB each): an idle panel keeps nothing of its last visitor's buffers. The look
// repeats while the thread was still busy (the end of a load), and ends with the next
// connection: no sweep runs without one.
void IoThread::lookWhileQuiet() {
    quietPending = true;
    quiet.expires_after(std::chrono::milliseconds(250));
    quiet.async_wait([this](boost::system::error_code ec) {
        quietPending = false;
        if (ec || !connections.empty())
            return;
        if (!checkTrim(Clock::duration::zero()))
            lookWhileQuiet();
    });
}

void startConnection(Shared& shared, IoThread& io, tcp::socket socket) {
    boost::system::error_code ec;
    tcp::endpoint remote = socket.remote_endpoint(ec);
    if (ec)
        return; // already gone
    SlotPtr slot = shared.admit(remote.address());
    if (!slot)
        return; // too many from this client: the socket closes here
    socket.set_option(tcp::no_delay(true), ec);
    std::string peer = peerText(remote);
    auto stream = std::make_unique<TlsStream>(std::move(socket), shared.tls);
    std::make_shared<Handshake>(shared, io, std::move(stream), std::move(peer), std::move(slot))
        ->start();
}

} // namespace detail

using namespace detail;

struct Server::Impl {
    // Every I/O thread accepts on the one listening socket (each through a descriptor of its
    // own) and serves what it accepted: no handoff between threads for a new connection.
    struct Acceptor {
        Acceptor(IoThread& io, tcp::acceptor socket)
            : io(io), socket(std::move(socket)), retry(io.ctx) {}
        IoThread& io;
        tcp::acceptor socket;
        asio::steady_timer retry;
        std::chrono::milliseconds backoff{0}; // after temporary accept errors
    };

    // Destroyed in reverse: the pool (waiting for running handlers) before the event loops
    // their completions are posted to.
    std::vector<std::unique_ptr<IoThread>> io;
    std::unique_ptr<Shared> shared;
    std::vector<std::unique_ptr<Acceptor>> acceptors;
    std::vector<std::thread> threads;
    unsigned short boundPort = 0;

    std::mutex mutex;
    std::condition_variable cv;
    std::optional<Error> failure;
    bool stopping = false;

    void accept(Acceptor& a);
    void fail(Error error) {
        std::lock_guard lock(mutex);
        if (!failure)
            failure = std::move(error);
        cv.notify_all();
    }
    void stopThreads() {
        for (auto& t : io)
            t->ctx.stop();
        for (std::thread& t : threads)
            if (t.joinable())
                t.join();
        threads.clear();
    }
    // join() throws only for this thread or one not joinable:
    // NOLINTNEXTLINE(bugprone-exception-escape)
    ~Impl() {
        stopThreads();
        acceptors.clear();
        // The loops have stopped: end every open connection here, which wakes the handlers
        // waiting on their bodies, so the pool can finish.
        for (auto& t : io) {
            t->sweep.cancel();
            while (!t->connections.empty())
                t->connections.front().close();
        }
        shared.reset();
    }
};

namespace {

bool temporaryAcceptError(const boost::system::error_code& ec) {
    using namespace boost::system::errc;
    return ec == too_many_files_open || ec == too_many_files_open_in_system ||
           ec == no_buffer_space || ec == not_enough_memory || ec == connection_aborted ||
           ec == connection_reset || ec == interrupted || ec == resource_unavailable_try_again ||
           ec == timed_out || ec == protocol_error;
}

// Idle connections cost a descriptor each; allow as many as the hard limit permits.
void raiseDescriptorLimit() {
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
        lim.rlim_cur = lim.rlim_max;
        setrlimit(RLIMIT_NOFILE, &lim);
    }
}

} // namespace

void Server::Impl::accept(Acceptor& a) {
    a.socket.async_accept([this, &a](boost::system::error_code ec, tcp::socket socket) {
        if (ec == asio::error::operation_aborted)
            return;
        if (ec) {
            if (!temporaryAcceptError(ec)) {
                fail(Error("Verbindungsannahme: " + ec.message()));
                return;
            }
            a.backoff = a.backoff.count() == 0
                            ? std::chrono::milliseconds(5)
                            : std::min(a.backoff * 2, std::chrono::milliseconds(1000));
            logServerError("Verbindung nicht angenommen: " + ec.message() + "; neuer Versuch in " +
                           std::to_string(a.backoff.count()) + " ms");
            a.retry.expires_after(a.backoff);
            a.retry.async_wait([this, &a](boost::system::error_code e) {
                if (!e)
                    accept(a);
            });
            return;
        }
        a.backoff = std::chrono::milliseconds(0);
        // One at a time: taking every waiting connection at once left the other threads idle
        // while this one worked through their handshakes, the slowest ones a third slower.
        startConnection(*shared, a.io, std::move(socket));
        accept(a);
    });
}

Server::Server(const Router& router, ServerOptions options) : impl_(std::make_unique<Impl>()) {
    auto smallest = std::min(options.headerTimeout, options.idleTimeout);
    auto tick = std::clamp(std::chrono::duration_cast<std::chrono::milliseconds>(smallest) / 5,
                           std::chrono::milliseconds(20), std::chrono::milliseconds(1000));
    unsigned n = options.ioThreads != 0 ? options.ioThreads : usableCpus();
    for (unsigned i = 0; i < n; ++i)
        impl_->io.push_back(std::make_unique<IoThread>(tick));
    impl_->shared = std::make_unique<Shared>(router, std::move(options));
}

Server::~Server() = default;

Result<> Server::listen(const std::string& address) {
    Shared& shared = *impl_->shared;
    try {
        auto& tls = shared.tls;
        tls.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                        asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                        asio::ssl::context::no_tlsv1_1);
        SSL_CTX* native = tls.native_handle();
        SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
        // TLS 1.2: only AEAD suites with forward secrecy, for the panel's ECDSA key and for an
        // RSA key put in its place; the TLS 1.3 suites stay OpenSSL's.
        if (SSL_CTX_set_cipher_list(native, "ECDHE-ECDSA-AES128-GCM-SHA256:"
                                            "ECDHE-ECDSA-AES256-GCM-SHA384:"
                                            "ECDHE-ECDSA-CHACHA20-POLY1305:"
                                            "ECDHE-RSA-AES128-GCM-SHA256:"
                                            "ECDHE-RSA-AES256-GCM-SHA384:"
                                            "ECDHE-RSA-CHACHA20-POLY1305") != 1)
            return fail("TLS: Cipher-Liste nicht einstellbar");
        // TLS 1.3: AES-128-GCM first, whatever the client lists first (its SHA-256 key schedule
        // costs a handshake some 12 % fewer instructions than AES-256's SHA-384), but ChaCha20
        // for a client that prefers it (one without AES in hardware).
        if (SSL_CTX_set_ciphersuites(native, "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:"
                                             "TLS_CHACHA20_POLY1305_SHA256") != 1)
            return fail("TLS: Cipher-Liste nicht einstellbar");
        SSL_CTX_set_options(native, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE |
                                        SSL_OP_PRIORITIZE_CHACHA);
        // The certificate file holds the whole chain: nothing to build from a store on every
        // handshake.
        SSL_CTX_set_mode(native, SSL_MODE_NO_AUTO_CHAIN);
        // No ticket at the end of the handshake: each codec asks for one just before its first
        // write, so that it travels with that write (see queueTicketOnce).
        SSL_CTX_set_num_tickets(native, 0);
        SSL_CTX_set_alpn_select_cb(native, selectAlpn, nullptr);
        tls.use_certificate_chain_file(shared.options.certPemFile);
        tls.use_private_key_file(shared.options.keyPemFile, asio::ssl::context::pem);
    } catch (const boost::system::system_error& e) {
        return failf("TLS-Zertifikat {} nicht ladbar: {}", shared.options.certPemFile, e.what());
    }

    size_t colon = address.rfind(':');
    if (colon == std::string::npos)
        return failf("listen {}: missing port in address", address);
    std::string host = address.substr(0, colon);
    std::string port = address.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);

    asio::io_context& ctx = impl_->io[0]->ctx;
    std::vector<tcp::endpoint> endpoints;
    boost::system::error_code ec;
    if (host.empty()) {
        unsigned long p = std::strtoul(port.c_str(), nullptr, 10);
        if (port.empty() || port.find_first_not_of("0123456789") != std::string::npos || p > 65535)
            return failf("listen {}: invalid port", address);
        endpoints.emplace_back(asio::ip::address_v6::any(), static_cast<unsigned short>(p));
        endpoints.emplace_back(asio::ip::address_v4::any(), static_cast<unsigned short>(p));
    } else {
        tcp::resolver resolver(ctx);
        auto results = resolver.resolve(host, port, tcp::resolver::passive, ec);
        if (ec)
            return failf("listen {}: {}", address, ec.message());
        for (const auto& r : results)
            endpoints.push_back(r.endpoint());
    }
    std::unique_ptr<tcp::acceptor> acceptor;
    for (const tcp::endpoint& ep : endpoints) {
        acceptor = std::make_unique<tcp::acceptor>(ctx);
        acceptor->open(ep.protocol(), ec);
        if (ec)
            continue;
        acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
        if (ep.address().is_v6() && host.empty())
            acceptor->set_option(asio::ip::v6_only(false), ec);
        acceptor->bind(ep, ec);
        if (!ec)
            acceptor->listen(asio::socket_base::max_listen_connections, ec);
        if (!ec)
            break;
    }
    if (!acceptor || ec)
        return failf("listen tcp {}: {}", address, ec ? ec.message() : std::string("no address"));
    tcp::endpoint bound = acceptor->local_endpoint();
    impl_->boundPort = bound.port();
    impl_->acceptors.clear();
    for (size_t i = 1; i < impl_->io.size(); ++i) {
        int fd = ::dup(acceptor->native_handle());
        if (fd < 0) {
            impl_->acceptors.clear();
            return std::unexpected(errnoError(errno, fmt::format("listen tcp {}", address)));
        }
        tcp::acceptor more(impl_->io[i]->ctx);
        more.assign(bound.protocol(), fd, ec);
        if (ec) {
            ::close(fd);
            impl_->acceptors.clear();
            return failf("listen tcp {}: {}", address, ec.message());
        }
        impl_->acceptors.push_back(
            std::make_unique<Impl::Acceptor>(*impl_->io[i], std::move(more)));
    }
    impl_->acceptors.insert(impl_->acceptors.begin(),
                            std::make_unique<Impl::Acceptor>(*impl_->io[0], std::move(*acceptor)));
    raiseDescriptorLimit();
    return {};
}

Result<> Server::run() {
    if (impl_->acceptors.empty())
        return fail("Server::run ohne listen");
    for (auto& a : impl_->acceptors)
        asio::post(a->io.ctx, [impl = impl_.get(), a = a.get()] { impl->accept(*a); });
    for (auto& t : impl_->io) {
        IoThread* io = t.get();
        impl_->threads.emplace_back([io] {
            auto guard = asio::make_work_guard(io->ctx);
            for (;;) {
                try {
                    io->ctx.run();
                    return;
                } catch (const std::exception& e) {
                    logServerError(std::string("Ereignisschleife: ") + e.what());
                }
            }
        });
    }
    std::unique_lock lock(impl_->mutex);
    impl_->cv.wait(lock, [&] { return impl_->failure.has_value() || impl_->stopping; });
    std::optional<Error> failure = impl_->failure;
    lock.unlock();
    impl_->stopThreads();
    if (failure)
        return std::unexpected(*failure);
    return {};
}

void Server::stop() {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
    impl_->cv.notify_all();
}

unsigned short Server::port() const {
    return impl_->boundPort;
}

} // namespace zorna::http

/*
 * Gives HTTP tests a live TLS server and the client side to probe it. A TestServer runs a Router
 * on a background thread with a certificate made once per process, and hands out its port and
 * URLs. TlsClient completes the TCP and TLS handshakes in connect(), then exchanges raw bytes
 * under time limits and remembers how the peer ended the connection. http2Status() drives nghttp2
 * by hand over such a client, moving bytes between the library and the socket. The remaining
 * helpers run shell commands, time a close and measure memory.
 */
#pragma once
// A real server on 127.0.0.1 with a throwaway ECDSA certificate, and small clients to drive it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include "../temp_dir.hpp"
#include "web/http/server.hpp"

namespace zorna::http::test {

using Clock = std::chrono::steady_clock;

// A status of -1 means that the command could not be started or did not exit normally; otherwise
// it is the exit code.
struct CommandResult {
    int status = -1;
    std::string output;
};

// Runs a shell command and collects its standard output.
inline CommandResult runCommand(const std::string& command) {
    CommandResult r;
    FILE* p = ::popen(command.c_str(), "r");
    if (!p)
        return r;
    char buf[65536];
    size_t n;
    // Draining the pipe to end of file comes before pclose, because closing it early could cut off
    // a command that is still writing.
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
        r.output.append(buf, n);
    int st = ::pclose(p);
    // pclose returns an encoded wait status: a command ending with exit 3 gives 3 here, one killed
    // by a signal gives -1.
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

// One certificate for the whole test program.
struct CertFiles {
    // The paths are already set when this body runs, since member initializers come first. The
    // -nodes flag leaves the key unencrypted, so loading it needs no passphrase.
    CertFiles() {
        std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 "
                          "-nodes -days 2 -subj /CN=localhost -keyout " +
                          key + " -out " + cert + " 2>/dev/null";
        if (std::system(cmd.c_str()) != 0)
            ADD_FAILURE() << "openssl req failed";
    }
    static const CertFiles& get() {
        // A function-local static is built on first use and once only, even with several threads,
        // so openssl runs a single time.
        static const CertFiles files;
        return files;
    }

    // Must stay declared before cert and key: members are initialized in declaration order, and
    // both paths are made from dir.
    const test_support::TempDir dir{"zorna-http-test"};
    const std::string cert = dir.file("cert.pem");
    const std::string key = dir.file("key.pem");
};

class TestServer {
public:
    explicit TestServer(const Router& router, ServerOptions options = {})
        : server_(router, withCert(std::move(options))) {
        // Port 0 asks the kernel for a free port, so parallel test programs do not collide; port()
        // tells which one to use.
        auto listened = server_.listen("127.0.0.1:0");
        if (!listened)
            ADD_FAILURE() << listened.error().message();
        thread_ = std::thread([this] { result_ = server_.run(); });
    }
    // stop() has to come before join(), which waits for run() to return. The join in turn must end
    // before the members are destroyed, because the thread uses server_ and writes result_.
    ~TestServer() {
        server_.stop();
        thread_.join();
    }
    unsigned short port() const { return server_.port(); }
    std::string url(const std::string& path) const {
        return "https://127.0.0.1:" + std::to_string(port()) + path;
    }

private:
    // Replaces any certificate and key paths in the caller's options; the other settings pass
    // through unchanged.
    static ServerOptions withCert(ServerOptions o) {
        o.certPemFile = CertFiles::get().cert;
        o.keyPemFile = CertFiles::get().key;
        return o;
    }
    Server server_;
    std::thread thread_;
    Result<> result_;
};

// `source`: the local address to connect from, such as "127.0.0.2"; empty for any.
inline int tcpConnect(unsigned short port, const std::string& source = {}) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (!source.empty()) {
        // The port stays zero from the braces, so bind fixes only the source address and the
        // kernel picks the port.
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, source.c_str(), &local.sin_addr);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
            ::close(fd);
            return -1;
        }
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    // Turns off Nagle's algorithm, so small writes go out at once instead of waiting for earlier
    // data to be acknowledged.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// A blocking TLS client over one socket; ALPN as given ("" offers none).
class TlsClient {
public:
    // `resume`: a session of an earlier connection to offer; `maxVersion`: the newest TLS
    // version to offer (0: OpenSSL's).
    static std::unique_ptr<TlsClient> connect(unsigned short port, std::string alpn = "http/1.1",
                                              const std::string& source = {},
                                              SSL_SESSION* resume = nullptr, int maxVersion = 0) {
        // A server that drops a connection at once makes the handshake write to a closed socket.
        static const bool noSigpipe = (::signal(SIGPIPE, SIG_IGN), true);
        (void)noSigpipe;
        // Owned from the start, so each early return below releases whatever exists by then. The
        // private constructor rules out make_unique.
        auto c = std::unique_ptr<TlsClient>(new TlsClient);
        c->fd_ = tcpConnect(port, source);
        if (c->fd_ < 0)
            return nullptr;
        // A client context does not verify the peer by default, which lets the self-signed
        // certificate through.
        c->ctx_ = SSL_CTX_new(TLS_client_method());
        c->ssl_ = SSL_new(c->ctx_);
        if (maxVersion != 0)
            SSL_set_max_proto_version(c->ssl_, maxVersion);
        if (!alpn.empty()) {
            // ALPN's wire form is a length byte followed by the name: "h2" becomes the three bytes
            // 2, 'h', '2'.
            std::string wire(1, static_cast<char>(alpn.size()));
            wire += alpn;
            SSL_set_alpn_protos(c->ssl_, reinterpret_cast<const unsigned char*>(wire.data()),
                                static_cast<unsigned>(wire.size()));
        }
        SSL_set_fd(c->ssl_, c->fd_);
        // Has to precede SSL_connect to be offered. OpenSSL takes its own reference, so the caller
        // still owns the session and frees it, including one obtained from session().
        if (resume)
            SSL_set_session(c->ssl_, resume);
        if (SSL_connect(c->ssl_) != 1)
            return nullptr;
        return c;
    }
    // SSL_set_fd does not hand over the descriptor, so SSL_free leaves it open and it is closed
    // here. The checks cover a connect() that stopped halfway.
    ~TlsClient() {
        if (ssl_)
            SSL_free(ssl_);
        if (ctx_)
            SSL_CTX_free(ctx_);
        if (fd_ >= 0)
            ::close(fd_);
    }
    std::string alpn() const {
        const unsigned char* p = nullptr;
        unsigned len = 0;
        SSL_get0_alpn_selected(ssl_, &p, &len);
        return std::string(reinterpret_cast<const char*>(p), len);
    }
    // Empty data counts as sent without calling SSL_write, whose behaviour for zero bytes is
    // undefined.
    bool send(std::string_view data) {
        return data.empty() ||
               SSL_write(ssl_, data.data(), static_cast<int>(data.size())) == int(data.size());
    }
    // Reads until the peer closes, `until` appears or the time is up.
    std::string read(std::chrono::milliseconds limit, std::string_view until = {}) {
        std::string got;
        auto end = Clock::now() + limit;
        while (Clock::now() < end) {
            // Searches everything gathered so far, so a marker split across two reads is still
            // found. The result may run past the marker.
            if (!until.empty() && got.find(until) != std::string::npos)
                break;
            if (!waitReadable(end))
                break;
            char buf[16384];
            int n = SSL_read(ssl_, buf, sizeof buf);
            if (n <= 0) {
                closed_ = true;
                // Tells a close_notify from a bare TCP end or an error; closed_ is set for all of
                // them, but not when time runs out.
                closeNotified_ = SSL_get_error(ssl_, n) == SSL_ERROR_ZERO_RETURN;
                break;
            }
            got.append(buf, static_cast<size_t>(n));
        }
        return got;
    }
    // Waits up to `limit` for data and returns what one read gives.
    std::string readSome(std::chrono::milliseconds limit) {
        if (!waitReadable(Clock::now() + limit))
            return {};
        char buf[16384];
        int n = SSL_read(ssl_, buf, sizeof buf);
        if (n <= 0) {
            // An empty result also comes from a timeout, so callers check closed() to tell them
            // apart. Only read() updates closeNotified_.
            closed_ = true;
            return {};
        }
        return std::string(buf, static_cast<size_t>(n));
    }
    bool closed() const { return closed_; }
    // The peer ended the TLS session with its close_notify (not only the TCP connection).
    bool closeNotified() const { return closeNotified_; }
    bool resumed() const { return SSL_session_reused(ssl_) == 1; }
    // The session to offer on a later connection (with TLS 1.3, from a ticket read so far).
    SSL_SESSION* session() const { return SSL_get1_session(ssl_); }
    int fd() const { return fd_; }
    SSL* ssl() const { return ssl_; }

private:
    TlsClient() = default;
    bool waitReadable(Clock::time_point end) {
        // Bytes OpenSSL has already decrypted are no longer in the socket, so select would not
        // report them.
        if (SSL_pending(ssl_) > 0)
            return true;
        auto left = std::chrono::duration_cast<std::chrono::microseconds>(end - Clock::now());
        if (left.count() <= 0)
            return false;
        // Splits the remaining time for select: 2,500,000 microseconds become 2 s and 500,000 us.
        timeval tv{static_cast<time_t>(left.count() / 1000000),
                   static_cast<suseconds_t>(left.count() % 1000000)};
        fd_set set;
        FD_ZERO(&set);
        FD_SET(fd_, &set);
        // select wants the highest descriptor plus one. A timeout (0) and an error (-1) both count
        // as not readable.
        return ::select(fd_ + 1, &set, nullptr, nullptr, &tv) > 0;
    }
    int fd_ = -1;
    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
    bool closed_ = false;
    bool closeNotified_ = false;
};

// How long until the server ends the connection (waits at most `limit`).
inline std::chrono::milliseconds timeUntilClosed(TlsClient& c, std::chrono::milliseconds limit) {
    auto start = Clock::now();
    // With no marker given, read() returns only on a close or at the limit, so a result near
    // `limit` needs a look at closed().
    c.read(limit);
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

// One HTTP/2 request through nghttp2's client session, with the client's own header block
// limit lifted so that the server's limit is what gets tested. Returns the status, or 0.
inline int http2Status(unsigned short port,
                       const std::vector<std::pair<std::string, std::string>>& headers) {
    auto c = TlsClient::connect(port, "h2");
    if (!c || c->alpn() != "h2")
        return 0;
    struct State {
        int status = 0;
        bool done = false;
    } st;
    nghttp2_session_callbacks* cb;
    nghttp2_session_callbacks_new(&cb);
    nghttp2_session_callbacks_set_on_header_callback(
        cb, [](nghttp2_session*, const nghttp2_frame*, const uint8_t* name, size_t namelen,
               const uint8_t* value, size_t valuelen, uint8_t, void* user) {
            // A later :status, such as the final one after a 1xx, overwrites the earlier value.
            if (std::string_view(reinterpret_cast<const char*>(name), namelen) == ":status")
                static_cast<State*>(user)->status =
                    std::atoi(std::string(reinterpret_cast<const char*>(value), valuelen).c_str());
            return 0;
        });
    nghttp2_session_callbacks_set_on_stream_close_callback(
        cb, [](nghttp2_session*, int32_t, uint32_t, void* user) {
            // Runs for a reset stream too, so done may be set while status is still 0.
            static_cast<State*>(user)->done = true;
            return 0;
        });
    nghttp2_option* opt;
    nghttp2_option_new(&opt);
    nghttp2_option_set_max_send_header_block_length(opt, 1 << 20);
    nghttp2_session* session;
    nghttp2_session_client_new2(&session, cb, &st, opt);
    // The session keeps its own copy of the options and callbacks, so both can go now. It holds
    // only a pointer to st, which must outlive it.
    nghttp2_option_del(opt);
    nghttp2_session_callbacks_del(cb);
    nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, nullptr, 0);
    // Pseudo-headers must come before regular fields, hence the caller's headers are appended
    // after these.
    std::vector<std::pair<std::string, std::string>> all = {
        {":method", "GET"}, {":scheme", "https"}, {":authority", "x"}, {":path", "/info"}};
    all.insert(all.end(), headers.begin(), headers.end());
    std::vector<nghttp2_nv> nva;
    // Without the no-copy flags nghttp2 copies names and values on submission, so the pointers
    // into `all` need to hold only until then.
    for (auto& [n, v] : all)
        nva.push_back({reinterpret_cast<uint8_t*>(n.data()), reinterpret_cast<uint8_t*>(v.data()),
                       n.size(), v.size(), NGHTTP2_NV_FLAG_NONE});
    nghttp2_submit_request(session, nullptr, nva.data(), nva.size(), nullptr, nullptr);
    auto end = Clock::now() + std::chrono::seconds(5);
    while (!st.done && Clock::now() < end) {
        const uint8_t* data;
        ssize_t n;
        // Submitting only queues frames; this loop writes them out. It runs again on each pass
        // because received frames can queue replies, such as a SETTINGS acknowledgement.
        while ((n = nghttp2_session_mem_send(session, &data)) > 0)
            c->send({reinterpret_cast<const char*>(data), static_cast<size_t>(n)});
        std::string in = c->readSome(std::chrono::milliseconds(200));
        // A quiet 200 ms also gives an empty string, so only a real close ends the loop early.
        if (in.empty() && c->closed())
            break;
        if (!in.empty())
            nghttp2_session_mem_recv(session, reinterpret_cast<const uint8_t*>(in.data()),
                                     in.size());
    }
    nghttp2_session_del(session);
    return st.status;
}

// The second field of statm is the resident set in pages: 2,560 pages of 4,096 bytes give
// 10,485,760. Returns 0 if the file cannot be read.
inline size_t residentBytes() {
    FILE* f = std::fopen("/proc/self/statm", "r");
    long pages = 0, resident = 0;
    if (f) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2)
            resident = 0;
        std::fclose(f);
    }
    return static_cast<size_t>(resident) * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

} // namespace zorna::http::test

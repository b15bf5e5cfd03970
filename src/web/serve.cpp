// `serve`: the HTTPS panel, from opening the store to serving until the listener fails.
#include <malloc.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <pthread.h>
#include <stop_token>
#include <thread>

#include "core/cpus.hpp"
#include "core/file.hpp"
#include "core/log.hpp"
#include "paths/paths.hpp"
#include "store/store.hpp"
#include "web/cert.hpp"
#include "web/files.hpp"
#include "web/http/server.hpp"
#include "web/jobs.hpp"
#include "web/login.hpp"
#include "web/metrics.hpp"
#include "web/openapi.hpp"
#include "web/panel.hpp"
#include "web/two_factor.hpp"

namespace zorna::web {
namespace {

using namespace std::chrono_literals;

constexpr auto housekeepingInterval = 10min;
constexpr unsigned defaultIoThreads = 4;
constexpr unsigned maxIoThreads = 64;

// Drops expired sessions at start and every 10 minutes, for the life of the process.
std::jthread startHousekeeping(store::Store& st) {
    return std::jthread([&st](const std::stop_token& stop) {
        std::mutex mu;
        std::condition_variable_any cv;
        for (;;) {
            if (auto saved = st.update([](store::Data& d) -> Result<> {
                    store::pruneSessions(d);
                    return {};
                });
                !saved)
                logUnsaved("Bereinigung der Sitzungen", saved.error());
            std::unique_lock lock(mu);
            if (cv.wait_for(lock, stop, housekeepingInterval, [] { return false; }) ||
                stop.stop_requested())
                return;
        }
    });
}

// SIGTERM and SIGINT are blocked in every thread (children start with a clear mask) and taken
// by one thread, which lets the sampler save its history first and then ends the process by the
// same signal as before.
sigset_t stopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    return set;
}

// Blocks until a stop signal arrives or the thread is asked to stop (an eventfd written by the
// stop callback): no wake-up in between.
std::jthread startStopSignals(std::jthread& sampling) {
    sigset_t set = stopSignals();
    return std::jthread([set, &sampling](const std::stop_token& stop) {
        UniqueFd signals(signalfd(-1, &set, SFD_CLOEXEC));
        UniqueFd wake(eventfd(0, EFD_CLOEXEC));
        if (!signals || !wake) {
            logf("Stoppsignale nicht empfangbar: {}", errnoError(errno, "signalfd").message());
            return;
        }
        std::stop_callback onStop(stop, [&wake] {
            const uint64_t one = 1;
            (void)!write(wake.get(), &one, sizeof one);
        });
        pollfd fds[2] = {{signals.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
        while (!stop.stop_requested()) {
            if (poll(fds, 2, -1) < 0)
                continue; // EINTR
            signalfd_siginfo info{};
            if (!(fds[0].revents & POLLIN) ||
                read(signals.get(), &info, sizeof info) != ssize_t(sizeof info))
                continue;
            int sig = int(info.ssi_signo);
            sampling.request_stop();
            if (sampling.joinable())
                sampling.join();
            // Nothing is left to do should any of these fail: the process ends below either way.
            (void)std::signal(sig, SIG_DFL);
            pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
            (void)raise(sig);
            std::_Exit(128 + sig);
        }
    });
}

// PANEL_THREADS: the panel's event-loop threads. Unset: one per usable CPU, at most 4 — a
// panel's load is one administrator, and every further thread would only wait.
Result<unsigned> ioThreadsSetting() {
    const std::string text = paths::env("PANEL_THREADS", "");
    if (text.empty())
        return std::min(defaultIoThreads, usableCpus());
    unsigned n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec != std::errc() || end != text.data() + text.size() || n < 1 || n > maxIoThreads)
        return failf("PANEL_THREADS muss eine Zahl von 1 bis {} sein, nicht „{}“", maxIoThreads,
                     text);
    return n;
}

// glibc gives every thread that meets a busy arena one of its own, up to eight per CPU, and
// keeps in each what its busiest moment needed: after a burst of handler threads the panel held
// three times its idle memory. As many arenas as event loops, at least two, keep that small.
// Called before any thread starts.
void boundHeapArenas(unsigned ioThreads) {
    (void)mallopt(M_ARENA_MAX, int(std::max(2U, ioThreads))); // NOLINT(concurrency-mt-unsafe)
}

} // namespace

Result<> serve() {
    // Before any thread starts, so that every thread inherits the blocked stop signals.
    sigset_t signals = stopSignals();
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    const unsigned ioThreads = TRY(ioThreadsSetting());
    boundHeapArenas(ioThreads);
    std::unique_ptr<store::Store> st = TRY(store::Store::open(paths::dataDir()));

    LoginLimiter limiter;
    JobWatcher watcher;
    TwoFactor twoFactor;
    LoginLimiter tokenLimiter(LoginLimiter::apiTokens);
    PanelState panel{*st, limiter, watcher, twoFactor, tokenLimiter};
    std::atomic<uint64_t> requests{0};
    Sampler sampler(
        joinPath(paths::dataDir(), "metrics.json"), [] { return Time::now().seconds; },
        systemReadings("", requests));
    sampler.start();
    http::Router router;
    router.countRequests(&requests);
    registerCoreRoutes(panel, router);
    registerLoginRoutes(panel, router);
    registerDashboardRoutes(panel, router);
    registerMetricsRoutes(panel, router, sampler);
    registerDomainRoutes(panel, router);
    registerServiceRoutes(panel, router);
    registerUpdateRoutes(panel, router);
    registerDatabaseRoutes(panel, router);
    registerTwoFactorRoutes(panel, router);
    registerSftpRoutes(panel, router);
    registerTaskRoutes(panel, router);
    registerLogRoutes(panel, router);
    registerTokenRoutes(panel, router);
    registerBackupRoutes(panel, router);
    // Described last, from the table the lines above made.
    std::string apiDocument;
    registerOpenApiRoute(router, apiDocument);
    apiDocument = TRY(apiDescription(router, apiOperations()));

    CertFiles cert = TRY(loadOrCreateCert(joinPath(paths::etcDir(), "tls")));

    http::ServerOptions options{
        .certPemFile = cert.certFile,
        .keyPemFile = cert.keyFile,
        .headerTimeout = 10s,
        .idleTimeout = 120s,
        .maxHeaderBytes = 64 * 1024,
        .bodyTimeout = 30s,
        .maxConnectionsPerClient = 64,
        .maxWorkers = 256,
        .ioThreads = ioThreads,
        .fixedHeaders = securityHeaders(),
    };
    http::Server https(router, std::move(options));

    std::jthread housekeeping = startHousekeeping(*st);
    std::jthread sampling([&sampler](const std::stop_token& stop) { sampler.run(stop); });
    std::jthread stopping = startStopSignals(sampling);

    const std::string address = paths::listenAddress();
    logf("{} {} (Stand {}) läuft auf https://{}", build::displayName, build::version, build::level,
         address);
    TRY(https.listen(address));
    return https.run();
}

} // namespace zorna::web

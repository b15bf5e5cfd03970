// `serve`: the HTTPS panel, from opening the store to serving until the listener fails.
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <pthread.h>
#include <stop_token>
#include <thread>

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

std::jthread startStopSignals(std::jthread& sampling) {
    sigset_t set = stopSignals();
    return std::jthread([set, &sampling](const std::stop_token& stop) {
        const timespec slice{1, 0};
        while (!stop.stop_requested()) {
            int sig = sigtimedwait(&set, nullptr, &slice);
            if (sig <= 0)
                continue;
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

} // namespace

Result<> serve() {
    // Before any thread starts, so that every thread inherits the blocked stop signals.
    sigset_t signals = stopSignals();
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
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

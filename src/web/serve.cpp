// `serve`: the HTTPS panel, from opening the store to serving until the listener fails.
#include <condition_variable>
#include <mutex>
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

} // namespace

Result<> serve() {
    std::unique_ptr<store::Store> st = TRY(store::Store::open(paths::dataDir()));

    LoginLimiter limiter;
    JobWatcher watcher;
    TwoFactor twoFactor;
    PanelState panel{*st, limiter, watcher, twoFactor};
    http::Router router;
    registerCoreRoutes(panel, router);
    registerLoginRoutes(panel, router);
    registerDashboardRoutes(panel, router);
    registerDomainRoutes(panel, router);
    registerServiceRoutes(panel, router);
    registerUpdateRoutes(panel, router);
    registerDatabaseRoutes(panel, router);
    registerTwoFactorRoutes(panel, router);
    registerSftpRoutes(panel, router);
    registerTaskRoutes(panel, router);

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

    const std::string address = paths::listenAddress();
    logf("{} {} (Stand {}) läuft auf https://{}", build::displayName, build::version, build::level,
         address);
    TRY(https.listen(address));
    return https.run();
}

} // namespace zorna::web
    registerLogRoutes(panel, router);

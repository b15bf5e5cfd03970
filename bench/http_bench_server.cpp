// A minimal server on the HTTPS layer: GET /api/health with a 41-byte JSON body and the panel's
// response headers, answered on the I/O thread. Usage: http_bench_server CERT KEY ADDRESS
#include <cstdio>

#include "web/files.hpp"
#include "web/http/server.hpp"

using namespace zorna::http;

namespace {
constexpr std::string_view healthBody = "{\"level\":\"0\",\"ok\":true,\"version\":\"0.1.0\"}";
static_assert(healthBody.size() == 41);
} // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s CERT KEY ADDRESS\n", argv[0]);
        return 2;
    }
    Router router;
    router.add("GET", "/api/health",
               [](Request&, Response& res) {
                   res.set("Content-Type", "application/json; charset=utf-8");
                   res.set("Cache-Control", "no-store");
                   res.staticBody = healthBody;
               },
               {.runInline = true});
    ServerOptions options;
    options.certPemFile = argv[1];
    options.keyPemFile = argv[2];
    options.fixedHeaders = zorna::web::securityHeaders();
    Server server(router, options);
    if (auto r = server.listen(argv[3]); !r) {
        std::fprintf(stderr, "%s\n", r.error().message().c_str());
        return 1;
    }
    std::printf("%u\n", server.port());
    std::fflush(stdout);
    auto r = server.run();
    std::fprintf(stderr, "%s\n", r ? "stopped" : r.error().message().c_str());
    return 1;
}

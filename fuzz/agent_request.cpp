// A client's bytes on the agent socket: the line framing, then the request's decoding and the
// answer, through the agent's own answerLine with side-effect-free handlers that decode their
// params the way the real ones do.
#include <sys/socket.h>

#include "agent/certs.hpp"
#include "agent/domains.hpp"
#include "agent/line.hpp"
#include "agent/panel_update.hpp"
#include "agent/server.hpp"
#include "common.hpp"
#include "proto/protocol.hpp"
#include "proto/records.hpp"

namespace {

using namespace zorna;

struct EmailParams {
    proto::DomainSpec spec;
    std::string email;
};
Result<> readJson(const json& object, EmailParams& out) {
    TRY(proto::readJson(object, out.spec));
    return readField(object, "email", out.email);
}

void registerHandlers() {
    agent::registerAction("domain.apply", [](const json& params) -> Result<ojson> {
        proto::DomainSpec spec;
        TRY(agent::decode(params, spec));
        TRY(agent::validateDomainSpec(spec));
        FUZZ_CHECK(proto::validDomain(spec.domain));
        return proto::toJson(spec);
    });
    agent::registerAction("ssl.issue", [](const json& params) -> Result<ojson> {
        EmailParams p;
        TRY(agent::decode(params, p));
        TRY(agent::validateDomainSpec(p.spec));
        if (!agent::validEmail(p.email))
            return fail(std::string(agent::errInvalidEmail));
        return ojson(p.email);
    });
    agent::registerAction("job.get", [](const json& params) -> Result<ojson> {
        proto::Job job;
        TRY(agent::decode(params, job));
        return proto::toJson(job);
    });
    agent::registerAction("apt.result", [](const json& params) -> Result<ojson> {
        proto::AptResult result;
        TRY(agent::decode(params, result));
        return proto::toJson(result);
    });
    agent::registerAction("throws", [](const json& params) -> Result<ojson> {
        return ojson(params.at("x").get<std::string>());
    });
    agent::registerAction("nodata", [](const json&) -> Result<ojson> { return agent::noData(); });
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    ::setenv("PANEL_DRYRUN", "1", 1); // the installed PHP versions are the test pair
    registerHandlers();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Larger inputs would fill the socket buffer before the reader runs.
    if (size > 64 * 1024)
        return 0;
    const std::string_view in = fuzz::bytes(data, size);

    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        return 0;
    ssize_t sent = size ? ::send(fds[1], in.data(), in.size(), MSG_NOSIGNAL) : 0;
    FUZZ_CHECK(sent == static_cast<ssize_t>(size));
    ::shutdown(fds[1], SHUT_WR);
    agent::detail::LineReader reader;
    const auto status =
        reader.read(fds[0], std::chrono::steady_clock::now() + std::chrono::seconds(5));
    const std::string line(reader.line());
    ::close(fds[0]);
    ::close(fds[1]);

    const size_t lf = in.find('\n');
    if (lf == std::string_view::npos) {
        FUZZ_CHECK(status == agent::detail::LineStatus::closed);
        return 0;
    }
    FUZZ_CHECK(status == agent::detail::LineStatus::ok);
    FUZZ_CHECK(line == in.substr(0, lf));

    // The answer is one line of JSON with "ok" and either "data" or "error".
    const std::string answer = agent::answerLine(line);
    FUZZ_CHECK(answer.find('\n') == std::string::npos);
    auto parsed = parseJson(answer);
    FUZZ_CHECK(parsed.has_value());
    FUZZ_CHECK(parsed->is_object() && parsed->contains("ok") && (*parsed)["ok"].is_boolean());
    if (!(*parsed)["ok"].get<bool>())
        FUZZ_CHECK((*parsed)["error"].is_string() &&
                   !(*parsed)["error"].get<std::string>().empty());

    if (auto request = proto::decodeRequest(line))
        (void)proto::encodeRequest(request->action, ojson(request->params));
    return 0;
}

// A client's bytes on the agent socket: the line framing, then the request's decoding and the
// answer, through the agent's own answerLine with side-effect-free handlers that decode their
// params through the action table's own rows.
#include <sys/socket.h>

#include "agent/certs.hpp"
#include "agent/domains.hpp"
#include "agent/server.hpp"
#include "common.hpp"
#include "proto/actions.hpp"
#include "proto/line.hpp"

namespace {

using namespace zorna;

// Echo actions for the records that only ever travel as answers, decoded from params here.
constexpr proto::Action<proto::Job, proto::Job> jobEcho{"job.echo"};
constexpr proto::Action<proto::AptResult, proto::AptResult> aptEcho{"apt.result"};
constexpr proto::Action<proto::NoParams, proto::NoData> nothing{"nodata"};

void registerHandlers() {
    const agent::ActionEntry rows[] = {
        agent::on(proto::actions::domainApply,
                  [](proto::DomainSpec spec) -> Result<proto::DomainApplied> {
                      TRY(agent::validateDomainSpec(spec));
                      FUZZ_CHECK(proto::validDomain(spec.domain));
                      return proto::DomainApplied{spec.domain};
                  }),
        agent::on(proto::actions::sslIssue,
                  [](const proto::SslIssueParams& p) -> Result<proto::JobStarted> {
                      proto::DomainSpec spec = p.spec;
                      TRY(agent::validateDomainSpec(spec));
                      if (!agent::validEmail(p.email))
                          return fail(std::string(agent::errInvalidEmail));
                      return proto::JobStarted{p.email};
                  }),
        agent::on(nothing, []() -> Result<proto::NoData> { return proto::NoData{}; }),
        agent::on(jobEcho, [](const proto::Job& job) -> Result<proto::Job> { return job; }),
        agent::on(
            aptEcho,
            [](const proto::AptResult& result) -> Result<proto::AptResult> { return result; }),
    };
    for (const agent::ActionEntry& row : rows)
        agent::registerAction(std::string(row.name), row.handler);
    agent::registerAction("throws", [](const json& params) -> Result<ojson> {
        return ojson(params.at("x").get<std::string>());
    });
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
    proto::LineReader reader(proto::maxRequestLineBytes);
    const auto status =
        reader.read(fds[0], std::chrono::steady_clock::now() + std::chrono::seconds(5));
    const std::string line(reader.line());
    ::close(fds[0]);
    ::close(fds[1]);

    const size_t lf = in.find('\n');
    if (lf == std::string_view::npos) {
        FUZZ_CHECK(status == proto::LineStatus::closed);
        return 0;
    }
    FUZZ_CHECK(status == proto::LineStatus::ok);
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

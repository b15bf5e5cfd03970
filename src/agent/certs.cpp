#include "agent/certs.hpp"

#include <regex>

#include "agent/domains.hpp"
#include "agent/jobs.hpp"
#include "agent/runner.hpp"
#include "agent/server.hpp"
#include "proto/domain.hpp"
#include "proto/records.hpp"

namespace zorna::agent {
namespace {

// The longest text the address pattern can match; longer input is refused before the regex
// engine, whose recursion grows with the input, sees it.
constexpr size_t maxEmailBytes = 64 + 1 + 190 + 1 + 63;

struct SslIssueParams {
    proto::DomainSpec spec;
    std::string email;
};

Result<> readJson(const json& object, SslIssueParams& out) {
    TRY(proto::readJson(object, out.spec));
    TRY(readField(object, "email", out.email));
    return {};
}

Result<ojson> issueCertificate(ProgressWriter& w, const proto::DomainSpec& spec,
                               const std::string& email) {
    const TplData site = newTplData(spec.domain, spec.php, spec.www, spec.ssl);
    RunOptions options;
    options.progress = &w;
    RunResult certbot =
        run(options, "certbot", certbotArgs(site.publicDir, email, spec.domain, spec.www));
    if (certbot.error)
        return std::unexpected(wrap("Zertifikat konnte nicht ausgestellt werden – zeigt die Domain "
                                    "(A/AAAA-Eintrag) auf diesen Server? {}",
                                    *certbot.error));
    TRY(applyDomain(&w, spec.domain, spec.php, spec.www, true));
    ojson out = ojson::object();
    out["domain"] = spec.domain;
    out["ssl"] = true;
    return out;
}

} // namespace

bool validEmail(std::string_view email) {
    if (email.size() > maxEmailBytes)
        return false;
    static const std::regex pattern(
        R"(^[A-Za-z0-9._%+-]{1,64}@[A-Za-z0-9.-]{1,190}\.[A-Za-z]{2,63}$)");
    return std::regex_match(email.begin(), email.end(), pattern);
}

std::vector<std::string> certbotArgs(const std::string& publicDir, const std::string& email,
                                     const std::string& domain, bool www) {
    std::vector<std::string> args = {
        "certonly", "--webroot", "-w",          publicDir, "--non-interactive",     "--agree-tos",
        "-m",       email,       "--cert-name", domain,    "--keep-until-expiring", "-d",
        domain};
    if (www) {
        args.push_back("-d");
        args.push_back("www." + domain);
    }
    return args;
}

Result<ojson> sslIssue(const json& params) {
    SslIssueParams p;
    TRY(decode(params, p));
    TRY(validate(p.spec));
    if (!validEmail(p.email))
        return fail(std::string(errInvalidEmail));
    const std::string id = startJob("ssl.issue", "SSL-Zertifikat für " + p.spec.domain,
                                    [spec = p.spec, email = p.email](ProgressWriter& w) {
                                        return issueCertificate(w, spec, email);
                                    });
    return proto::toJson(proto::JobStarted{id});
}

} // namespace zorna::agent

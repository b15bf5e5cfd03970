#pragma once
// Let's Encrypt certificates: "ssl.issue" starts a job that runs certbot with root's challenge
// directory as webroot and then renders the site again with TLS.
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "proto/domain.hpp"
#include "proto/records.hpp"

namespace zorna::agent {

inline constexpr std::string_view errInvalidEmail = "ungültige E-Mail-Adresse";

// The whole address matches ^[A-Za-z0-9._%+-]{1,64}@[A-Za-z0-9.-]{1,190}\.[A-Za-z]{2,63}$
// and does not begin with "-".
bool validEmail(std::string_view email);

// certbot's arguments for one domain: webroot, account address, certificate name, names.
std::vector<std::string> certbotArgs(const std::string& webroot, const std::string& email,
                                     const std::string& domain, bool www);

// <letsencrypt>/renewal-hooks/deploy/<slug>-reload-nginx: reloads nginx after certbot renewed a
// certificate. A certificate job (re)writes it, 0755, before certbot runs when it is missing or
// differs.
std::string deployHookPath();

// The action "ssl.issue" (validateDomainSpec normalises the domain record, hence the copy).
Result<proto::JobStarted> sslIssue(proto::SslIssueParams p);

// Points the renewal of every managed domain's certificate at acmeWebroot() (see
// renewal_conf.hpp), making that directory when there is one. A renewal file that cannot be
// rewritten stays as it is, with a log line. Run at agent start, before a certificate job can run
// certbot; does nothing in test mode or without root.
void pointRenewalsAtAcme();

} // namespace zorna::agent

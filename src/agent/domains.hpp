#pragma once
// Domain provisioning: system user, directory tree, PHP-FPM pool and nginx virtual host.
//
// Lock order: one lock per domain name, held over applyDomain, "domain.delete" and a certificate
// job's certbot run and apply, and over each changing SFTP action (withDomainLock); nothing else
// is taken while holding it but, in "domain.delete", the database locks of agent/databases.hpp
// and, in "sftp.set", the drop-in's lock of agent/ssh_access.hpp.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/runner.hpp"
#include "core/error.hpp"
#include "proto/domain.hpp"

namespace zorna::agent {

// Trims and lower-cases spec.domain in place, then checks it and the PHP version:
// "ungültiger Domainname", "PHP-Version <php> ist nicht installiert".
Result<> validateDomainSpec(proto::DomainSpec& spec);

inline constexpr std::string_view errCertificateJobRunning =
    "Für diese Domain läuft ein Zertifikatsauftrag – bitte danach erneut versuchen";

// Writes, tests and activates pool, vhost and log rotation; restores the previous files when a
// test or a reload fails, and removes a user and tree that this call created.
// The site's PHP values are those the agent keeps for it (agent/site_state.hpp); `phpSettings`,
// already checked, replaces them (empty: none), and a failure puts the kept ones back.
// Holds the domain's lock; fails with errCertificateJobRunning while a certificate job holds it.
// `domain` must already be validated.
Result<> applyDomain(ProgressWriter* progress, const std::string& domain, const std::string& php,
                     bool www, bool ssl,
                     const std::optional<proto::PhpSettings>& phpSettings = std::nullopt);

// The domain's lock as a certificate job holds it, from before certbot until its apply is done.
// Waits for an apply or delete of the domain that is under way; while held, applyDomain,
// "domain.apply" and "domain.delete" of the domain fail at once.
class CertificateHold {
public:
    explicit CertificateHold(std::string domain);
    ~CertificateHold();
    CertificateHold(const CertificateHold&) = delete;
    CertificateHold& operator=(const CertificateHold&) = delete;

    // applyDomain with TLS, under this hold.
    Result<> applyWithTls(ProgressWriter* progress, const std::string& php, bool www);

private:
    std::string domain_;
};

// A domain counts as present while its vhost file exists.
bool domainExists(const std::string& domain);
// Every present domain, in name order.
std::vector<std::string> siteDomains();

// Runs `body` under the domain's lock as "domain.apply" takes it (errCertificateJobRunning while
// a certificate job holds it): the SFTP actions change a site's access only while no deletion
// of it runs, which would otherwise leave a key file for the next site of the same user.
Result<> withDomainLock(const std::string& domain, const std::function<Result<>()>& body);

// For every managed domain (one whose vhost file carries the managed note): gives nginx's log
// files of the domain their owner and mode, then, where the vhost or the pool differs from what
// applyDomain would write now, applies the domain again with the settings its vhost and pool hold
// and its kept PHP values (tested and reloaded as by applyDomain, the tree checked again). Run at
// agent start.
void bringSitesUpToDate();

// The actions "domain.apply" (validateDomainSpec normalises the domain record, hence the copy) and
// "domain.delete".
Result<proto::DomainApplied> domainApply(proto::DomainSpec spec);
Result<proto::DomainDeleted> domainDelete(const proto::DeleteParams& p);

} // namespace zorna::agent

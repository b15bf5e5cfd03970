/*
 * Turns a domain into its system user in narrowing steps (name syntax, the site's existence, then
 * the account and its home) and returns at the first that fails.
 */
#include "agent/site_check.hpp"

#include "agent/domains.hpp"
#include "agent/site_layout.hpp"
#include "agent/site_tree.hpp"
#include "core/file.hpp"
#include "paths/paths.hpp"

namespace zorna::agent {
namespace {

constexpr std::string_view errInvalidDomain = "ungültiger Domainname";
constexpr std::string_view errDomainNotFound = "Domain nicht gefunden";

} // namespace

Result<std::string> checkedSiteUser(const std::string& domain) {
    if (!proto::validDomain(domain))
        return fail(ErrorKind::refused, std::string(errInvalidDomain));
    std::string user = sysUserOf(domain);
    // Placed after the name check, so test mode still refuses an invalid domain.
    if (paths::dryRun())
        return user;
    if (!domainExists(domain))
        return fail(ErrorKind::notFound, std::string(errDomainNotFound));
    const std::optional<SiteAccount> account = TRY(accountLookup().user(user));
    if (!account)
        return failf("Systembenutzer {} nicht gefunden", user);
    const std::string root = siteLayout(domain).root;
    // Both go through cleanPath, so the account's home need not be spelled exactly like Root.
    if (cleanPath(account->home) != cleanPath(root))
        return failf("Systembenutzer {} gehört bereits zu {}", user, account->home);
    return user;
}

} // namespace zorna::agent

#pragma once
// The agent's own state of each site, for what the site's generated files cannot say themselves:
// its PHP values and its scheduled tasks. One file a site, <dir>/sites/<domain>.json, root's
// (0600 in 0700 directories), replaced whole; a site with nothing to keep has none.
//
// Read, change and write it under the domain's lock (withDomainLock in agent/domains.hpp), which
// applyDomain and "domain.delete" hold too; nothing here locks.
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "proto/site.hpp"

namespace zorna::agent {

struct SiteState {
    proto::PhpSettings phpSettings{};     // "php_settings", left out while none is set
    std::vector<proto::TaskSpec> tasks{}; // "tasks", left out while there are none

    bool empty() const { return phpSettings.empty() && tasks.empty(); }
    bool operator==(const SiteState&) const = default;
};

constexpr auto jsonFields(const SiteState&) {
    return std::tuple{field("php_settings", &SiteState::phpSettings).omitWhenEmpty(),
                      field("tasks", &SiteState::tasks).omitWhenEmpty()};
}

// PANEL_AGENT_STATE, "/var/lib/<slug>-agent". In test mode only a directory given this way is
// used: without it nothing is read or written there (each write is a "[test] …" line).
std::string siteStateDir();
std::string siteStatePath(const std::string& domain); // <siteStateDir>/sites/<domain>.json

// The site's state; an empty one when it has no file. A file that is no such record (another
// member, a wrong type, a PHP value the agent does not know) is an error, never taken as empty.
Result<SiteState> readSiteState(const std::string& domain);
// Replaces the file in one step, or removes it when the state is empty.
Result<> writeSiteState(const std::string& domain, const SiteState& state);
// Reads, lets `change` alter the state, and writes it back when `change` succeeded.
Result<> updateSiteState(const std::string& domain,
                         const std::function<Result<>(SiteState&)>& change);
// With the domain: its file goes (a missing one is no error).
Result<> removeSiteState(const std::string& domain);

} // namespace zorna::agent

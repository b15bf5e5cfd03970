#pragma once
// The check every action on one site makes before it touches the site for the panel.
#include <string>

#include "core/error.hpp"

namespace zorna::agent {

// The site's user once `domain` (already trimmed and lower-cased) is a valid name
// ("ungültiger Domainname", refused), the site exists ("Domain nicht gefunden", notFound) and
// the account database has its user with the site's Root as its home: sysUserOf is not
// one-to-one, and another site's user must not be handed this one. Test mode asks nothing of the
// system.
Result<std::string> checkedSiteUser(const std::string& domain);

} // namespace zorna::agent

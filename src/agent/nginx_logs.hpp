#pragma once
// nginx's own log files of a domain, <domain>.access.log and <domain>.error.log in
// systemPaths().nginxLog, a directory of root's. nginx's master would create them root:root 0644,
// readable by every site's user; they belong to www-data:adm 0640, as Debian's nginx keeps its
// own logs and its log rotation creates them.
#include <string>

#include "agent/site_layout.hpp"
#include "core/error.hpp"

namespace zorna::agent {

// Creates both files where missing (O_CREAT|O_EXCL|O_NOFOLLOW) and gives existing ones that
// owner and mode through a descriptor opened without following a link; an entry that is no
// regular file is left alone and logged. Test mode logs one line and changes nothing.
Result<> ensureNginxLogs(const SiteLayout& site);

// Moves both files and their rotated copies (<name>.<number>, optionally compressed) into
// <archive>/nginx, made 0700 where missing along with the archive itself, and gives them to root
// like the rest of the archive; nothing to move makes nothing. Test mode logs one line.
Result<> archiveNginxLogs(const std::string& domain, const std::string& archive);

} // namespace zorna::agent

#pragma once
// The generated files of a domain: the PHP-FPM pool, the nginx virtual host, the log rotation
// and the default start page. Pure text from the site's layout; writing them is domains' job.
#include <string>
#include <string_view>

#include "agent/site_layout.hpp"
#include "proto/site.hpp"

namespace zorna::agent {

struct VhostSettings {
    bool www = false; // also answer for www.<domain>
    bool ssl = false; // port 443 with the certificate in certDir; port 80 redirects
    // The site's PHP values: post_max_size raises the body limit above 64 MiB, and a
    // max_execution_time beyond nginx's 60 s wait for PHP lengthens that wait.
    proto::PhpSettings php{};
};

// The site's PHP values follow the fixed lines as php_value and php_flag, which the site's own
// code may still change with ini_set.
std::string renderPool(const SiteLayout& site, const proto::PhpSettings& php = {});
// The pool's open_basedir and disable_functions, which the site's scheduled PHP scripts get too.
std::string poolOpenBasedir(const SiteLayout& site);
std::string_view poolDisabledFunctions();
std::string renderVhost(const SiteLayout& site, VhostSettings settings);
// Rotates the PHP logs in logs/ as the site's user, which owns that directory.
std::string renderLogrotate(const SiteLayout& site);
std::string defaultStartPage(const std::string& domain);

} // namespace zorna::agent

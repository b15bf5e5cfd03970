#pragma once
// certbot's renewal file of one certificate, <letsencrypt>/renewal/<name>.conf: the settings each
// renewal repeats, among them the directory every name's challenge is written to. Certificates
// issued while challenges went to a site's public/ still name that directory: their renewal
// fails (the vhost serves challenges from acmeWebroot() only) and makes root follow whatever
// links the site's user put there.
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace zorna::agent {

// `conf` with `webroot` as the webroot of every name: the value of webroot_path in
// [renewalparams] and of each entry of its [[webroot_map]]. Every other byte stays, and a text
// that names nothing but `webroot` already comes back unchanged. Fails with the reason on a text
// in a form certbot does not write (no [renewalparams], a line that is neither section, key nor
// comment, a duplicate key or section, a quoted, commented or multi-line webroot) and on a
// certificate not issued through webroot.
Result<std::string> withWebroot(std::string_view conf, std::string_view webroot);

enum class RenewalRewrite { missing, unchanged, rewritten };

// withWebroot on the file at `path`, replaced atomically with its mode when the text changes.
// The file is opened without following a link; a link, anything but a regular file, or a file
// not owned by root fails and stays as it is.
Result<RenewalRewrite> pointRenewalAt(const std::string& path, std::string_view webroot);

// <letsencrypt>/renewal/<domain>.conf: certificates are issued with the domain as their name.
std::string renewalPath(const std::string& domain);

} // namespace zorna::agent

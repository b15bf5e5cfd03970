#pragma once
// The OpenSSH drop-in that keeps the sites' users out: a site's PHP can write Root/.ssh, and its
// nologin shell does not stop `ssh -N -L`, so without it every site could tunnel into the
// server's loopback services. Users named like sysUserOf's names may log in only as members of
// the SFTP group (agent/sftp.hpp), with keys from a root-owned directory instead of their home,
// get only internal-sftp chrooted to their home (the site's Root), and neither forwarding nor a
// terminal.
//
// Lock order: one lock of its own around writing the drop-in; it is taken inside a domain's
// lock, never the other way round.
#include <string>

#include "core/error.hpp"

namespace zorna::agent {

// PANEL_SSHD_DIR, "/etc/ssh/sshd_config.d". Debian's sshd_config includes it at its top; where
// the directory is missing there is no OpenSSH server to protect.
std::string sshdDropInDir();
// sshdDropInDir()/<slug>.conf
std::string sshAccessPath();
// "<slug>-sftp": the only users of the sites who may log in.
std::string sftpGroup();
// PANEL_SSH_KEYS_DIR, "/etc/ssh/<slug>-keys": the sites' authorised keys, one root-owned file
// per user named like the user.
std::string sftpKeysDir();
// The drop-in's text. Its Match block ends with the file: Include reads it at the top of
// sshd_config, and the main file's settings after it still apply to everyone.
std::string renderSshAccess();

// "sshd -t" and "sshd -T" refuse to run while sshd's privilege separation directory /run/sshd is
// missing, which it is whenever the service is not running (the unit makes it as its runtime
// directory): made with "mkdir -p -m 0755".
Result<> ensurePrivsepDir();

// Where sshdDropInDir() exists: creates the SFTP group where missing, and writes the drop-in
// where it differs, then "sshd -t" and, only when that passes, "systemctl try-reload-or-restart
// ssh". A drop-in refused by sshd is taken back (the previous file restored, or removed when
// there was none) and reported.
Result<> writeSshAccess();
// writeSshAccess with a failure logged: at the agent's start and after each domain change.
void syncSshAccess();

} // namespace zorna::agent

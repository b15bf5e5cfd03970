#pragma once
// A site's SFTP access through the system's OpenSSH server: the drop-in of agent/ssh_access
// lets a site's user in only as a member of sftpGroup(), chrooted to its home (the site's Root),
// with keys from sftpKeysDir()/<User> only. Membership is the one switch; keys and password
// stay while access is off.
//
// The OpenSSH server counts as installed while the drop-in directory (sshdDropInDir()) exists and
// "sshd" is found in PATH: Debian's openssh-server brings both, and a removed but not purged
// package leaves the directory without the program. Where either is missing every action but a
// domain's deletion answers proto::errSshdNotInstalled.
//
// The key parser is the agent's own: ssh-keygen takes options and several lines, and
// authorized_keys would honour both. A comment is printable ASCII only, so the key file and the
// card never carry control or direction characters.
//
// Lock order: the changing actions hold the domain's lock (agent/domains.hpp) and take nothing
// else but, on enabling, the drop-in's own lock; the domain's deletion removes access under the
// lock it already holds.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "proto/protocol.hpp"
#include "proto/sftp.hpp"

namespace zorna::agent {

// An OpenSSH public key as the agent accepts it.
struct PublicKey {
    std::string type;
    std::string blob; // the decoded key data
    std::string comment;
    proto::SftpKey info; // id, type, fingerprint and comment as the actions answer them
};

// One line of at most 16 KiB "<type> <base64> [comment]" without CR, LF or NUL (one final LF, or
// CR LF, and blanks around the line are dropped first); the type one of the allowed ones, the
// blob's own type the same, ssh-rsa of at least 3072 bits, the comment at most 100 printable
// ASCII characters; nothing before the type. Refusals are ErrorKind::refused with German texts.
Result<PublicKey> parsePublicKey(std::string_view text);
// "type base64 comment" (without the comment's blank when it is empty), as the key file holds it.
std::string keyLine(const PublicKey& key);

// What "sshd -T" reports that the card shows: its first port and whether it takes passwords.
struct SshdSettings {
    int64_t port = 22;
    bool passwordLogin = false;
};
SshdSettings parseSshdSettings(std::string_view sshdT);

// "password" of the state: a crypt hash is set (the shadow field begins with "$").
bool shadowHasPassword(std::string_view field);

// sftpKeysDir()/<user>.
std::string sftpKeyFile(const std::string& user);
// The keys of the file, in its order; a missing file holds none. Lines the parser refuses are
// left out (and logged): the next write drops them.
Result<std::vector<PublicKey>> readKeyFile(const std::string& user);

// The account database beyond agent/site_tree's lookups: a group's members (none where the
// group is missing) and a user's shadow password field (absent without an entry).
struct SftpAccounts {
    std::function<Result<std::vector<std::string>>(const std::string& group)> members;
    std::function<Result<std::optional<std::string>>(const std::string& user)> shadow;
};
// getgrnam_r and getspnam_r unless a test replaced them.
SftpAccounts sftpAccounts();
// An empty SftpAccounts restores the account database.
void setSftpAccountsForTest(SftpAccounts accounts);

// The actions "sftp.get", "sftp.set", "sftp.key.add", "sftp.key.delete", "sftp.password" and
// "sftp.password.delete". The domain is trimmed and lower-cased; an unknown one is
// "Domain nicht gefunden". The password is made from the system's random source, hashed with
// SHA-512 crypt and handed to "chpasswd -e" on its standard input only.
Result<proto::SftpState> sftpGet(const proto::SftpDomainParams& p);
Result<proto::SftpState> sftpSet(const proto::SftpSetParams& p);
Result<proto::SftpKey> sftpKeyAdd(const proto::SftpKeyAddParams& p);
Result<proto::SftpKey> sftpKeyDelete(const proto::SftpKeyDeleteParams& p);
Result<proto::SftpPassword> sftpPasswordSet(const proto::SftpDomainParams& p);
Result<proto::NoData> sftpPasswordDelete(const proto::SftpDomainParams& p);

// A step of a domain's deletion, under the domain's lock, before its user goes: the user leaves
// the SFTP group and its key file is removed, so a later site of the same user name inherits
// neither. Works also where the OpenSSH server is gone.
Result<> removeSiteSftp(const std::string& user);

} // namespace zorna::agent

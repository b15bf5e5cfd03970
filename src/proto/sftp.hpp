#pragma once
// A site's SFTP access as both sides of the agent socket see it: the records of the "sftp."
// actions and the refusal texts the panel passes on. The agent checks every parameter itself.
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"

namespace zorna::proto {

// The record hooks of core/json, also under this module's name: its own readJson/toJson
// overloads would otherwise hide them.
using zorna::readJson;
using zorna::toJson;

inline constexpr std::string_view errSshdNotInstalled = "OpenSSH-Server ist nicht installiert";
inline constexpr std::string_view errSftpKeyExists = "Schlüssel ist bereits eingetragen";
inline constexpr std::string_view errSftpKeyNotFound = "Schlüssel nicht gefunden";
inline constexpr std::string_view errSftpTooManyKeys = "höchstens 20 Schlüssel je Website";
inline constexpr size_t maxSftpKeys = 20;

// Parameters of "sftp.get", "sftp.password" and "sftp.password.delete".
struct SftpDomainParams {
    std::string domain;
};

constexpr auto jsonFields(const SftpDomainParams&) {
    return std::tuple{field("domain", &SftpDomainParams::domain)};
}

// Parameters of "sftp.set".
struct SftpSetParams {
    std::string domain;
    bool enabled = false;
};

constexpr auto jsonFields(const SftpSetParams&) {
    return std::tuple{field("domain", &SftpSetParams::domain),
                      field("enabled", &SftpSetParams::enabled)};
}

// Parameters of "sftp.key.add": one OpenSSH public key line as the administrator pasted it.
struct SftpKeyAddParams {
    std::string domain;
    std::string key;
};

constexpr auto jsonFields(const SftpKeyAddParams&) {
    return std::tuple{field("domain", &SftpKeyAddParams::domain),
                      field("key", &SftpKeyAddParams::key)};
}

// Parameters of "sftp.key.delete".
struct SftpKeyDeleteParams {
    std::string domain;
    std::string id;
};

constexpr auto jsonFields(const SftpKeyDeleteParams&) {
    return std::tuple{field("domain", &SftpKeyDeleteParams::domain),
                      field("id", &SftpKeyDeleteParams::id)};
}

// One authorised key; the answer of "sftp.key.add" and "sftp.key.delete".
struct SftpKey {
    std::string id;          // the first 16 hex digits of the SHA-256 of the key's blob
    std::string type;        // "ssh-ed25519"
    std::string fingerprint; // "SHA256:" and the unpadded base64 of that hash, as ssh-keygen -l
    std::string comment;     // may be empty
};

constexpr auto jsonFields(const SftpKey&) {
    return std::tuple{field("id", &SftpKey::id), field("type", &SftpKey::type),
                      field("fingerprint", &SftpKey::fingerprint),
                      field("comment", &SftpKey::comment)};
}

// The answer of "sftp.get" and "sftp.set".
struct SftpState {
    bool enabled = false; // the site's user is in the SFTP group
    std::string user;     // the login: the site's system user
    int64_t port = 22;    // sshd's first port
    std::vector<SftpKey> keys;
    bool password = false;      // a password hash is set
    bool passwordLogin = false; // sshd accepts passwords for this user
};

constexpr auto jsonFields(const SftpState&) {
    return std::tuple{field("enabled", &SftpState::enabled),
                      field("user", &SftpState::user),
                      field("port", &SftpState::port),
                      field("keys", &SftpState::keys),
                      field("password", &SftpState::password),
                      field("password_login", &SftpState::passwordLogin)};
}

// The answer of "sftp.password": the new password, shown once and stored nowhere.
struct SftpPassword {
    std::string password;
};

constexpr auto jsonFields(const SftpPassword&) {
    return std::tuple{field("password", &SftpPassword::password)};
}

} // namespace zorna::proto

#pragma once
// A hosted domain as both sides of the agent socket see it.
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "proto/site.hpp"

namespace zorna::proto {

// The record hooks of core/json, also under this module's name: its own readJson/toJson
// overloads would otherwise hide them.
using zorna::readJson;
using zorna::toJson;

// Parameters of "domain.apply"; also the leading members of "ssl.issue".
struct DomainSpec {
    std::string domain;
    std::string php; // "8.2"
    bool www = false;
    bool ssl = false;
    // The site's PHP values: absent keeps those the agent has, {} clears them. Left out of the
    // line while absent, so that an apply without them is what it always was.
    std::optional<PhpSettings> phpSettings{};
};

constexpr auto jsonFields(const DomainSpec&) {
    return std::tuple{field("domain", &DomainSpec::domain), field("php", &DomainSpec::php),
                      field("www", &DomainSpec::www), field("ssl", &DomainSpec::ssl),
                      field("php_settings", &DomainSpec::phpSettings).omitWhenEmpty()};
}

// Parameters of "ssl.issue": the domain as stored and the account address for Let's Encrypt.
// Sent without "ssl": the job itself turns TLS on.
struct SslIssueParams {
    DomainSpec spec;
    std::string email;
};

// Parameters of "domain.delete".
struct DeleteParams {
    std::string domain;
    std::string php; // accepted, not used: every version's pool goes
};

constexpr auto jsonFields(const DeleteParams&) {
    return std::tuple{field("domain", &DeleteParams::domain), field("php", &DeleteParams::php)};
}

// The answer of "domain.apply": the domain's system user.
struct DomainApplied {
    std::string user;
};

constexpr auto jsonFields(const DomainApplied&) {
    return std::tuple{field("user", &DomainApplied::user)};
}

// The answer of "domain.delete": where the site's files were moved, and the dumps of the
// databases it had. "databases" is written only when there were any.
struct DomainDeleted {
    std::string archive;
    std::vector<std::string> databases;
};

constexpr auto jsonFields(const DomainDeleted&) {
    return std::tuple{field("archive", &DomainDeleted::archive),
                      field("databases", &DomainDeleted::databases).omitWhenEmpty()};
}

Result<> readJson(const json& object, SslIssueParams& out);
ojson toJson(const SslIssueParams& params);

// The domain-name rule: 4 to 253 bytes, at least two labels of lower-case letters, digits and
// inner hyphens, the last one alphabetic or an "xn--" label. Callers lower-case first.
bool validDomain(std::string_view name);

// The domain's system user: "w_" + the domain with "." and "-" as "_"; longer than 32 bytes: 25
// bytes of that, "_" and six hex digits of the domain's SHA-1. Names that differ only in "."
// against "-" get the same user, so the panel refuses the second of them.
std::string sysUserOf(std::string_view domain);

} // namespace zorna::proto

#pragma once
// A hosted domain as both sides of the agent socket see it.
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/json.hpp"

namespace zorna::proto {

// Parameters of "domain.apply"; also the leading members of "ssl.issue".
struct DomainSpec {
    std::string domain;
    std::string php; // "8.2"
    bool www = false;
    bool ssl = false;
};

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

// The answer of "domain.apply": the domain's system user.
struct DomainApplied {
    std::string user;
};

// The answer of "domain.delete": where the site's files were moved.
struct DomainDeleted {
    std::string archive;
};

Result<> readJson(const json& object, DomainSpec& out);
Result<> readJson(const json& object, SslIssueParams& out);
Result<> readJson(const json& object, DeleteParams& out);
Result<> readJson(const json& object, DomainApplied& out);
Result<> readJson(const json& object, DomainDeleted& out);
ojson toJson(const DomainSpec& spec);
ojson toJson(const SslIssueParams& params);
ojson toJson(const DeleteParams& params);
ojson toJson(const DomainApplied& applied);
ojson toJson(const DomainDeleted& deleted);

// The domain-name rule: 4 to 253 bytes, at least two labels of lower-case letters, digits and
// inner hyphens, the last one alphabetic or an "xn--" label. Callers lower-case first.
bool validDomain(std::string_view name);

// The domain's system user: "w_" + the domain with "." and "-" as "_"; longer than 32 bytes: 25
// bytes of that, "_" and six hex digits of the domain's SHA-1. Names that differ only in "."
// against "-" get the same user, so the panel refuses the second of them.
std::string sysUserOf(std::string_view domain);

} // namespace zorna::proto

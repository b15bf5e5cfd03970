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

Result<> readJson(const json& object, DomainSpec& out);
ojson toJson(const DomainSpec& spec);

// The domain-name rule: 4 to 253 bytes, at least two labels of lower-case letters, digits and
// inner hyphens, the last one alphabetic or an "xn--" label. Callers lower-case first.
bool validDomain(std::string_view name);

// The domain's system user: "w_" + the domain with "." and "-" as "_"; longer than 32 bytes: 25
// bytes of that, "_" and six hex digits of the domain's SHA-1. Names that differ only in "."
// against "-" get the same user, so the panel refuses the second of them.
std::string sysUserOf(std::string_view domain);

} // namespace zorna::proto

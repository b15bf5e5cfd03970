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
bool ValidDomain(std::string_view name);

} // namespace zorna::proto

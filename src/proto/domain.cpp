/*
 * Checks domain names with hand-written label rules, derives a system user name from a domain, and
 * gives SslIssueParams its own JSON reader and writer. validDomain splits at the last dot, passes
 * the labels before it to validInnerLabel and the rest to validLastLabel. Nothing here changes
 * case, so an upper-case letter fails the check.
 */
#include "proto/domain.hpp"

#include "core/crypto.hpp"

namespace zorna::proto {
namespace {

bool lowerAlnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// "^[a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?$"
bool validInnerLabel(std::string_view label) {
    if (label.empty() || label.size() > 63)
        return false;
    if (!lowerAlnum(label.front()) || !lowerAlnum(label.back()))
        return false;
    for (char c : label)
        if (!lowerAlnum(c) && c != '-')
            return false;
    return true;
}

// "^[a-z]{2,63}$|^xn--[a-z0-9-]{1,59}$"
bool validLastLabel(std::string_view label) {
    // The prefix's 4 bytes plus at most 59 more keep the 63-byte label limit.
    if (label.starts_with("xn--")) {
        std::string_view rest = label.substr(4);
        if (rest.empty() || rest.size() > 59)
            return false;
        for (char c : rest)
            if (!lowerAlnum(c) && c != '-')
                return false;
        return true;
    }
    if (label.size() < 2 || label.size() > 63)
        return false;
    for (char c : label)
        if (c < 'a' || c > 'z')
            return false;
    return true;
}

} // namespace

bool validDomain(std::string_view name) {
    if (name.size() < 4 || name.size() > 253)
        return false;
    size_t lastDot = name.rfind('.');
    if (lastDot == std::string_view::npos)
        return false;
    std::string_view inner = name.substr(0, lastDot);
    // For "a.b.de" inner is "a.b": "a" is checked and cut off, then "b", where find gives npos and
    // substr takes all that is left. "a..de" leaves an empty second label, which is refused.
    for (;;) {
        size_t dot = inner.find('.');
        if (!validInnerLabel(inner.substr(0, dot)))
            return false;
        if (dot == std::string_view::npos)
            break;
        inner.remove_prefix(dot + 1);
    }
    return validLastLabel(name.substr(lastDot + 1));
}

Result<> readJson(const json& object, SslIssueParams& out) {
    // Both reads use the same object: "email" sits beside the domain's keys, not around them.
    TRY(readJson(object, out.spec));
    return readField(object, "email", out.email);
}

ojson toJson(const SslIssueParams& params) {
    ojson out = toJson(params.spec);
    out.erase("ssl"); // the job itself turns TLS on
    out["email"] = params.email;
    return out;
}

std::string sysUserOf(std::string_view domain) {
    std::string candidate = "w_";
    for (char c : domain)
        candidate += (c == '.' || c == '-') ? '_' : c;
    if (candidate.size() <= 32)
        return candidate;
    // 25 + 1 + 6 bytes make exactly 32. The hash covers the domain as given, so long names that
    // share their first 25 bytes still get different users unless the six digits collide.
    return candidate.substr(0, 25) + "_" + hexLower(sha1(domain)).substr(0, 6);
}

} // namespace zorna::proto

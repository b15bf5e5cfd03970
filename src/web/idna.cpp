#include "web/idna.hpp"

#include <algorithm>
#include <memory>

#include <idn2.h>

#include "core/text.hpp"

namespace zorna::web {
namespace {

constexpr std::string_view alabelPrefix = "xn--";

struct Idn2Free {
    void operator()(char* p) const { idn2_free(p); }
};

// The text libidn2 allocated for a conversion that answered `rc`, freed here.
std::optional<std::string> taken(int rc, char* raw) {
    const std::unique_ptr<char, Idn2Free> owned(raw);
    if (rc != IDN2_OK || !owned)
        return std::nullopt;
    return std::string(owned.get());
}

bool hasAlabel(std::string_view name) {
    for (size_t start = 0; start <= name.size();) {
        size_t dot = name.find('.', start);
        std::string_view label =
            name.substr(start, dot == std::string_view::npos ? dot : dot - start);
        if (equalsIgnoreCase(label.substr(0, alabelPrefix.size()), alabelPrefix))
            return true;
        if (dot == std::string_view::npos)
            break;
        start = dot + 1;
    }
    return false;
}

bool hasNonAscii(std::string_view name) {
    return std::any_of(name.begin(), name.end(),
                       [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

// libidn2 reads C strings: a NUL inside the name would cut it short unseen.
std::optional<std::string> toAscii(const std::string& name) {
    if (name.find('\0') != std::string::npos)
        return std::nullopt;
    char* out = nullptr;
    // No STD3 rules: they drop a blank or an underscore from the name instead of refusing it;
    // the domain-name rule refuses those afterwards.
    const int rc = idn2_to_ascii_8z(name.c_str(), &out, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
    return taken(rc, out);
}

} // namespace

std::optional<std::string> asciiDomain(std::string_view name) {
    if (!hasNonAscii(name) && !hasAlabel(name))
        return std::string(name);
    return toAscii(std::string(name));
}

std::optional<std::string> unicodeDomain(std::string_view name) {
    if (!hasAlabel(name) || hasNonAscii(name) || name.find('\0') != std::string_view::npos)
        return std::nullopt;
    const std::string ascii(name);
    char* out = nullptr;
    const int rc = idn2_to_unicode_8z8z(ascii.c_str(), &out, 0);
    auto unicode = taken(rc, out);
    // The decoder checks little: what it decoded has to encode back to the stored name.
    if (!unicode || toAscii(*unicode) != ascii)
        return std::nullopt;
    return unicode;
}

} // namespace zorna::web

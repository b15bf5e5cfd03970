/*
 * Trims and case-folds text byte by byte, independent of any locale. Both trims share one search
 * over a set of characters and return views into the caller's text, which has to outlive them.
 */
#include "core/text.hpp"

namespace zorna {
namespace {

std::string_view trimOf(std::string_view s, std::string_view set) {
    size_t begin = s.find_first_not_of(set);
    // Empty text, or text made up of the set alone, ends here; past this point a last character to
    // keep is sure to exist.
    if (begin == std::string_view::npos)
        return {};
    return s.substr(begin, s.find_last_not_of(set) - begin + 1);
}

} // namespace

std::string_view trimSpace(std::string_view s) {
    return trimOf(s, " \t\n\r\v\f");
}
std::string_view trimBlanks(std::string_view s) {
    return trimOf(s, " \t");
}

std::string asciiLower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
    // Byte by byte, ASCII only: strncasecmp would stop at a NUL inside the views.
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    // Equal sizes also keep b[i] in range below.
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i]))
            return false;
    return true;
}

} // namespace zorna

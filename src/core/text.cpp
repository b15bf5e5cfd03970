#include "core/text.hpp"

#include <strings.h>

namespace zorna {
namespace {

std::string_view trimOf(std::string_view s, std::string_view set) {
    size_t begin = s.find_first_not_of(set);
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
    return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

} // namespace zorna

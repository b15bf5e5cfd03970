#pragma once
// Small ASCII text helpers shared by the parsers of this program.
#include <string>
#include <string_view>

namespace zorna {

// Without ASCII white space (space, tab, CR, LF, VT, FF) at both ends.
std::string_view trimSpace(std::string_view s);
// Without spaces and tabs at both ends (the optional white space of HTTP headers).
std::string_view trimBlanks(std::string_view s);
// A-Z replaced by a-z; every other byte unchanged.
std::string asciiLower(std::string_view s);
// Equal when compared without regard to ASCII case.
bool equalsIgnoreCase(std::string_view a, std::string_view b);

} // namespace zorna

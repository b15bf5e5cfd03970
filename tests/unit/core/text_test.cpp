#include <gtest/gtest.h>

#include <string_view>

#include "core/text.hpp"

namespace zorna {
namespace {

using namespace std::string_view_literals;

// Header names and tokens compare without regard to ASCII case, every byte counted: a NUL inside
// a name does not end the comparison.
TEST(Text, EqualsIgnoreCase) {
    const struct {
        std::string_view a, b;
        bool equal;
    } cases[] = {
        {"Content-Length", "content-length", true},
        {"HOST", "host", true},
        {"", "", true},
        {"host", "hosts", false},
        {"a\0b"sv, "a\0c"sv, false},
        {"a\0B"sv, "A\0b"sv, true},
        {"\xc3\x84"sv, "\xc3\xa4"sv, false}, // ASCII only: "Ä" is not "ä"
        {"[", "{", false},                   // not folded like letters
    };
    for (const auto& c : cases) {
        EXPECT_EQ(equalsIgnoreCase(c.a, c.b), c.equal) << c.a << " / " << c.b;
        EXPECT_EQ(equalsIgnoreCase(c.b, c.a), c.equal) << c.b << " / " << c.a;
    }
}

} // namespace
} // namespace zorna

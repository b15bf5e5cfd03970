// The password hash the agent sends instead of the password: MariaDB's own PASSWORD() values.
#include "agent/databases.hpp"

#include <gtest/gtest.h>

namespace zorna::agent {
namespace {

TEST(DbPasswordHash, IsTheServersNativeHash) {
    struct Case {
        std::string_view password, hash;
    } cases[] = {
        {"mypass", "*6C8989366EAF75BB670AD8EA7A7FC1176A95CEF4"},
        {"password", "*2470C0C06DEE42FD1618BB99005ADCA2EC9D1E19"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(nativePasswordHash(c.password), c.hash) << c.password;
}

} // namespace
} // namespace zorna::agent

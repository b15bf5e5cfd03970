/*
 * Checks the rules for database names: which short names are allowed, how a system user and a
 * short name make the full name, and which full names are valid or belong to a given user. A full
 * name is the system user without its "w_", then an underscore, then the short name. Since a short
 * name holds no underscore, the last one in a full name marks the split, and the ownership test
 * depends on that.
 */
#include <gtest/gtest.h>

#include "proto/database.hpp"

namespace zorna::proto {
namespace {

// Valid is a lower-case ASCII letter followed by up to 15 more such letters or digits. Quotes,
// backticks, spaces and a trailing line feed are refused wherever they stand.
TEST(DbNames, ShortNameRule) {
    struct Case {
        std::string_view name;
        bool valid;
    };
    const Case cases[] = {
        {"a", true},
        {"shop", true},
        {"wp2", true},
        {"abcdefghijklmnop", true},   // 16
        {"abcdefghijklmnopq", false}, // 17
        {"", false},
        {"2shop", false},
        {"Shop", false},
        {"my_shop", false},
        {"my-shop", false},
        {"shop'", false},
        {"shop`", false},
        {"sh\"op", false},
        {"shop ", false},
        {"shöp", false},
        {"shop\n", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(validDbShortName(c.name), c.valid) << c.name;
}

TEST(DbNames, NameFromSystemUserAndShortName) {
    struct Case {
        std::string_view sysUser;
        std::string_view shortName;
        std::string_view want; // empty: refused
    };
    // With "w_" this is 32 characters, the longest user accepted; the next one has 33 and is
    // refused.
    const std::string longUser = "w_" + std::string(30, 'a');
    const std::string tooLongUser = "w_" + std::string(31, 'a');
    const std::string longName = std::string(30, 'a') + "_abcdefghijklmnop";
    const Case cases[] = {
        {"w_example_com", "shop", "example_com_shop"},
        {"w_1und1_de", "wp", "1und1_de_wp"},
        {"w_aaaaaaaaaaaaaaaaaaaaaaa_0f12ab", "x",
         "aaaaaaaaaaaaaaaaaaaaaaa_0f12ab_x"}, // sysUserOf of a long domain
        {longUser, "abcdefghijklmnop", longName},
        {tooLongUser, "shop", ""},
        {"example_com", "shop", ""},
        {"w_", "shop", ""},
        {"w_exa'mple", "shop", ""},
        {"w_exa`mple", "shop", ""},
        {"w_Example", "shop", ""},
        {"w_example_com", "Shop", ""},
        {"w_example_com", "", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(dbName(c.sysUser, c.shortName), c.want) << c.sysUser << " " << c.shortName;
        // Ties the two rules together: a name that dbName builds must also pass validDbName.
        if (!c.want.empty()) {
            EXPECT_TRUE(validDbName(c.want)) << c.want;
        }
    }
    // The longest user and short name together give 30 + 1 + 16 = 47 characters.
    EXPECT_EQ(dbName(longUser, "abcdefghijklmnop").size(), 47u);
}

TEST(DbNames, FullNameRule) {
    struct Case {
        std::string_view name;
        bool valid;
    };
    // information_schema and performance_schema have the shape of a valid name, with "schema" as
    // the short name, so the shape alone would let them pass. mysql, sys and shop have no
    // underscore and so no prefix.
    const Case cases[] = {
        {"example_com_shop", true},
        {"a_b", true},
        {"mysql", false},
        {"information_schema", false},
        {"performance_schema", false},
        {"sys", false},
        {"shop", false},
        {"_shop", false},
        {"example_com_", false},
        {"example_com_my_shop", true}, // prefix example_com_my, short name shop
        {"example_com_2shop", false},
        {"example.com_shop", false},
        {"example_com_sh'op", false},
        {"example`_shop", false},
        {"x'; DROP DATABASE mysql; --_a", false},
        {"Example_com_shop", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(validDbName(c.name), c.valid) << c.name;
}

// Deleting a domain removes exactly these: a longer domain that starts like it keeps its own.
TEST(DbNames, DatabasesOfASystemUser) {
    struct Case {
        std::string_view name, sysUser;
        bool belongs;
    };
    // What follows the user's prefix and underscore must be one whole short name. For
    // w_example_com, example_com_my_shop leaves "my_shop", which is none; for w_example_com_my it
    // leaves "shop".
    const Case cases[] = {
        {"example_com_shop", "w_example_com", true},
        {"example_com_my_shop", "w_example_com_my", true},
        {"example_com_my_shop", "w_example_com", false},
        {"shop_example_com_wp", "w_example_com", false},
        {"example_com_shop", "w_example", false},
        {"example_comx_shop", "w_example_com", false},
        {"example_com_Shop", "w_example_com", false},
        {"example_com_shop", "example_com", false},
        {"example_com_shop", "w_", false},
        {"mysql", "w_mysql", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(dbOfSysUser(c.name, c.sysUser), c.belongs) << c.name << " " << c.sysUser;
}

} // namespace
} // namespace zorna::proto

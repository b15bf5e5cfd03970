#pragma once
// Shared pieces of the store tests: a scratch directory per test and file helpers.
#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "../temp_dir.hpp"
#include "core/file.hpp"
#include "core/time.hpp"

namespace zorna::store::test {

// Times in the fixtures are written with "Z": the tests run with UTC as local time.
inline const bool utcLocalTime = [] {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    return true;
}();

inline std::string fixture(const std::string& name) {
    auto text = readFile(std::string(ZORNA_TEST_DATA) + "/store/" + name);
    EXPECT_TRUE(text) << name;
    return text ? *text : std::string();
}

inline Time at(const char* rfc3339) {
    return *parseRFC3339(rfc3339);
}

class ScratchDir : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string(info->test_suite_name()) + "-" + info->name();
        std::ranges::replace(name, '/', '_'); // parameterised tests carry slashes
        // A parent of its own, so that `dir` itself does not exist yet.
        parent = scratch.emplace("zorna-store-" + name).path;
        dir = parent + "/store";
    }
    void TearDown() override { scratch.reset(); }

    std::string file() const { return dir + "/store.json"; }
    std::string contents() const {
        auto text = readFile(file());
        return text ? *text : "<unreadable>";
    }
    void put(const std::string& text) const {
        ASSERT_TRUE(makeDirs(dir, 0700));
        ASSERT_TRUE(writeFileAtomic(file(), text));
    }

    std::optional<test_support::TempDir> scratch;
    std::string parent;
    std::string dir;
};

} // namespace zorna::store::test

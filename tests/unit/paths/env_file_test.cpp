#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "paths/paths.hpp"

namespace zorna::paths {
namespace {

class EnvFile : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* name :
             {"ZT_A", "ZT_B", "ZT_C", "ZT_D", "ZT_E", "ZT_F", "ZT_G", "ZT_LONG", "ZT_AFTER"})
            unsetenv(name);
    }
    std::string write(const std::string& content) {
        auto path = std::filesystem::temp_directory_path() / "zorna-env-test.env";
        std::ofstream(path, std::ios::binary) << content;
        return path.string();
    }
    static std::string get(const char* name) {
        const char* v = std::getenv(name);
        return v ? v : "<unset>";
    }
};

TEST_F(EnvFile, AppliesTheLineRules) {
    setenv("ZT_B", "from-env", 1);
    setenv("ZT_C", "", 1);
    loadEnvFile(write("  ZT_A = plain value  \n"
                      "ZT_B=from-file\n"
                      "ZT_C=\"\":9443\"\"\n"
                      "   # ZT_D=comment\n"
                      "no equals sign\n"
                      "ZT_E='single' # kept\n"
                      "ZT_F=a=b\r\n"
                      "ZT_G=\"x\"y\"\n"));
    EXPECT_EQ(get("ZT_A"), "plain value");
    EXPECT_EQ(get("ZT_B"), "from-env");
    EXPECT_EQ(get("ZT_C"), ":9443");
    EXPECT_EQ(get("ZT_D"), "<unset>");
    EXPECT_EQ(get("ZT_E"), "'single' # kept");
    EXPECT_EQ(get("ZT_F"), "a=b");
    EXPECT_EQ(get("ZT_G"), "x\"y");
}

TEST_F(EnvFile, LineOverLimitEndsReadingAndKeepsEarlierLines) {
    loadEnvFile(write("ZT_A=1\nZT_LONG=" + std::string(70000, 'x') + "\nZT_AFTER=2\n"));
    EXPECT_EQ(get("ZT_A"), "1");
    EXPECT_EQ(get("ZT_LONG"), "<unset>");
    EXPECT_EQ(get("ZT_AFTER"), "<unset>");
}

TEST_F(EnvFile, MissingFileIsIgnored) {
    loadEnvFile("/nonexistent/panel.env");
    SUCCEED();
}

TEST(PathFunctions, DefaultsEmptyValuesAndDryRun) {
    setenv("PANEL_DATA", "", 1);
    EXPECT_EQ(Data(), "/var/lib/zorna");
    setenv("PANEL_RUN", "/tmp/r/", 1);
    EXPECT_EQ(Socket(), "/tmp/r/agent.sock");
    unsetenv("PANEL_RUN");
    EXPECT_EQ(Socket(), "/run/zorna/agent.sock");
    for (auto [value, on] : {std::pair{"1", true}, {"true", false}, {"01", false}, {"", false}}) {
        setenv("PANEL_DRYRUN", value, 1);
        EXPECT_EQ(DryRun(), on) << value;
    }
    unsetenv("PANEL_DRYRUN");
    EXPECT_FALSE(DryRun());
    EXPECT_EQ(Listen(), ":8443");
}

} // namespace
} // namespace zorna::paths

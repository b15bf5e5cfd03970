#include <algorithm>
#include <fcntl.h>
#include <filesystem>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "../temp_dir.hpp"
#include "core/crypto.hpp"
#include "core/file.hpp"

namespace zorna {
namespace {

TEST(Paths, CleanAndJoinLikeFilePaths) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"", "."},        {"/", "/"},
        {"a//b/", "a/b"}, {"/a/./b/../c", "/a/c"},
        {"/../x", "/x"},  {"../../x", "../../x"},
        {"a/..", "."},
    };
    for (const Case& c : cases)
        EXPECT_EQ(cleanPath(c.in), c.out) << c.in;
    EXPECT_EQ(joinPath("/run/zorna/", "agent.sock"), "/run/zorna/agent.sock");
    EXPECT_EQ(dirName("/a/b/c"), "/a/b");
    EXPECT_EQ(baseName("/a/b/c.zip"), "c.zip");
    EXPECT_EQ(baseName("a/c.zip/"), "c.zip");
    EXPECT_EQ(baseName(""), ".");
}

TEST(AtomicWrite, RefusesATemporaryFileThatIsASymbolicLink) {
    const test_support::TempDir dir("zorna-file-link-test");
    const std::string victim = dir.file("victim");
    ASSERT_TRUE(writeFileAtomic(victim, "precious", {.sync = false}));
    const std::string path = dir.file("store.json");
    // The writer's temporary name is the target plus .tmp, so this link leads it to victim. A
    // write that followed the link would replace "precious" with "new".
    std::filesystem::create_symlink(victim, path + ".tmp");

    EXPECT_FALSE(writeFileAtomic(path, "new", {.sync = false}));
    EXPECT_EQ(*readFile(victim), "precious");
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(AtomicWrite, ReplacesWholeFileWithModeAndLeavesNoTemporary) {
    const test_support::TempDir dir("zorna-file-test");
    ASSERT_TRUE(makeDirs(dir.file("x/y"), 0750));
    std::string path = dir.file("x/y/state.json");
    ASSERT_TRUE(writeFileAtomic(path, "first", {.mode = 0600}));
    // This write meets an existing target, so replacement is covered as well as creation.
    ASSERT_TRUE(writeFileAtomic(path, "second", {.mode = 0600}));
    EXPECT_EQ(*readFile(path), "second");
    EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    bool missing = false;
    EXPECT_FALSE(readFile(dir.file("none"), &missing));
    EXPECT_TRUE(missing);
}

TEST(WriteAll, WritesEverythingOrNamesTheDescriptor) {
    const int fd = ::memfd_create("write-all", MFD_CLOEXEC);
    ASSERT_GE(fd, 0);
    // 3 MiB and 7 bytes make 3145735 bytes, and the different last byte makes a lost tail show up.
    std::string big(3 * 1024 * 1024 + 7, 'x');
    big.back() = 'y';
    ASSERT_TRUE(writeAll(fd, big, "memfd"));
    // Opening the descriptor through /proc starts at offset zero, while fd's own offset stands at
    // the end after the write.
    EXPECT_EQ(readFile("/proc/self/fd/" + std::to_string(fd)).value_or(""), big);
    ::close(fd);

    UniqueFd readOnly(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(readOnly);
    auto refused = writeAll(readOnly.get(), "x", "/dev/null");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "write /dev/null: Bad file descriptor");
    EXPECT_TRUE(writeAll(readOnly.get(), "", "/dev/null")); // nothing to write, nothing tried
}

TEST(PathExists, CountsLinksThemselves) {
    auto dir = std::filesystem::temp_directory_path() / "zorna-exists-test";
    // The directory name is fixed, so leftovers of an aborted run must go first: create_symlink
    // throws if the link already exists.
    std::filesystem::remove_all(dir);
    ASSERT_TRUE(makeDirs(dir.string(), 0700));
    std::filesystem::create_symlink(dir / "nowhere", dir / "dangling");
    ASSERT_TRUE(writeFileAtomic((dir / "file").string(), "x", {.sync = false}));
    EXPECT_TRUE(pathExists(dir.string()));
    EXPECT_TRUE(pathExists((dir / "file").string()));
    EXPECT_TRUE(pathExists((dir / "dangling").string()));
    EXPECT_FALSE(pathExists((dir / "nowhere").string()));
    std::filesystem::remove_all(dir);
}

TEST(Base64, RoundTripsWithAndWithoutPadding) {
    struct Case {
        std::string raw, padded, bare;
    } cases[] = {{"", "", ""}, {"f", "Zg==", "Zg"}, {"fo", "Zm8=", "Zm8"}, {"foo", "Zm9v", "Zm9v"}};
    // "f" is 01100110, which splits into 011001 (Z) and 10 filled up with zeros to 100000 (g),
    // hence "Zg" and two padding signs.
    for (const Case& c : cases) {
        EXPECT_EQ(base64Encode(c.raw), c.padded);
        EXPECT_EQ(base64Encode(c.raw, false), c.bare);
        EXPECT_EQ(*base64Decode(c.padded), c.raw);
        EXPECT_EQ(*base64Decode(c.bare, false), c.raw);
    }
    // Refused are padding that is too short, a single digit with only 6 bits, a trailing newline,
    // padding before a digit and a sign outside the alphabet.
    for (const char* bad : {"Zg=", "Z===", "Zm9v\n", "Zm=v", "Zm9*"})
        EXPECT_FALSE(base64Decode(bad)) << bad;
    EXPECT_FALSE(base64Decode("Zg==", false));
    EXPECT_EQ(hexLower(sha256("abc")),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(RandomPassword, LettersAndDigitsOfTheLengthAskedForAllOfThemDrawn) {
    for (size_t length : {0, 1, 24, 100})
        EXPECT_EQ(randomPassword(length).value_or("?").size(), length);
    // 4000 draws miss one of the 62 characters with a chance below 1e-26.
    const std::string many = randomPassword(4000).value_or("");
    std::string seen;
    for (char c : many)
        if (seen.find(c) == std::string::npos)
            seen += c;
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
}

} // namespace
} // namespace zorna

#pragma once
// A fresh directory for one test, by default under the system's temporary folder,, removed with everything
// in it at the end. Its name is unique, so that runs of the same test from other builds at the
// same time never share it.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace zorna::test_support {

class TempDir {
public:
    explicit TempDir(std::string_view prefix = "zorna-test",
                     const std::filesystem::path& under = std::filesystem::temp_directory_path())
        : path(make(prefix, under)) {}
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    std::string file(std::string_view name) const { return path + "/" + std::string(name); }

    const std::string path;

private:
    // Throws rather than hand out an empty path, under which a test would write to "/".
    static std::string make(std::string_view prefix, const std::filesystem::path& under) {
        std::string pattern = (under / (std::string(prefix) + "-XXXXXX")).string();
        if (::mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("mkdtemp " + pattern + ": " + std::strerror(errno));
        return pattern;
    }
};

} // namespace zorna::test_support

#pragma once
// Environment variables set (or, with nullptr, unset) for a test's scope; each gets back the
// value it had before, in reverse order of setting.
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zorna::test_support {

class ScopedEnv {
public:
    ScopedEnv() = default;
    ScopedEnv(const std::string& name, const char* value) { set(name, value); }
    ~ScopedEnv() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second)
                ::setenv(it->first.c_str(), it->second->c_str(), 1);
            else
                ::unsetenv(it->first.c_str());
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

    void set(const std::string& name, const char* value) {
        const char* old = ::getenv(name.c_str());
        saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        if (value)
            ::setenv(name.c_str(), value, 1);
        else
            ::unsetenv(name.c_str());
    }
    void set(const std::string& name, const std::string& value) { set(name, value.c_str()); }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// PATH with `dir` in front of it, so that stand-in programs there win.
inline std::string pathWith(const std::string& dir) {
    const char* path = ::getenv("PATH");
    return dir + ":" + (path ? path : "/usr/bin:/bin");
}

} // namespace zorna::test_support

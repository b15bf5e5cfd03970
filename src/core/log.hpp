#pragma once
// The process-wide logger: standard error, "YYYY/MM/DD HH:MM:SS " in local time before each line.
#include <string_view>

#include <fmt/format.h>

namespace zorna {

// Writes one line (a line feed is added) in a single write; safe from any thread.
void logLine(std::string_view message);

template <class... Args> void logf(fmt::format_string<Args...> format, Args&&... args) {
    logLine(fmt::format(format, std::forward<Args>(args)...));
}

// Writes text to standard error unchanged, in one write (for lines that carry their own prefix).
void writeStderr(std::string_view text);

} // namespace zorna

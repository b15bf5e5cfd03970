#include "core/log.hpp"

#include <string>
#include <unistd.h>

#include "core/file.hpp"
#include "core/local_time.hpp"

namespace zorna {

void writeStderr(std::string_view text) {
    // One write per line keeps concurrent lines whole; a failed write has nowhere to be told.
    (void)writeAll(STDERR_FILENO, text, "stderr");
}

void logLine(std::string_view message) {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    (void)localtime_r(&now, &local);
    char stamp[32];
    size_t len = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
    std::string line;
    line.reserve(len + message.size() + 1);
    line.append(stamp, len).append(message).push_back('\n');
    writeStderr(line);
}

} // namespace zorna

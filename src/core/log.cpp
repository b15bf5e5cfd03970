#include "core/log.hpp"

#include <cerrno>
#include <ctime>
#include <string>
#include <unistd.h>

namespace zorna {

void writeStderr(std::string_view text) {
    // One write per line keeps concurrent lines whole; retry only what a signal interrupted.
    while (!text.empty()) {
        ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        text.remove_prefix(static_cast<size_t>(n));
    }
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

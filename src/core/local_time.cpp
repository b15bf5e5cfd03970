/*
 * Formats the current local time; a result that doesn't fit in 64 bytes gives an empty string.
 */
#include "core/local_time.hpp"

#include <ctime>

namespace zorna {

std::string formatLocalNow(const char* format) {
    const time_t now = ::time(nullptr);
    tm local{};
    (void)::localtime_r(&now, &local);
    char buf[64];
    const size_t n = std::strftime(buf, sizeof buf, format, &local);
    return std::string(buf, n);
}

} // namespace zorna

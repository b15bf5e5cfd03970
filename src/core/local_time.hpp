#pragma once
// The local wall-clock time as file names and log lines show it. Stored and sent instants are
// RFC 3339 (core/time).
#include <string>

namespace zorna {

// The current local time through strftime: "%Y%m%d-%H%M%S" gives "20261220-051803".
std::string formatLocalNow(const char* format);

} // namespace zorna

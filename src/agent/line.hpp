#pragma once
// The agent's framing of a request: internal to the server, declared here for the fuzz targets.
#include <chrono>
#include <string>

namespace zorna::agent::detail {

enum class LineStatus { ok, closed, tooLong };

// Reads from the socket `fd` up to the first line feed into `line` (without it); whatever
// follows the line feed is never looked at. A line longer than proto::maxLineBytes is tooLong.
LineStatus readLine(int fd, std::chrono::steady_clock::time_point deadline, std::string& line);

} // namespace zorna::agent::detail

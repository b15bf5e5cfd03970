#pragma once
// A site's logs as both sides of the agent socket see them: the records of "log.tail" and the
// bounds the panel checks before it asks. The agent checks every parameter itself.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/json.hpp"

namespace zorna::proto {

using zorna::readJson;
using zorna::toJson;

// "access" and "error" are nginx's logs of the site, "php" is PHP's logs/php-error.log.
inline constexpr std::string_view logNames[] = {"access", "error", "php"};
inline constexpr std::string_view errUnknownLog = "unbekanntes Protokoll";
inline constexpr std::string_view errLogLines = "Zeilenzahl: 1 bis 5000";
inline constexpr std::string_view errLogFile = "ungültige Dateikennung";
inline constexpr std::string_view errLogOffset = "ungültige Position";

inline constexpr int64_t minLogLines = 1;
inline constexpr int64_t maxLogLines = 5000;

inline bool validLogName(std::string_view name) {
    for (std::string_view n : logNames)
        if (n == name)
            return true;
    return false;
}

// Where an earlier answer ended: the file's identity and the byte just after its last line.
struct LogPosition {
    std::string file; // "<dev>:<inode>"; empty while the log did not exist
    int64_t offset = 0;
};

constexpr auto jsonFields(const LogPosition&) {
    return std::tuple{field("file", &LogPosition::file), field("offset", &LogPosition::offset)};
}

// Parameters of "log.tail": without `after` the last `lines` lines, with it what followed.
struct LogTailParams {
    std::string domain;
    std::string log;
    int64_t lines = 0;
    std::optional<LogPosition> after;
};

constexpr auto jsonFields(const LogTailParams&) {
    return std::tuple{field("domain", &LogTailParams::domain), field("log", &LogTailParams::log),
                      field("lines", &LogTailParams::lines),
                      field("after", &LogTailParams::after).omitWhenEmpty()};
}

// The answer of "log.tail". A log that does not exist yet answers no lines, file "" and 0.
struct LogTail {
    std::vector<std::string> lines; // oldest first, without their line feeds
    std::string file;               // "<dev>:<inode>" of the file read
    int64_t offset = 0;             // the byte just after the last line returned
    bool rotated = false;           // `after` named another file or lay beyond its end
};

constexpr auto jsonFields(const LogTail&) {
    return std::tuple{field("lines", &LogTail::lines), field("file", &LogTail::file),
                      field("offset", &LogTail::offset), field("rotated", &LogTail::rotated)};
}

} // namespace zorna::proto

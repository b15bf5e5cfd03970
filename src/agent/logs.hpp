#pragma once
// "log.tail": a site's logs for the panel's card. PHP's logs/php-error.log lies below Root, where
// the site's user can put a link to any file in its place, so it is read by a forked child that
// has dropped to that user (its uid, its own gid, no supplementary groups) before it opens
// anything; nginx's logs lie in root's directory and are read as root. Either way every name is
// opened with O_NOFOLLOW from its directory's descriptor, and only a regular file with one link
// is read: a hard link would hand over another file's content as well as a symbolic one.
//
// Test mode reads for real (it changes nothing): the site's files below paths::wwwDir(), nginx's
// below paths::logDir()/nginx, both as the agent's own user.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/process.hpp"
#include "proto/logs.hpp"

namespace zorna::agent {

inline constexpr size_t maxLogBytes = 1024 * 1024; // read in one answer
inline constexpr size_t maxLogLine = 16 * 1024;    // a longer line is cut there, with "…"

// One log file: a directory opened by its path, then `names` below it, the last one the file.
struct LogFile {
    std::string dir;
    std::vector<std::string> names;
    std::optional<RunAs> as; // none: the agent's own user
};

// What the reader found: the file's identity and size, and its bytes from `from` on.
struct LogBytes {
    bool missing = false; // a name on the way did not exist
    uint64_t dev = 0, ino = 0, size = 0;
    uint64_t from = 0;
    bool rotated = false;
    std::string bytes;
};

// Without `after` the last maxLogBytes of the file (and the byte before them, to tell whether
// they begin a line); with it maxLogBytes from after's offset, or from the start when the file is
// another one or shorter than the offset. Refusals (a link, no regular file, more than one link,
// no access for the user) have kind refused.
Result<LogBytes> readLogBytes(const LogFile& file, const std::optional<proto::LogPosition>& after);

// The answer from what was read: whole lines only, at most `lines` of them, the newest without
// `after`, the oldest after it.
proto::LogTail cutLogLines(const LogBytes& read, bool following, int64_t lines);

// "<dev>:<inode>" read back; nullopt for anything else.
struct FileIdentity {
    uint64_t dev = 0, ino = 0;
};
std::optional<FileIdentity> parseFileIdentity(std::string_view text);

// The action "log.tail".
Result<proto::LogTail> logTail(const proto::LogTailParams& p);

} // namespace zorna::agent

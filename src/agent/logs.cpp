/*
 * Answers a request for the end of a site's log, or for what was added since an earlier answer.
 * logTail checks the request, logFileOf turns the log's name into a directory, file names and an
 * account, readLogBytes has a forked child fetch the bytes, and cutLogLines makes lines of them
 * plus the position for the next request. The child gets a ReadPlan laid out before the fork and
 * answers through one output stream: a raw ReadHeader, then the file's bytes. The caller keeps the
 * state between requests, as file identity and offset; nothing is remembered here.
 */
#include "agent/logs.hpp"

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "agent/site_check.hpp"
#include "agent/site_layout.hpp"
#include "agent/site_tree.hpp"
#include "agent/system_paths.hpp"
#include "core/file.hpp"
#include "core/text.hpp"
#include "paths/paths.hpp"

namespace zorna::agent {
namespace {

constexpr std::string_view cutMark = "…";

// Passed to runForked as the limit on the child's run.
constexpr std::chrono::seconds readLimit{10};

// The reader's own refusals, beside the errno values of a failed open.
constexpr int notRegular = -1;
constexpr int moreLinks = -2;

// Everything the forked reader needs, laid out before the fork: the child allocates nothing.
struct ReadPlan {
    // dir and names borrow the strings of the LogFile given to readLogBytes, which must stay
    // unchanged until the child is done.
    const char* dir = nullptr;
    const char* names[4] = {};
    int count = 0;
    // True when the caller gave a position: the child then reads on from there instead of taking
    // the end of the file.
    bool following = false;
    uint64_t afterDev = 0, afterIno = 0, afterOffset = 0;
    bool afterKnown = false; // after's file was an identity, not ""
};

// The fixed-size record the reader writes before the file's bytes.
struct ReadHeader {
    int error = 0;    // 0, an errno value or one of the reader's own refusals
    int failedAt = 0; // -1: the directory, else the index into names
    uint64_t dev = 0, ino = 0, size = 0, from = 0;
    bool rotated = false;
};

// A write may take fewer bytes than asked or be interrupted by a signal, so this goes on until
// everything is out.
bool writeAll(int fd, const void* data, size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, p, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

int answerHeader(int out, const ReadHeader& h) {
    // Sent as raw memory: the forked child and the parent are the same program, so both see the
    // same layout and readLogBytes can copy it back with memcpy.
    return writeAll(out, &h, sizeof h) ? 0 : 1;
}

// Runs in the forked child: async-signal-safe calls only.
int readInChild(int out, const void* context) {
    const ReadPlan& plan = *static_cast<const ReadPlan*>(context);
    ReadHeader h;
    int fd = ::open(plan.dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        h.error = errno;
        h.failedAt = -1;
        return answerHeader(out, h);
    }
    // Opens name by name from the descriptor before it, because O_NOFOLLOW guards just the last
    // component of a path: opening logs/php-error.log in one go would follow a link at logs.
    for (int i = 0; i < plan.count; ++i) {
        const bool last = i == plan.count - 1;
        // O_NONBLOCK keeps the open of a FIFO without a writer from hanging; the file type can be
        // checked only after the open.
        const int flags = last ? O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC
                               : O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
        const int next = ::openat(fd, plan.names[i], flags);
        // Saved at once, since close may overwrite errno.
        const int openError = errno;
        ::close(fd);
        if (next < 0) {
            h.error = openError;
            h.failedAt = i;
            return answerHeader(out, h);
        }
        fd = next;
    }
    struct stat st {};
    // Checked on the open descriptor, so the result holds for the very file that is read, even if
    // its name is replaced meanwhile.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
        // st starts zeroed, so a mode of 0 means that fstat itself failed and errno has the cause.
        h.error = st.st_mode == 0 ? errno : !S_ISREG(st.st_mode) ? notRegular : moreLinks;
        h.failedAt = plan.count - 1;
        return answerHeader(out, h);
    }
    h.dev = st.st_dev;
    h.ino = st.st_ino;
    h.size = static_cast<uint64_t>(st.st_size);
    uint64_t length = 0;
    if (!plan.following) {
        // One byte more than the window tells whether the window begins a line.
        length = h.size < maxLogBytes + 1 ? h.size : maxLogBytes + 1;
        // For a file of maxLogBytes + 500 bytes, length is maxLogBytes + 1 and from is 499; a file
        // of up to maxLogBytes + 1 bytes is read whole from 0.
        h.from = h.size - length;
    } else {
        // An offset counts for one file, so another device or inode, an unknown identity or an
        // offset beyond the end starts over at 0. With offset 5000, a file cut to 1200 bytes is
        // read from 0, while one of exactly 5000 bytes gives no new bytes.
        h.rotated = !plan.afterKnown || plan.afterDev != h.dev || plan.afterIno != h.ino ||
                    plan.afterOffset > h.size;
        h.from = h.rotated ? 0 : plan.afterOffset;
        length = h.size - h.from < maxLogBytes ? h.size - h.from : maxLogBytes;
    }
    if (::lseek(fd, static_cast<off_t>(h.from), SEEK_SET) < 0)
        return 1;
    if (answerHeader(out, h) != 0)
        return 1;
    char buf[65536];
    while (length > 0) {
        const ssize_t n = readSome(fd, buf, length < sizeof buf ? length : sizeof buf);
        if (n <= 0)
            break; // the file shrank while read: what is there is the answer
        if (!writeAll(out, buf, static_cast<size_t>(n)))
            return 1;
        length -= static_cast<uint64_t>(n);
    }
    return 0;
}

// Turns the child's error code into a message, with the path rebuilt up to the name that failed:
// failedAt -1 gives the directory alone, 1 gives the directory plus logs/php-error.log for the PHP
// log.
Error readRefusal(const ReadHeader& h, const LogFile& file) {
    std::string path = file.dir;
    for (int i = 0; i <= h.failedAt && i < static_cast<int>(file.names.size()); ++i)
        path = joinPath(path, file.names[static_cast<size_t>(i)]);
    switch (h.error) {
    case ELOOP:
        return Error(fmt::format("{} ist ein symbolischer Link und wird nicht gelesen", path),
                     ErrorKind::refused);
    case ENOTDIR:
        return Error(fmt::format("{} ist kein Verzeichnis", path), ErrorKind::refused);
    case notRegular:
        return Error(fmt::format("{} ist keine reguläre Datei", path), ErrorKind::refused);
    case moreLinks:
        return Error(fmt::format("{} hat mehrere harte Links und wird nicht gelesen", path),
                     ErrorKind::refused);
    case EACCES:
    case EPERM:
        return Error(fmt::format("{}: kein Lesezugriff für den Benutzer der Website", path),
                     ErrorKind::refused);
    default:
        return errnoError(h.error, "open " + path);
    }
}

// A line as the answer carries it: cut at maxLogLine, not inside a UTF-8 sequence.
std::string shownLine(std::string_view line) {
    if (line.size() <= maxLogLine)
        return std::string(line);
    // line[cut] is the first byte left out. While it is a continuation byte, the cut moves back to
    // the start of that character: if a two-byte character fills bytes 16383 and 16384, the cut
    // goes from 16384 to 16383 and the character is dropped whole.
    size_t cut = maxLogLine;
    while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80)
        --cut;
    return std::string(line.substr(0, cut)) + std::string(cutMark);
}

std::string identityText(uint64_t dev, uint64_t ino) {
    return fmt::format("{}:{}", dev, ino);
}

std::string nginxLogDir() {
    return paths::dryRun() ? joinPath(paths::logDir(), "nginx") : systemPaths().nginxLog;
}

// log must have passed validLogName already, because whatever is neither "php" nor "access" is
// taken as the error log here.
Result<LogFile> logFileOf(const std::string& domain, const std::string& log,
                          const std::string& user) {
    if (log != "php") {
        const std::string suffix = log == "access" ? ".access.log" : ".error.log";
        return LogFile{nginxLogDir(), {domain + suffix}, std::nullopt};
    }
    LogFile file{siteLayout(domain).root, {"logs", "php-error.log"}, std::nullopt};
    // Test mode leaves `as` unset, so the account need not exist.
    if (paths::dryRun())
        return file;
    const std::optional<SiteAccount> account = TRY(accountLookup().user(user));
    if (!account)
        return failf("Systembenutzer {} nicht gefunden", user);
    file.as = RunAs{account->uid, account->gid};
    return file;
}

} // namespace

std::optional<FileIdentity> parseFileIdentity(std::string_view text) {
    const size_t colon = text.find(':');
    if (colon == std::string_view::npos)
        return std::nullopt;
    FileIdentity id;
    auto number = [](std::string_view digits, uint64_t& out) {
        // A 64-bit number has at most 20 digits; from_chars reports an overflow within them, and
        // the check of the end turns down trailing characters. "2049:131" passes, "2049:" and
        // "2049:131x" do not.
        if (digits.empty() || digits.size() > 20)
            return false;
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
        return ec == std::errc() && end == digits.data() + digits.size();
    };
    if (!number(text.substr(0, colon), id.dev) || !number(text.substr(colon + 1), id.ino))
        return std::nullopt;
    return id;
}

Result<LogBytes> readLogBytes(const LogFile& file, const std::optional<proto::LogPosition>& after) {
    ReadPlan plan;
    if (file.names.empty() || file.names.size() > std::size(plan.names))
        return fail("interner Fehler: ungültiger Protokollpfad");
    plan.dir = file.dir.c_str();
    for (size_t i = 0; i < file.names.size(); ++i)
        plan.names[i] = file.names[i].c_str();
    plan.count = static_cast<int>(file.names.size());
    if (after) {
        plan.following = true;
        plan.afterOffset = static_cast<uint64_t>(after->offset);
        // An empty identity leaves afterKnown false, which makes the child read from the start and
        // report the file as rotated.
        if (auto id = parseFileIdentity(after->file)) {
            plan.afterKnown = true;
            plan.afterDev = id->dev;
            plan.afterIno = id->ino;
        }
    }
    ProcessOptions options;
    options.limit = readLimit;
    ProcessResult r = runForked(readInChild, &plan, file.as, options);
    if (r.error) {
        if (r.error->message() == "exit status 126")
            return failf("Wechsel zum Benutzer {} fehlgeschlagen", file.as ? file.as->uid : 0);
        return std::unexpected(wrap("Protokoll nicht gelesen: {}", *r.error));
    }
    ReadHeader h;
    if (r.output.size() < sizeof h)
        return fail("Protokoll nicht gelesen: keine Antwort des Lesers");
    std::memcpy(&h, r.output.data(), sizeof h);
    LogBytes out;
    // A missing name is an answer, not an error. It counts as rotated when the caller had already
    // followed a file.
    if (h.error == ENOENT) {
        out.missing = true;
        out.rotated = after && !after->file.empty();
        return out;
    }
    if (h.error != 0)
        return std::unexpected(readRefusal(h, file));
    out.dev = h.dev;
    out.ino = h.ino;
    out.size = h.size;
    out.from = h.from;
    out.rotated = h.rotated;
    out.bytes = r.output.substr(sizeof h);
    return out;
}

// `following` must say whether `read` was made with a position: it decides whether the first line
// may be a fragment and which end of the lines is kept.
proto::LogTail cutLogLines(const LogBytes& read, bool following, int64_t lines) {
    proto::LogTail out;
    out.rotated = read.rotated;
    if (read.missing)
        return out;
    out.file = identityText(read.dev, read.ino);
    std::string_view bytes = read.bytes;
    uint64_t start = read.from;
    if (!following && start > 0) {
        // The window's first line began before it unless the byte before it ended a line.
        const size_t lf = bytes.find('\n');
        if (lf == std::string_view::npos) {
            out.offset = static_cast<int64_t>(start + bytes.size());
            return out;
        }
        bytes.remove_prefix(lf + 1);
        // With from 500 and the bytes "x\nabc\n", start becomes 502. If the first byte is itself a
        // line feed, just that byte goes and the line after it stays whole.
        start += lf + 1;
    }
    const size_t lastLf = bytes.rfind('\n');
    if (lastLf == std::string_view::npos) {
        if (following && bytes.size() >= maxLogBytes) {
            // One line longer than the window: shown cut, the rest skipped.
            out.lines.push_back(shownLine(bytes));
            // The offset has to move past these bytes, or the next request would read the same
            // window again.
            out.offset = static_cast<int64_t>(start + bytes.size());
        } else {
            // An unfinished line is held back and the offset stays at its start, so a later
            // request reads it again from its beginning.
            out.offset = static_cast<int64_t>(start);
        }
        return out;
    }
    std::vector<std::string_view> whole;
    for (std::string_view rest = bytes.substr(0, lastLf + 1); !rest.empty();) {
        const size_t lf = rest.find('\n');
        whole.push_back(rest.substr(0, lf));
        rest.remove_prefix(lf + 1);
    }
    uint64_t end = start + lastLf + 1;
    const auto keep = static_cast<size_t>(lines);
    if (whole.size() > keep) {
        if (following) {
            // The first `keep` lines; the answer ends after the last of them.
            end = start;
            // A line counts its size plus its line feed: with start 100, keep 2 and
            // "a\nbb\nccc\n", end becomes 100 + 2 + 3 = 105, and the next request begins at "ccc".
            for (size_t i = 0; i < keep; ++i)
                end += whole[i].size() + 1;
            whole.resize(keep);
        } else {
            // Dropping the older lines leaves end as it is, so following on from this answer
            // brings new lines and not the dropped ones.
            whole.erase(whole.begin(), whole.end() - static_cast<std::ptrdiff_t>(keep));
        }
    }
    out.lines.reserve(whole.size());
    for (std::string_view line : whole)
        out.lines.push_back(shownLine(line));
    out.offset = static_cast<int64_t>(end);
    return out;
}

Result<proto::LogTail> logTail(const proto::LogTailParams& p) {
    const std::string domain = asciiLower(trimSpace(p.domain));
    if (!proto::validLogName(p.log))
        return fail(ErrorKind::notFound, fmt::format("{}: {}", proto::errUnknownLog, p.log));
    if (p.lines < proto::minLogLines || p.lines > proto::maxLogLines)
        return fail(ErrorKind::refused, std::string(proto::errLogLines));
    if (p.after) {
        // An empty identity is let through, for a caller that has no file to refer to yet.
        if (!p.after->file.empty() && !parseFileIdentity(p.after->file))
            return fail(ErrorKind::refused, std::string(proto::errLogFile));
        if (p.after->offset < 0)
            return fail(ErrorKind::refused, std::string(proto::errLogOffset));
    }
    const std::string user = TRY(checkedSiteUser(domain));
    const LogFile file = TRY(logFileOf(domain, p.log, user));
    const LogBytes read = TRY(readLogBytes(file, p.after));
    return cutLogLines(read, p.after.has_value(), p.lines);
}

} // namespace zorna::agent

/*
 * Reads, writes and copies through file descriptors, and handles paths as text. Reading goes
 * through readSome, which retries interrupted calls, and writing through writeAll, which continues
 * after short writes; copyData joins the two. System call failures become errors naming the
 * operation and the file. The path functions at the end share cleanPath, which works on the text
 * alone and does not look at symbolic links.
 */
#include "core/file.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace zorna {

bool waitFd(int fd, short events, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        // Rounded up, since 0.4 ms cut down to 0 would report a timeout before the deadline.
        // Recomputed on each pass, so interruptions do not extend the wait.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline -
                                                                 std::chrono::steady_clock::now());
        pollfd p{fd, events, 0};
        int n = ::poll(&p, 1, left.count() <= 0 ? 0 : static_cast<int>(left.count()));
        // Also true for POLLERR and POLLHUP, which poll reports unasked; the caller's next read or
        // write then shows the condition.
        if (n > 0)
            return true;
        if (n == 0 || errno != EINTR)
            return false;
    }
}

void UniqueFd::reset(int fd) {
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = fd;
}

Result<> writeAll(int fd, std::string_view data, std::string_view name) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) // a write of nothing would repeat for ever
            return std::unexpected(errnoError(n < 0 ? errno : EIO, fmt::format("write {}", name)));
        data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

Result<> copyData(int in, const std::string& source, int out, const std::string& destination,
                  uint64_t limit) {
    char buf[64 * 1024];
    while (limit > 0) {
        // With a limit of 100 KiB the first read asks for 64 KiB and, if that is filled, the
        // second for 36. Input that ends before the limit counts as success.
        ssize_t n = readSome(in, buf, std::min<uint64_t>(sizeof buf, limit));
        if (n < 0)
            return std::unexpected(errnoError(errno, "read " + source));
        if (n == 0)
            break;
        TRY(writeAll(out, std::string_view(buf, static_cast<size_t>(n)), destination));
        limit -= static_cast<uint64_t>(n);
    }
    return {};
}

bool pathExists(const std::string& path) {
    // lstat does not follow links, so a dangling symbolic link exists here.
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

Result<> writeFileAtomic(const std::string& path, std::string_view content,
                         const AtomicWriteOptions& options) {
    const std::string temp = path + options.tempSuffix;
    // Never through a symbolic link: a root writer (admin passwd) works in a directory that
    // belongs to the panel's user, who could otherwise point the temporary file anywhere.
    UniqueFd fd(
        ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, options.mode));
    if (!fd)
        return std::unexpected(errnoError(errno, "open " + temp));
    TRY(writeAll(fd.get(), content, temp));
    // Flushed before the rename, so that a crash cannot leave the final name on a file whose data
    // never reached the disk.
    if (options.sync && ::fsync(fd.get()) != 0)
        return std::unexpected(errnoError(errno, "sync " + temp));
    // Closed by hand because a write error may surface only here, and it must stop the rename
    // while the old file is still in place.
    if (::close(fd.release()) != 0)
        return std::unexpected(errnoError(errno, "close " + temp));
    // Replaces the target in one step: a reader opening the path gets the old content or the new,
    // never a part.
    if (::rename(temp.c_str(), path.c_str()) != 0)
        return std::unexpected(errnoError(errno, "rename " + temp + " " + path));
    if (options.sync) {
        UniqueFd dir(::open(dirName(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (dir)
            ::fsync(dir.get()); // the rename is done; a failed directory flush loses nothing now
    }
    return {};
}

Result<std::string> readFile(const std::string& path, bool* missing) {
    if (missing)
        *missing = false;
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        // Only ENOENT sets the flag, so a caller can treat an absent file as normal and still see
        // a permission error as a failure.
        if (missing && errno == ENOENT)
            *missing = true;
        return std::unexpected(errnoError(errno, "open " + path));
    }
    return readAll(fd.get(), path);
}

ssize_t readSome(int fd, void* buf, size_t size) {
    for (;;) {
        ssize_t n = ::read(fd, buf, size);
        if (n >= 0 || errno != EINTR)
            return n;
    }
}

Result<std::string> readAll(int fd, const std::string& name) {
    std::string out;
    struct stat st {};
    // The size is only a hint for the allocation: files under /proc report 0, and a file may grow
    // meanwhile, so the loop reads until end of file.
    if (::fstat(fd, &st) == 0 && st.st_size > 0)
        out.reserve(static_cast<size_t>(st.st_size));
    char buf[65536];
    for (;;) {
        ssize_t n = readSome(fd, buf, sizeof buf);
        if (n < 0)
            return std::unexpected(errnoError(errno, "read " + name));
        if (n == 0)
            break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

Result<> makeDirs(const std::string& path, mode_t mode) {
    std::string clean = cleanPath(path);
    struct stat st {};
    if (::stat(clean.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode))
            return {};
        return std::unexpected(errnoError(ENOTDIR, "mkdir " + clean));
    }
    std::string parent = dirName(clean);
    // Parents are made first, with the same mode. The recursion ends at an existing directory, or
    // at "/" or ".", which are their own parents.
    if (parent != clean)
        TRY(makeDirs(parent, mode));
    // EEXIST is accepted because another process may create the directory after the stat above.
    if (::mkdir(clean.c_str(), mode) != 0 && errno != EEXIST)
        return std::unexpected(errnoError(errno, "mkdir " + clean));
    return {};
}

std::string cleanPath(std::string_view path) {
    if (path.empty())
        return ".";
    const bool rooted = path.front() == '/';
    std::vector<std::string_view> parts;
    size_t i = 0;
    while (i < path.size()) {
        size_t j = path.find('/', i);
        if (j == std::string_view::npos)
            j = path.size();
        std::string_view part = path.substr(i, j - i);
        if (part.empty() || part == ".") {
            // skip
        } else if (part == "..") {
            // A ".." removes the part before it. With none left it is dropped at the root but kept
            // in a relative path: "/a/../../b" becomes "/b", "a/../../b" becomes "../b".
            if (!parts.empty() && parts.back() != "..")
                parts.pop_back();
            else if (!rooted)
                parts.push_back(part);
        } else {
            parts.push_back(part);
        }
        i = j + 1;
    }
    std::string out = rooted ? "/" : "";
    for (size_t k = 0; k < parts.size(); ++k) {
        if (k)
            out += '/';
        out += parts[k];
    }
    return out.empty() ? "." : out;
}

std::string joinPath(std::string_view a, std::string_view b) {
    if (a.empty())
        return cleanPath(b);
    if (b.empty())
        return cleanPath(a);
    std::string joined(a);
    // A leading slash in b does not restart the path: "/srv" and "/etc" give "/srv/etc".
    joined += '/';
    joined += b;
    return cleanPath(joined);
}

std::string dirName(std::string_view path) {
    size_t slash = path.rfind('/');
    if (slash == std::string_view::npos)
        return ".";
    // The slash is kept so that "/etc" yields "/" and not an empty text, which cleanPath would
    // turn into ".".
    return cleanPath(path.substr(0, slash + 1));
}

std::string baseName(std::string_view path) {
    while (path.size() > 1 && path.back() == '/')
        path.remove_suffix(1);
    size_t slash = path.rfind('/');
    // The size test keeps a lone "/" as it is; "/a/b//" has lost its trailing slashes by now and
    // gives "b".
    if (slash != std::string_view::npos && path.size() > 1)
        path.remove_prefix(slash + 1);
    return path.empty() ? "." : std::string(path);
}

} // namespace zorna

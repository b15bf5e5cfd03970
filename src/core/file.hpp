#pragma once
// Reading and replacing whole files.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "core/error.hpp"

namespace zorna {

struct AtomicWriteOptions {
    mode_t mode = 0600;              // mode of a newly created temporary file (less the umask)
    std::string tempSuffix = ".tmp"; // the temporary file is the target's path plus this
    bool sync = true;                // flush the file before the rename and the directory after it
};

// Replaces `path` in one step: writes the temporary file beside it, flushes it, renames it over
// the target, then flushes the directory so the rename survives a power loss.
Result<> writeFileAtomic(const std::string& path, std::string_view content,
                         const AtomicWriteOptions& options = {});

// Writes all of `data` to `fd`, resuming after short and interrupted writes. `name` names the
// descriptor in the error ("write <name>: …").
Result<> writeAll(int fd, std::string_view data, std::string_view name);

// Copies from `in` to `out` until `in` ends or `limit` bytes have gone; `source` and
// `destination` name the two in the errors.
Result<> copyData(int in, const std::string& source, int out, const std::string& destination,
                  uint64_t limit = UINT64_MAX);

// The whole file. When `missing` is given it is set to whether the file did not exist.
Result<std::string> readFile(const std::string& path, bool* missing = nullptr);
// One read(2) of at most `size` bytes into `buf`, repeated while a signal interrupts it: the
// bytes read, 0 at the end, -1 with errno on an error. Async-signal-safe, so also for forked
// children that may not allocate.
ssize_t readSome(int fd, void* buf, size_t size);
// What is left to read from `fd`; `name` names it in the error ("read <name>: …").
Result<std::string> readAll(int fd, const std::string& name);

// Whether `path` names an entry; a symbolic link counts itself, whatever it points at.
bool pathExists(const std::string& path);

// Creates `path` and its missing parents with `mode`; existing directories keep theirs.
Result<> makeDirs(const std::string& path, mode_t mode);

// Path helpers with the semantics of a file-path join: "a/" + "b" is "a/b", the result cleaned.
std::string joinPath(std::string_view a, std::string_view b);
std::string cleanPath(std::string_view path);
std::string dirName(std::string_view path);
std::string baseName(std::string_view path);

// Waits until `fd` is ready for `events` (POLLIN, POLLOUT) or the deadline passes; false on
// timeout or error. Interrupted waits are resumed.
bool waitFd(int fd, short events, std::chrono::steady_clock::time_point deadline);

// Closes a descriptor when it goes out of scope.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        reset(other.release());
        return *this;
    }
    ~UniqueFd() { reset(); }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

} // namespace zorna

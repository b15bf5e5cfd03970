#pragma once
// Helpers shared by the fuzz targets.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <sys/mman.h>
#include <unistd.h>

#include "web/http/http.hpp"

namespace zorna::fuzz {

// Stops the run with a message: the fuzzer reports it as a crash with this input.
[[noreturn]] inline void violated(const char* what) {
    std::fprintf(stderr, "property violated: %s\n", what);
    std::abort();
}
#define FUZZ_CHECK(cond)                                                                           \
    do {                                                                                           \
        if (!(cond))                                                                               \
            ::zorna::fuzz::violated(#cond);                                                        \
    } while (0)

inline std::string_view bytes(const uint8_t* data, size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// Takes the first byte of `in` (0 when empty) to steer a target.
inline uint8_t takeByte(std::string_view& in) {
    if (in.empty())
        return 0;
    uint8_t b = static_cast<uint8_t>(in.front());
    in.remove_prefix(1);
    return b;
}

// Splits off the text up to the first `sep`; `in` keeps what follows it.
inline std::string_view takeUntil(std::string_view& in, std::string_view sep) {
    size_t at = in.find(sep);
    std::string_view head = in.substr(0, at);
    in = at == std::string_view::npos ? std::string_view() : in.substr(at + sep.size());
    return head;
}

// A request body handed out in pieces of `chunk` bytes, like a connection that delivers it in
// several reads.
class ChunkedBody final : public http::BodyReader {
public:
    ChunkedBody(std::string_view data, size_t chunk) : data_(data), chunk_(chunk ? chunk : 1) {}
    Result<size_t> read(std::span<char> buf) override {
        size_t n = std::min({chunk_, buf.size(), data_.size()});
        if (n == 0)
            return 0;
        std::memcpy(buf.data(), data_.data(), n);
        data_.remove_prefix(n);
        return n;
    }

private:
    std::string_view data_;
    size_t chunk_;
};

// An anonymous in-memory file holding `data`, read from its start; -1 on failure.
inline int memoryFile(std::string_view data) {
    int fd = ::memfd_create("fuzz", MFD_CLOEXEC);
    if (fd < 0)
        return -1;
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n <= 0) {
            ::close(fd);
            return -1;
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
    ::lseek(fd, 0, SEEK_SET);
    return fd;
}

} // namespace zorna::fuzz

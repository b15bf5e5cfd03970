#pragma once
// A streaming reader for multipart/form-data request bodies: parts are read one after another
// straight from the body, so an upload of any size costs one small buffer.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "web/http/http.hpp"

namespace zorna::web {

struct PartInfo {
    std::string name;                    // the form field
    std::optional<std::string> filename; // set for file fields
    std::string contentType;
};

class MultipartReader {
public:
    // `contentType` is the request's Content-Type header; reading more than `limit` body bytes
    // fails.
    static Result<MultipartReader> open(std::string_view contentType, http::BodyReader& body,
                                        uint64_t limit);

    // Skips what is left of the current part and moves to the next one; nullopt after the
    // closing delimiter.
    Result<std::optional<PartInfo>> next();
    // Reads data of the current part; 0 at its end.
    Result<size_t> read(std::span<char> out);

private:
    MultipartReader(std::string delimiter, http::BodyReader& body, uint64_t limit);
    Result<> fill(); // reads more of the body into the buffer
    Result<PartInfo> readHeaders();

    std::string delimiter_; // "\r\n--" + boundary
    http::BodyReader* body_;
    uint64_t limit_;
    uint64_t consumed_ = 0;
    // Unread body bytes are buf_[pos_, size_); the buffer is allocated once and never zeroed.
    std::unique_ptr<char[]> buf_;
    size_t capacity_ = 0;
    size_t size_ = 0;
    size_t pos_ = 0;
    std::string_view unread() const { return {buf_.get() + pos_, size_ - pos_}; }
    bool eof_ = false;      // the body has ended
    bool inPart_ = false;   // between a part's headers and its closing delimiter
    bool started_ = false;  // the first delimiter has been seen
    bool finished_ = false; // the closing delimiter has been seen
};

// The boundary parameter of a multipart/form-data content type; nullopt when there is none.
std::optional<std::string> multipartBoundary(std::string_view contentType);

} // namespace zorna::web

/*
 * Parses a multipart/form-data body as a stream through one sliding buffer. After open(), the
 * caller alternates between next(), which moves to a part and parses its headers, and read(),
 * which hands out that part's data until it returns 0. Both search the unread bytes for the
 * delimiter and call fill() when too few are buffered to decide. read() leaves the delimiter in
 * the buffer, and next() consumes it, so the position and the state flags must stay in step
 * between the two.
 */
#include "web/multipart.hpp"

#include "core/text.hpp"
#include <algorithm>
#include <cstring>

namespace zorna::web {
namespace {

// The buffer holds two of these, 512 KiB in all, allocated once per reader.
constexpr size_t readChunk = 256 * 1024;
// Checked only while the end of the headers has not been found; it stops a part that never ends
// its headers from filling the buffer.
constexpr size_t maxHeaderBlock = 16 * 1024;
constexpr size_t maxBoundary = 70;

// Splits `value; key=val; key="quoted"` into its type and parameters.
struct HeaderValue {
    std::string type;
    std::vector<std::pair<std::string, std::string>> params;
    // Keys compare without regard to case, and the first of several equal keys wins. The pointer
    // refers into `params`, so it is valid only while this object lives unchanged.
    const std::string* param(std::string_view key) const {
        for (const auto& [k, v] : params)
            if (equalsIgnoreCase(k, key))
                return &v;
        return nullptr;
    }
};

// Takes one `key=value` per round and leaves `s` at the next one. `form-data; name="a\"b";
// filename=x` gives the type `form-data`, `name` as `a"b` and `filename` as `x`. A parameter
// without `=`, an empty key, an unclosed quote or text after a closing quote makes the whole value
// invalid; a single trailing semicolon is accepted.
std::optional<HeaderValue> parseHeaderValue(std::string_view s) {
    HeaderValue out;
    size_t semi = s.find(';');
    // Only the type is lowered; parameter values keep their case, which matters for the boundary.
    out.type = asciiLower(trimBlanks(s.substr(0, semi)));
    s = semi == std::string_view::npos ? std::string_view{} : s.substr(semi + 1);
    while (!(s = trimBlanks(s)).empty()) {
        size_t eq = s.find('=');
        if (eq == std::string_view::npos)
            return std::nullopt;
        std::string key(trimBlanks(s.substr(0, eq)));
        s = trimBlanks(s.substr(eq + 1));
        std::string value;
        if (!s.empty() && s.front() == '"') {
            size_t i = 1;
            bool closed = false;
            for (; i < s.size(); ++i) {
                // A backslash takes the next character literally, so an escaped quote does not end
                // the value.
                if (s[i] == '\\' && i + 1 < s.size()) {
                    value += s[++i];
                } else if (s[i] == '"') {
                    closed = true;
                    // Steps past the closing quote, so that remove_prefix() below drops the quoted
                    // text as a whole.
                    ++i;
                    break;
                } else {
                    value += s[i];
                }
            }
            if (!closed)
                return std::nullopt;
            s.remove_prefix(i);
        } else {
            size_t end = s.find(';');
            value = std::string(trimBlanks(s.substr(0, end)));
            // The semicolon stays in `s`; the check after both branches consumes it, as it does
            // after a quoted value.
            s.remove_prefix(end == std::string_view::npos ? s.size() : end);
        }
        s = trimBlanks(s);
        if (!s.empty()) {
            if (s.front() != ';')
                return std::nullopt;
            s.remove_prefix(1);
        }
        if (key.empty())
            return std::nullopt;
        out.params.emplace_back(std::move(key), std::move(value));
    }
    return out;
}

Error malformed() {
    return Error("ungültiger multipart-Inhalt");
}

} // namespace

std::optional<std::string> multipartBoundary(std::string_view contentType) {
    auto value = parseHeaderValue(contentType);
    if (!value || value->type != "multipart/form-data")
        return std::nullopt;
    const std::string* boundary = value->param("boundary");
    if (!boundary || boundary->empty() || boundary->size() > maxBoundary)
        return std::nullopt;
    // Returned as a copy, because the parsed value it points into ends with this function.
    return *boundary;
}

Result<MultipartReader> MultipartReader::open(std::string_view contentType, http::BodyReader& body,
                                              uint64_t limit) {
    auto boundary = multipartBoundary(contentType);
    if (!boundary)
        return fail("kein multipart/form-data mit boundary");
    // The line break belongs to the delimiter, so the one before a boundary line never reaches the
    // caller as part data.
    return MultipartReader("\r\n--" + *boundary, body, limit);
}

MultipartReader::MultipartReader(std::string delimiter, http::BodyReader& body, uint64_t limit)
    : delimiter_(std::move(delimiter)), body_(&body), limit_(limit) {
    capacity_ = 2 * readChunk;
    buf_ = std::make_unique_for_overwrite<char[]>(capacity_);
    // The body starts with the delimiter without its line break; pretending one was there
    // lets a single search handle the first delimiter like every other.
    std::memcpy(buf_.get(), "\r\n", 2);
    // These two bytes are not from the body, so `consumed_` does not count them.
    size_ = 2;
}

// Moves the unread bytes to the front and appends one read from the body. Every view from unread()
// is stale afterwards, so callers must fetch it again. The end of the body is not an error yet:
// that call sets `eof_` and succeeds, which gives the caller a last look at the buffer, and the
// next call fails.
Result<> MultipartReader::fill() {
    if (eof_)
        return fail("multipart-Inhalt endet vorzeitig");
    if (pos_ > 0) {
        std::memmove(buf_.get(), buf_.get() + pos_, size_ - pos_);
        size_ -= pos_;
        pos_ = 0;
    }
    // Unread bytes stay below the header limit plus a delimiter, so the buffer has room.
    auto n = TRY(body_->read(std::span<char>(buf_.get() + size_, capacity_ - size_)));
    size_ += n;
    consumed_ += n;
    // Exactly `limit_` bytes are still accepted; the check comes after the read, so the excess is
    // already in the buffer when it fails.
    if (consumed_ > limit_)
        return fail("Anfrage zu groß");
    if (n == 0)
        eof_ = true;
    return {};
}

// May return fewer bytes than `out` holds even in the middle of a part; only 0 for a non-empty
// `out` means the part has ended.
Result<size_t> MultipartReader::read(std::span<char> out) {
    if (!inPart_ || out.empty())
        return 0;
    for (;;) {
        std::string_view data = unread();
        size_t hit = data.find(delimiter_);
        if (hit != std::string_view::npos) {
            if (hit == 0) {
                inPart_ = false; // the delimiter stays for next()
                return 0;
            }
            size_t n = std::min(hit, out.size());
            std::memcpy(out.data(), data.data(), n);
            pos_ += n;
            return n;
        }
        // Everything but a possible start of the delimiter at the end is part data.
        size_t safe = data.size() >= delimiter_.size() ? data.size() - delimiter_.size() + 1 : 0;
        // Holds back one byte less than the delimiter's length, as those bytes may be its
        // beginning. With a delimiter of 5 bytes and 10 unread bytes, 10 - 5 + 1 = 6 can go out
        // and 4 stay.
        if (safe > 0) {
            size_t n = std::min(safe, out.size());
            std::memcpy(out.data(), data.data(), n);
            pos_ += n;
            return n;
        }
        TRY(fill());
        if (eof_ && size_ - pos_ < delimiter_.size())
            return std::unexpected(malformed());
    }
}

Result<std::optional<PartInfo>> MultipartReader::next() {
    if (finished_)
        return std::nullopt;
    // Discard the rest of the current part (or, before the first part, any preamble).
    char sink[8192];
    // Draining through read() leaves the delimiter at the front of the buffer, where the search
    // below expects it.
    if (inPart_)
        while (TRY(read(sink)) > 0) {
        }
    for (;;) {
        std::string_view data = unread();
        size_t hit = data.find(delimiter_);
        // Two more bytes must be there, because they tell the closing `--` from the line break of
        // another part.
        if (hit != std::string_view::npos && data.size() - hit >= delimiter_.size() + 2) {
            pos_ += hit + delimiter_.size();
            break;
        }
        // Once a part has been read the delimiter must be in the buffer already; text in front of
        // it is tolerated only before the first part.
        if (started_ && hit == std::string_view::npos)
            return std::unexpected(malformed());
        if (hit == std::string_view::npos && data.size() > delimiter_.size())
            pos_ += data.size() - delimiter_.size(); // preamble
        TRY(fill());
    }
    started_ = true;
    // After the delimiter: "--" ends the body; else optional blanks and a line break.
    std::string_view rest = unread();
    if (rest.substr(0, 2) == "--") {
        // Whatever follows the closing delimiter is left unread in the body.
        finished_ = true;
        return std::nullopt;
    }
    auto info = TRY(readHeaders());
    inPart_ = true;
    return info;
}

// Expects `pos_` right behind the delimiter and leaves it on the first byte of the part's data.
Result<PartInfo> MultipartReader::readHeaders() {
    // Skip transport padding up to the line break that ends the delimiter line.
    size_t end;
    for (;;) {
        std::string_view rest = unread();
        size_t i = 0;
        while (i < rest.size() && (rest[i] == ' ' || rest[i] == '\t'))
            ++i;
        if (i + 2 <= rest.size()) {
            // This also rejects a line that merely begins with the boundary: for the boundary
            // `ab`, the line `--abc` leaves a `c` here.
            if (rest.substr(i, 2) != "\r\n")
                return std::unexpected(malformed());
            pos_ += i + 2;
            break;
        }
        if (rest.size() > maxHeaderBlock)
            return std::unexpected(malformed());
        TRY(fill());
    }
    for (;;) {
        std::string_view rest = unread();
        // Must come before the search for the blank line, which would otherwise run on into the
        // data of a part without headers.
        if (rest.substr(0, 2) == "\r\n") {
            end = 0; // a part without headers
            break;
        }
        end = rest.find("\r\n\r\n");
        if (end != std::string_view::npos) {
            // Keeps the last header's own line break in the block. For `A: b\r\n\r\n` the match is
            // at 4 and `end` becomes 6; the final step adds 2 for the blank line and moves on by
            // 8.
            end += 2;
            break;
        }
        if (rest.size() > maxHeaderBlock)
            return std::unexpected(malformed());
        TRY(fill());
    }
    // Points into the buffer, so fill() must not run until the loop below has copied what it
    // needs.
    std::string_view block(buf_.get() + pos_, end);
    PartInfo info;
    while (!block.empty()) {
        size_t lf = block.find("\r\n");
        std::string_view line = block.substr(0, lf);
        // `lf` is always found, since each line in the block ends with its line break.
        block.remove_prefix(lf + 2);
        // A line without a colon is refused, which includes most folded continuation lines;
        // headers other than the two below are passed over.
        size_t colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0)
            return std::unexpected(malformed());
        std::string_view name = line.substr(0, colon);
        std::string_view value = trimBlanks(line.substr(colon + 1));
        if (equalsIgnoreCase(name, "Content-Disposition")) {
            auto parsed = parseHeaderValue(value);
            if (!parsed || parsed->type != "form-data")
                return std::unexpected(malformed());
            if (const std::string* n = parsed->param("name"))
                info.name = *n;
            // An empty `filename=""` still sets the optional, so a file field without a chosen
            // file differs from a plain field.
            if (const std::string* f = parsed->param("filename"))
                info.filename = *f;
        } else if (equalsIgnoreCase(name, "Content-Type")) {
            info.contentType = std::string(value);
        }
    }
    pos_ += end + 2;
    return info;
}

} // namespace zorna::web

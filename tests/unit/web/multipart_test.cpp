/*
 * Feeds multipart bodies held in memory to MultipartReader and compares the parts that come out.
 * ChunkedBody hands the reader a few bytes at a time, and readAll opens it, walks the parts with
 * next(), drains each with read() and passes on the first error from either. The tests share the
 * boundary in `type` and the body() template, which they use whole, cut short, or damaged by a
 * seeded random generator.
 */
#include <gtest/gtest.h>

#include "web/multipart.hpp"

namespace zorna::web {
namespace {

using namespace std::string_literals;

// Hands out a body in pieces of a fixed size, so every split of a delimiter gets exercised.
class ChunkedBody : public http::BodyReader {
public:
    ChunkedBody(std::string data, size_t chunk) : data_(std::move(data)), chunk_(chunk) {}
    Result<size_t> read(std::span<char> buf) override {
        // The smallest of three bounds wins: the piece size, the caller's buffer and what is left.
        // Once all is handed out that is 0, and further calls keep returning 0.
        size_t n = std::min({chunk_, buf.size(), data_.size() - pos_});
        std::memcpy(buf.data(), data_.data() + pos_, n);
        pos_ += n;
        return n;
    }

private:
    std::string data_;
    size_t chunk_, pos_ = 0;
};

struct Part {
    std::string name;
    // Optional, so that a part without a filename stays distinct from one whose filename is empty.
    std::optional<std::string> filename;
    std::string data;
    bool operator==(const Part&) const = default;
};

Result<std::vector<Part>> readAll(std::string_view contentType, std::string body, size_t chunk,
                                  uint64_t limit = 1 << 30) {
    ChunkedBody reader(std::move(body), chunk);
    auto mr = TRY(MultipartReader::open(contentType, reader, limit));
    std::vector<Part> parts;
    while (auto info = TRY(mr.next())) {
        Part p{info->name, info->filename, {}};
        // Kept tiny so that one part takes many reads: 3000 bytes of data need at least 600 calls.
        // A read of 0 ends the part, not the body.
        char buf[5];
        while (size_t n = TRY(mr.read(buf)))
            p.data.append(buf, n);
        parts.push_back(std::move(p));
    }
    return parts;
}

const char* type = "multipart/form-data; boundary=XyZ";

// Besides the payload, the template holds things a reader must get past: a preamble, blanks after
// a delimiter, escaped quotes in a filename and an epilogue.
std::string body(std::string_view payload) {
    return std::string(
               "preamble\r\n--XyZ\r\n"
               "Content-Disposition: form-data; name=\"note\"\r\n\r\n"
               "hello\r\n--XyZ  \r\n"
               "Content-Disposition: form-data; name=\"file\"; filename=\"dir/a \\\"b\\\".zip\"\r\n"
               "Content-Type: application/zip\r\n\r\n") +
           std::string(payload) + "\r\n--XyZ--\r\nepilogue";
}

TEST(Multipart, ReadsPartsWhateverTheSplitOfTheBody) {
    // Data that holds pieces of the delimiter but never the whole of it.
    std::string payload =
        "\r\n--XY\r\n-\r\n--Xy\r\r\n--\x00\xFF"s + std::string(3000, 'z') + "\r\n";
    // The filename loses its backslashes but keeps its directory. The payload's own last line
    // break stays, since only the one directly before the delimiter belongs to the delimiter.
    std::vector<Part> expected = {{"note", std::nullopt, "hello"},
                                  {"file", "dir/a \"b\".zip", payload}};
    for (size_t chunk : {1, 2, 3, 5, 7, 16, 17, 100, 4096, 1 << 20}) {
        auto parts = readAll(type, body(payload), chunk);
        ASSERT_TRUE(parts) << chunk << ": " << parts.error().message();
        EXPECT_EQ(*parts, expected) << chunk;
    }
}

TEST(Multipart, SkipsUnreadPartsAndRefusesBrokenBodies) {
    {
        ChunkedBody reader(body("abc"), 3);
        auto mr = MultipartReader::open(type, reader, 1 << 20);
        ASSERT_TRUE(mr);
        ASSERT_TRUE(mr->next());
        auto second = mr->next(); // the first part's data is skipped
        // The outer check is for an error, the inner one for the end of the parts; after the last
        // part next() succeeds with an empty optional.
        ASSERT_TRUE(second && *second);
        EXPECT_EQ((*second)->name, "file");
        auto end = mr->next();
        ASSERT_TRUE(end);
        EXPECT_FALSE(*end);
    }
    // "truncated" cuts after 150 bytes, which falls in the second part's Content-Disposition line,
    // just before the filename's closing quote.
    struct Case {
        const char* what;
        std::string contentType, body;
        uint64_t limit = 1 << 20;
    } cases[] = {
        {"no boundary", "multipart/form-data", body("x")},
        {"not multipart", "application/json; boundary=XyZ", body("x")},
        {"truncated", type, body("x").substr(0, 150)},
        {"no closing delimiter", type,
         "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nxx"},
        {"garbage after delimiter", type, "--XyZjunk\r\n\r\nxx\r\n--XyZ--"},
        {"header without colon", type, "--XyZ\r\nbroken\r\n\r\nxx\r\n--XyZ--"},
        {"empty body", type, ""},
        {"over the limit", type, body(std::string(5000, 'a')), 4000},
    };
    for (const Case& c : cases) {
        // The error may come from open, next or read; readAll folds them into one result, so a
        // case only states that the body is refused somewhere.
        auto parts = readAll(c.contentType, c.body, 7, c.limit);
        EXPECT_FALSE(parts) << c.what;
    }
}

// A quoted boundary may hold a blank, and the type and parameter name match in either case. Empty
// is refused, and so is 71 characters, one above MIME's maximum of 70.
TEST(Multipart, BoundaryFromContentType) {
    EXPECT_EQ(multipartBoundary("multipart/form-data; boundary=\"a b\""), "a b");
    EXPECT_EQ(multipartBoundary("Multipart/Form-Data;BOUNDARY=x"), "x");
    EXPECT_FALSE(multipartBoundary("multipart/form-data; boundary="));
    EXPECT_FALSE(multipartBoundary("multipart/form-data; boundary=" + std::string(71, 'a')));
}

} // namespace
} // namespace zorna::web

namespace zorna::web {
namespace {

// Mutation fuzzing: damaged bodies in random pieces must end in parts or an error, never in a
// crash, a hang or a read outside the buffer (the sanitizer build runs this too).
TEST(Multipart, SurvivesRandomlyDamagedBodies) {
    const std::string valid = body(std::string(300, 'q'));
    // The fixed seed makes each run damage the bodies in the same way, so a failure can be
    // repeated. It must not be zero: the shifts and xors below would then yield zero forever.
    uint64_t seed = 0x9E3779B97F4A7C15ull;
    auto rnd = [&seed](uint64_t n) {
        seed ^= seed << 13;
        seed ^= seed >> 7;
        seed ^= seed << 17;
        return n ? seed % n : 0;
    };
    const std::string alphabet = "\r\n-XyZ\"; =:ab";
    int succeeded = 0;
    for (int round = 0; round < 20000; ++round) {
        std::string mutated = valid;
        for (uint64_t k = 0, edits = 1 + rnd(4); k < edits; ++k) {
            // Always a valid index: the body is hundreds of bytes long and a round erases at most
            // 4 times 8 of them.
            size_t at = rnd(mutated.size());
            switch (rnd(3)) {
            case 0:
                mutated[at] = alphabet[rnd(alphabet.size())];
                break;
            case 1:
                mutated.erase(at, 1 + rnd(8));
                break;
            default:
                mutated.insert(at, 1, alphabet[rnd(alphabet.size())]);
            }
        }
        auto parts = readAll(type, mutated, 1 + rnd(64));
        // Counted rather than asserted, because either outcome is fine for a single damaged body.
        succeeded += parts.has_value();
    }
    // Edits in the preamble, the epilogue or inside data leave the body readable.
    EXPECT_GT(succeeded, 0);
}

} // namespace
} // namespace zorna::web

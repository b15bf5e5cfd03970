/*
 * Covers the panel's JSON input and output, its content types and the serving of embedded files.
 * Body readers kept in memory stand in for the connection: they are hung on a Request,
 * readJsonBody pulls from them, and the tests look at the decoded value, the error text or how
 * much was taken. The file tests call serveEmbedded directly and compare its Response with the
 * embedded data itself.
 */
#include "web/panel.hpp"

#include <algorithm>

#include <gtest/gtest.h>

#include "web/embedded_files.hpp"
#include "web/files.hpp"

namespace zorna::web {
namespace {

// A body handed out in pieces of at most `piece` bytes, as a slow client would send it.
class StringBody : public http::BodyReader {
public:
    StringBody(std::string data, size_t piece) : data_(std::move(data)), piece_(piece) {}
    Result<size_t> read(std::span<char> buf) override {
        size_t n = std::min({buf.size(), piece_, data_.size() - pos_});
        std::copy_n(data_.data() + pos_, n, buf.data());
        pos_ += n;
        consumed_ = pos_;
        return n;
    }
    // Shows how far the code under test has pulled the body, which the limit test needs.
    size_t consumed() const { return consumed_; }

private:
    std::string data_;
    size_t piece_;
    size_t pos_ = 0, consumed_ = 0;
};

// Fails on the first read, like a connection that breaks before any byte arrives.
class FailingBody : public http::BodyReader {
public:
    Result<size_t> read(std::span<char>) override { return zorna::fail("reset"); }
};

// The default of 7 bytes splits most values over several reads. The request only points to the
// reader, which therefore has to live until readJsonBody returns.
Result<json> readFrom(std::string body, size_t piece = 7) {
    StringBody reader(std::move(body), piece);
    http::Request req;
    req.body = &reader;
    return readJsonBody(req);
}

TEST(ReadJsonBody, FirstValueDecodedTheRestIgnored) {
    struct Case {
        std::string body;
        json want;
    };
    // Whatever follows the first complete value is not looked at, be it garbage or a second
    // object.
    const Case cases[] = {
        {R"({"user":"a","password":"b"})", {{"user", "a"}, {"password", "b"}}},
        {R"(  {"a":1} trailing garbage {)", {{"a", 1}}},
        {R"({"a":1}{"b":2})", {{"a", 1}}},
        {"[1,2]\n", json::array({1, 2})},
        {"\"text\"", "text"},
        {"42 ", 42},
        {"true", true},
    };
    for (const Case& c : cases) {
        auto got = readFrom(c.body);
        ASSERT_TRUE(got) << c.body;
        EXPECT_EQ(*got, c.want) << c.body;
    }
}

TEST(ReadJsonBody, AnythingWrongIsTheBadRequestText) {
    const std::string cases[] = {
        "",
        "   ",
        "{",
        R"({"a":})",
        "nope",
        "{\"a\":\"\xff\"}", // invalid UTF-8
        R"({"a":1,})",
    };
    for (const std::string& body : cases) {
        auto got = readFrom(body);
        // Stops the test here, because a result that holds a value has no error to read below.
        ASSERT_FALSE(got) << body;
        EXPECT_EQ(got.error().message(), errBadRequest);
    }
}

TEST(ReadJsonBody, ReadsNoMoreThanTheLimit) {
    // A value that closes just inside the limit is accepted even though more follows.
    std::string pad(maxJsonBody - 9, ' ');
    // The object takes 7 bytes after maxJsonBody - 9 blanks, so it ends 2 bytes inside the limit
    // and the run of x crosses it.
    std::string body = pad + R"({"a":1})" + std::string(5000, 'x');
    // The large piece size lets the reader give nearly whatever it is asked for, so a request
    // beyond the limit would show up in consumed().
    StringBody reader(body, 65536);
    http::Request req;
    req.body = &reader;
    auto got = readJsonBody(req);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, json({{"a", 1}}));
    EXPECT_LE(reader.consumed(), maxJsonBody);
}

TEST(ReadJsonBody, AValueThatDoesNotEndWithinTheLimitFails) {
    // In the second case 6 bytes before the text and 2 after it make maxJsonBody + 1, so just the
    // closing brace is cut off. In the third only "123" of the number fits, which must not pass as
    // the value 123.
    const std::string cases[] = {
        // A string cut by the limit.
        "{\"a\":\"" + std::string(2 * maxJsonBody, 'x') + "\"}",
        // Exactly one byte too long.
        "{\"a\":\"" + std::string(maxJsonBody - 7, 'x') + "\"}",
        // A number that runs on past the limit: what fits would parse, but it is cut.
        std::string(maxJsonBody - 3, ' ') + "12345",
    };
    for (const std::string& body : cases) {
        auto got = readFrom(body, 65536);
        EXPECT_FALSE(got) << body.size();
    }
    // The same number ending exactly at the limit with nothing after it is also refused: it
    // cannot be told apart from one that goes on.
    std::string exact = std::string(maxJsonBody - 5, ' ') + "12345";
    EXPECT_FALSE(readFrom(exact, 65536));
    // A number ended by a blank that is the last byte within the limit is complete.
    auto blank = readFrom(std::string(maxJsonBody - 6, ' ') + "12345 " + "678", 65536);
    // The blanks and "12345 " fill the limit to the last byte; "678" lies beyond it and must not
    // show in the value.
    ASSERT_TRUE(blank);
    EXPECT_EQ(*blank, 12345);
    // An object ending exactly at the limit is complete.
    std::string object = std::string(maxJsonBody - 7, ' ') + R"({"a":1})";
    // A closing brace ends the value by itself, so unlike a number it needs no byte after it.
    EXPECT_TRUE(readFrom(object, 65536));
}

TEST(ReadJsonBody, ABrokenConnectionIsABadRequest) {
    FailingBody reader;
    http::Request req;
    req.body = &reader;
    auto got = readJsonBody(req);
    ASSERT_FALSE(got);
    // The reader's own text, "reset", is replaced: a failed read looks to the caller just like
    // malformed JSON.
    EXPECT_EQ(got.error().message(), errBadRequest);
}

struct Login {
    std::string user, password;
    std::string code; // taken only when it is text, as the login's body takes it
};
// Ties JSON keys to members. The argument is unnamed because only its type matters, to pick the
// overload for Login.
constexpr auto jsonFields(const Login&) {
    return std::tuple{field("user", &Login::user), field("password", &Login::password),
                      field("code", &Login::code).readBy([](const json& v, Login& out) -> Result<> {
                          // Anything but text leaves the member as it was and still counts as
                          // success, so {"code":123456} is accepted with an empty code, while a
                          // number for `user` fails the whole body.
                          if (v.is_string())
                              out.code = v.get<std::string>();
                          return {};
                      })};
}

TEST(ReadJSONInto, KeysWithoutRegardToCaseUnknownIgnoredWrongTypesRefused) {
    struct Case {
        std::string body;
        bool ok;
        std::string user;
    };
    // Missing keys are no fault, as the body without a password shows, but the top level has to be
    // an object: an array, a string and null are refused.
    const Case cases[] = {
        {R"({"USER":"x","Password":"y","extra":[1]})", true, "x"},
        {R"({"user":"x"})", true, "x"},
        {R"({"user":5})", false, ""},
        {R"(["user"])", false, ""},
        {R"("user")", false, ""},
        {"null", false, ""},
    };
    for (const Case& c : cases) {
        StringBody reader(c.body, 3);
        http::Request req;
        req.body = &reader;
        Login login;
        auto got = readJsonBody(req, login);
        EXPECT_EQ(got.has_value(), c.ok) << c.body;
        if (got) {
            EXPECT_EQ(login.user, c.user);
        }
    }
}

TEST(ReadJSONInto, AFieldsOwnReaderDecidesAndEveryFaultIsABadRequest) {
    struct Case {
        std::string body;
        bool ok;
        std::string user, code;
    };
    // A null password is accepted and [1] is not, so null passes for a plain text field where
    // another wrong type does not. `user` may be missing altogether.
    const Case cases[] = {
        {R"({"USER":"x","Code":"123456","extra":[1]})", true, "x", "123456"},
        {R"({"user":"x","code":123456})", true, "x", ""},
        {R"({"user":"x","code":null,"password":null})", true, "x", ""},
        {R"({"code":"1"})", true, "", "1"},
        {R"({"user":5,"code":"1"})", false, "", ""},
        {R"({"user":"x","password":[1]})", false, "", ""},
        {R"(["user"])", false, "", ""},
        {"null", false, "", ""},
        {"", false, "", ""},
    };
    for (const Case& c : cases) {
        StringBody reader(c.body, 3);
        http::Request req;
        req.body = &reader;
        Login login;
        auto got = readJsonBody(req, login);
        ASSERT_EQ(got.has_value(), c.ok) << c.body;
        // The members are compared only after success; what a refused body leaves in `login` is
        // not laid down here.
        if (got) {
            EXPECT_EQ(login.user, c.user) << c.body;
            EXPECT_EQ(login.code, c.code) << c.body;
        } else {
            EXPECT_EQ(got.error().message(), errBadRequest) << c.body;
        }
    }
}

TEST(WriteJSON, CompactWithLineFeedEscapesAndHeaders) {
    http::Response res;
    // This object type keeps the order of insertion, hence "b" comes before "a" in the expected
    // text.
    ojson v = ojson::object();
    v["b"] = "<&>";
    v["a"] = 1;
    writeJson(res, 201, v);
    EXPECT_EQ(res.status, 201);
    EXPECT_EQ(res.body, "{\"b\":\"\\u003c\\u0026\\u003e\",\"a\":1}\n");
    ASSERT_TRUE(res.get("Content-Type"));
    EXPECT_EQ(*res.get("Content-Type"), "application/json; charset=utf-8");
    ASSERT_TRUE(res.get("Cache-Control"));
    EXPECT_EQ(*res.get("Cache-Control"), "no-store");

    http::Response err;
    writeError(err, 400, errBadRequest);
    EXPECT_EQ(err.status, 400);
    EXPECT_EQ(err.body, "{\"error\":\"ungültige Anfrage\"}\n");
}

TEST(ContentType, ByExtensionWithCharsetForText) {
    struct Case {
        const char *path, *type;
    };
    // The extension counts in either case and only in the last path segment: the dot in
    // "/dir.js/readme" belongs to a directory, so the file gets the general binary type.
    const Case cases[] = {
        {"/index.html", "text/html; charset=utf-8"},
        {"/app.js", "text/javascript; charset=utf-8"},
        {"/app.css", "text/css; charset=utf-8"},
        {"/favicon.svg", "image/svg+xml"},
        {"/APP.JS", "text/javascript; charset=utf-8"},
        {"/dir.js/readme", "application/octet-stream"},
        {"/noext", "application/octet-stream"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(contentTypeFor(c.path), c.type) << c.path;
}

// The answer of the embedded-file handler for a GET with an optional Range header.
http::Response getFile(const std::string& path, const char* range = nullptr) {
    http::Request req;
    req.method = "GET";
    req.path = path;
    req.target = path;
    // Without a range the header is left out altogether rather than sent empty.
    if (range)
        req.headers.push_back({"Range", range});
    http::Response res;
    serveEmbedded(req, res);
    return res;
}

// A response carries its bytes either in its own string or as a view of static data. The result
// points into one of them, so `res` must outlive it.
std::string_view bodyOf(const http::Response& res) {
    return res.staticBody.empty() ? std::string_view(res.body) : res.staticBody;
}

// Returns an empty view for an unknown path, which the size check in the test below would catch.
std::string_view embedded(std::string_view path) {
    for (const EmbeddedFile& f : embeddedFiles())
        if (f.path == path)
            return f.data;
    return {};
}

TEST(EmbeddedFiles, ByteRanges) {
    const std::string_view js = embedded("/app.js");
    // The cases cut at offsets 5 and 10 and count 5 back from the end, so the file must be
    // comfortably longer. They also take it to be shorter than 100000000 bytes.
    ASSERT_GT(js.size(), 100u);
    const std::string size = std::to_string(js.size());
    struct Case {
        const char* range;
        int status;
        std::string contentRange; // empty: none
        std::string_view body;
    };
    // Both ends of a range are inclusive: 0-9 is ten bytes. With a file of 1000 bytes, "-5" means
    // 995-999, an end past the file is pulled back to 999, and a start past it gives 416. Headers
    // that are malformed or ask for several ranges are ignored and get the whole file with 200.
    const Case cases[] = {
        {"bytes=0-9", 206, "bytes 0-9/" + size, js.substr(0, 10)},
        {"bytes=10-", 206, "bytes 10-" + std::to_string(js.size() - 1) + "/" + size, js.substr(10)},
        {"bytes=-5", 206,
         "bytes " + std::to_string(js.size() - 5) + "-" + std::to_string(js.size() - 1) + "/" +
             size,
         js.substr(js.size() - 5)},
        {"bytes=5-100000000", 206, "bytes 5-" + std::to_string(js.size() - 1) + "/" + size,
         js.substr(5)},
        {"bytes=-100000000", 206, "bytes 0-" + std::to_string(js.size() - 1) + "/" + size, js},
        {"bytes=100000000-", 416, "bytes */" + size, {}},
        {"bytes=-0", 416, "bytes */" + size, {}},
        {"bytes=0-1,5-6", 200, "", js}, // several ranges: the whole file
        {"items=0-9", 200, "", js},     // another unit
        {"bytes=9-3", 200, "", js},     // not a valid range
        {"bytes=abc", 200, "", js},
    };
    for (const Case& c : cases) {
        http::Response res = getFile("/app.js", c.range);
        EXPECT_EQ(res.status, c.status) << c.range;
        const std::string* cr = res.get("Content-Range");
        // A missing header is compared as an empty string, matching the table.
        EXPECT_EQ(cr ? *cr : "", c.contentRange) << c.range;
        // For 416 the table holds no body to compare, so only the status and headers are checked.
        if (c.status != 416) {
            EXPECT_EQ(bodyOf(res), c.body) << c.range;
        }
        EXPECT_FALSE(res.get("Last-Modified"));
    }
}

} // namespace
} // namespace zorna::web

#pragma once
// The protocol-independent face of the HTTPS server: every handler sees these types, whether
// HTTP/1.1 or HTTP/2 carried the request.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace zorna::http {

struct Header {
    std::string name; // as received; compare without regard to case
    std::string value;
};

// The request body, read as it arrives. Reading blocks the calling (worker) thread until data is
// there; the I/O thread keeps serving other connections meanwhile.
class BodyReader {
public:
    virtual ~BodyReader() = default;
    // Fills up to buf.size() bytes; 0 means the body has ended. An error means the connection
    // failed or was reset.
    virtual Result<size_t> read(std::span<char> buf) = 0;
};

struct Request {
    std::string method; // "GET", "POST", ...
    std::string target; // as sent: path and query, percent-encoded
    std::string path;   // target up to "?", still percent-encoded
    std::string query;  // after "?", without it; empty when none
    std::vector<Header> headers;
    std::string peerAddress; // remote IP address as text, without port
    bool http2 = false;
    BodyReader* body = nullptr; // never null inside a handler

    // Route parameters ("name", "id"), percent-decoded; filled by the router.
    std::vector<std::pair<std::string, std::string>> params;
    // Free for the application: the login name attached by the access check, for instance.
    std::string user;
    // The name of the API token the access check admitted the request with; empty for a session.
    std::string apiToken;

    // First header of that name (any case), or nullopt.
    std::optional<std::string_view> header(std::string_view name) const;
    // Value of the first cookie of that name in the Cookie headers, or nullopt.
    std::optional<std::string> cookie(std::string_view name) const;
    std::string_view param(std::string_view name) const; // empty when absent
};

// Produces a streamed body piece by piece: fills buf, returns the count, 0 at the end.
using BodySource = std::function<Result<size_t>(std::span<char> buf)>;

struct Response {
    int status = 200;
    std::vector<Header> headers;
    std::string body;            // used when `source` is empty
    std::string_view staticBody; // alternatively: data that outlives the response
    BodySource source;           // alternatively: streamed; length from Content-Length if set
    bool headOnly = false;       // set by the router for HEAD: headers only

    void set(std::string_view name, std::string_view value); // replaces a header of that name
    void add(std::string_view name, std::string_view value);
    const std::string* get(std::string_view name) const;

    // Back to a fresh response for the next request on a connection; the header strings are
    // kept for reuse, so that answering does not allocate once a connection is warm.
    void reset();

private:
    std::vector<Header> spare_;
};

// Appends a header, reusing the strings of an element from `spare` when there is one.
void appendHeader(std::vector<Header>& headers, std::vector<Header>& spare, std::string_view name,
                  std::string_view value);
// Moves every header into `spare` for reuse and leaves `headers` empty.
void recycleHeaders(std::vector<Header>& headers, std::vector<Header>& spare);

using Handler = std::function<void(Request&, Response&)>;

} // namespace zorna::http

// The embedded browser application: every path without a route ends here.
#include "web/files.hpp"

#include <algorithm>
#include <charconv>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "core/text.hpp"
#include "web/embedded_files.hpp"
#include "web/http/router.hpp"

namespace zorna::web {
namespace {

// Answers browser requests from the table of files built into the program. The path is decoded and
// matched against the table, with unknown paths falling back to the start page; the file found
// then gives the content type, and a Range header may narrow the body to a part. Both lookups are
// binary searches and depend on the table being sorted by path. File bodies are handed over as
// views into the table, without a copy.
const EmbeddedFile* findFile(std::string_view path) {
    auto files = embeddedFiles();
    auto it =
        std::lower_bound(files.begin(), files.end(), path,
                         [](const EmbeddedFile& f, std::string_view p) { return f.path < p; });
    if (it == files.end() || it->path != path)
        return nullptr;
    return &*it;
}

// A directory exists when some file lies below it.
bool isDirectory(std::string_view path) {
    // The slash keeps "/app" from matching "/app.js". In the sorted table the first entry not
    // below "/app/" starts with that prefix if any entry does, so one look is enough.
    std::string prefix(path);
    if (!prefix.ends_with('/'))
        prefix += '/';
    auto files = embeddedFiles();
    auto it =
        std::lower_bound(files.begin(), files.end(), std::string_view(prefix),
                         [](const EmbeddedFile& f, std::string_view p) { return f.path < p; });
    return it != files.end() && it->path.starts_with(prefix);
}

std::optional<uint64_t> parseNumber(std::string_view text) {
    uint64_t value = 0;
    if (text.empty())
        return std::nullopt;
    // from_chars takes no plus sign or leading blank and reports overflow in `ec`. The comparison
    // of `end` refuses trailing characters, as in "12x".
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

// Set by parseRange only when it returns RangeKind::part; `start` counts from 0.
struct Range {
    uint64_t start = 0, length = 0;
};

enum class RangeKind { whole, part, unsatisfiable };

// One byte range of "bytes=a-b", "bytes=a-" or "bytes=-n". Several ranges, another unit or a
// header that does not parse give the whole file, which a server may always answer with.
RangeKind parseRange(std::string_view header, uint64_t size, Range& out) {
    header = trimBlanks(header);
    if (!header.starts_with("bytes="))
        return RangeKind::whole;
    std::string_view spec = trimBlanks(header.substr(6));
    if (spec.find(',') != std::string_view::npos)
        return RangeKind::whole;
    // Only the first dash splits. In "1-2-3" the rest is "2-3", which parseNumber refuses, so the
    // whole file is sent.
    size_t dash = spec.find('-');
    if (dash == std::string_view::npos)
        return RangeKind::whole;
    std::string_view first = trimBlanks(spec.substr(0, dash)),
                     last = trimBlanks(spec.substr(dash + 1));
    if (first.empty()) {
        auto suffix = parseNumber(last);
        if (!suffix)
            return RangeKind::whole;
        if (*suffix == 0 || size == 0)
            return RangeKind::unsatisfiable;
        // The last n bytes: "-500" of 2000 bytes gives length 500 and start 1500. With only 300
        // bytes it gives all 300 from 0.
        out.length = std::min(*suffix, size);
        out.start = size - out.length;
        return RangeKind::part;
    }
    auto start = parseNumber(first);
    if (!start)
        return RangeKind::whole;
    // Index of the last byte. The special case avoids a wrap below zero for an empty file, for
    // which the check of `start` further down then refuses the range.
    uint64_t end = size == 0 ? 0 : size - 1;
    if (!last.empty()) {
        auto e = parseNumber(last);
        if (!e || *e < *start)
            return RangeKind::whole;
        // An end beyond the file is cut back: "900-5000" of 1000 bytes becomes 900 to 999, a
        // length of 100.
        end = std::min(*e, end);
    }
    // Must come before the length is computed: with `start` inside the file, `end` is not below it
    // and the subtraction cannot wrap.
    if (*start >= size)
        return RangeKind::unsatisfiable;
    out.start = *start;
    out.length = end - *start + 1;
    return RangeKind::part;
}

} // namespace

std::string_view contentTypeFor(std::string_view path) {
    struct Type {
        std::string_view ext, type;
    };
    static constexpr Type types[] = {
        {".html", "text/html; charset=utf-8"},
        {".htm", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".txt", "text/plain; charset=utf-8"},
        {".json", "application/json"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".ico", "image/vnd.microsoft.icon"},
        {".webp", "image/webp"},
        {".woff2", "font/woff2"},
    };
    // Only the last path segment counts, so a dot in a directory name is not taken for an
    // extension: "/v1.2/readme" gets the default type.
    size_t slash = path.rfind('/');
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    size_t dot = name.rfind('.');
    if (dot != std::string_view::npos) {
        // The extension starts at the last dot and includes it, as in the table: "app.min.JS"
        // gives ".js".
        const std::string ext = asciiLower(name.substr(dot));
        for (const Type& t : types)
            if (t.ext == ext)
                return t.type;
    }
    return "application/octet-stream";
}

void serveEmbedded(http::Request& request, http::Response& response) {
    // The table holds decoded names; a path that does not decode names nothing in it.
    std::string path = http::percentDecode(request.path).value_or("");
    // Not `path = "/"`: GCC 12 at -O3 takes that for an overlapping copy (a false
    // -Werror=restrict, GCC bug 105329).
    if (path != "/" && !findFile(path) && !isDirectory(path))
        path.assign(1, '/');
    response.set("Cache-Control", "no-cache");

    if (path == "/index.html") {
        response.status = 301;
        // The query goes along, as a browser would expect of a redirect to the same page.
        response.set("Location", request.query.empty() ? std::string("./") : "./?" + request.query);
        return;
    }
    if (path.ends_with('/'))
        path += "index.html";
    const EmbeddedFile* file = findFile(path);
    if (!file) { // a directory without an index page, or a build without static files
        response.status = 404;
        response.set("Content-Type", "text/plain; charset=utf-8");
        response.body = "404 page not found\n";
        return;
    }

    const std::string_view data = file->data;
    response.set("Content-Type", contentTypeFor(file->path));
    response.set("Accept-Ranges", "bytes");
    Range range;
    auto header = request.header("Range");
    // Without a validator of ours, an If-Range can never match: send the whole file.
    RangeKind kind = header && !request.header("If-Range") ? parseRange(*header, data.size(), range)
                                                           : RangeKind::whole;
    switch (kind) {
    case RangeKind::whole:
        response.status = 200;
        response.staticBody = data;
        break;
    case RangeKind::part:
        response.status = 206;
        response.set("Content-Range", fmt::format("bytes {}-{}/{}", range.start,
                                                  range.start + range.length - 1, data.size()));
        response.staticBody = data.substr(range.start, range.length);
        break;
    case RangeKind::unsatisfiable:
        response.status = 416;
        response.set("Content-Range", fmt::format("bytes */{}", data.size()));
        response.set("Content-Type", "text/plain; charset=utf-8");
        response.body = "invalid range: failed to overlap\n";
        break;
    }
}

std::vector<http::Header> securityHeaders() {
    // The content policy allows no inline scripts or styles, so the application must keep both in
    // files of its own; images may also be data: URLs. The last header makes browsers insist on
    // HTTPS for this host for 365 days after each answer.
    return {
        {"X-Content-Type-Options", "nosniff"},
        {"X-Frame-Options", "DENY"},
        {"Referrer-Policy", "same-origin"},
        {"Content-Security-Policy",
         "default-src 'self'; img-src 'self' data:; style-src 'self'; script-src 'self'; "
         "frame-ancestors 'none'; base-uri 'none'; form-action 'self'"},
        {"Strict-Transport-Security", "max-age=31536000"},
    };
}

} // namespace zorna::web

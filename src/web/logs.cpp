// A site's logs for the domain page: the agent reads them, the panel checks the request and
// passes the agent's answer on unchanged.
#include <charconv>
#include <optional>
#include <string>
#include <string_view>

#include "proto/actions.hpp"
#include "web/domains.hpp"
#include "web/endpoint.hpp"
#include "web/http/router.hpp"
#include "web/panel.hpp"

namespace zorna::web {
namespace {

constexpr int64_t defaultLines = 500;

// The first value of `key` in the query, percent-decoded; nullopt when absent. A malformed
// escape is kept as sent, with its "%", which every check below refuses.
std::optional<std::string> queryValue(std::string_view query, std::string_view key) {
    while (!query.empty()) {
        const size_t amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        const size_t eq = pair.find('=');
        if (pair.substr(0, eq) == key) {
            const std::string_view raw = eq == std::string_view::npos ? "" : pair.substr(eq + 1);
            return http::percentDecode(raw).value_or(std::string(raw));
        }
        if (amp == std::string_view::npos)
            break;
        query.remove_prefix(amp + 1);
    }
    return std::nullopt;
}

// Decimal digits only, no sign and no blanks.
std::optional<int64_t> wholeNumber(std::string_view text) {
    int64_t n = 0;
    if (text.empty() || text.size() > 18 || text.front() < '0' || text.front() > '9')
        return std::nullopt;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return n;
}

bool validFileIdentity(std::string_view text) {
    const size_t colon = text.find(':');
    return colon != std::string_view::npos && wholeNumber(text.substr(0, colon)) &&
           wholeNumber(text.substr(colon + 1));
}

// The request's parameters, or the refusal's text.
Result<proto::LogTailParams> tailParams(const http::Request& request, std::string domain,
                                        std::string log) {
    proto::LogTailParams p{std::move(domain), std::move(log), defaultLines, std::nullopt};
    if (auto lines = queryValue(request.query, "lines")) {
        auto n = wholeNumber(*lines);
        if (!n || *n < proto::minLogLines || *n > proto::maxLogLines)
            return fail(ErrorKind::refused, std::string(proto::errLogLines));
        p.lines = *n;
    }
    auto file = queryValue(request.query, "file");
    auto offset = queryValue(request.query, "offset");
    if (!file && !offset)
        return p;
    // An earlier answer for a log that did not exist yet had no identity: file= stays empty.
    if (!file || (!file->empty() && !validFileIdentity(*file)))
        return fail(ErrorKind::refused, std::string(proto::errLogFile));
    auto position = offset ? wholeNumber(*offset) : std::nullopt;
    if (!position)
        return fail(ErrorKind::refused, std::string(proto::errLogOffset));
    p.after = proto::LogPosition{*file, *position};
    return p;
}

void getLog(PanelState& panel, http::Request& request, http::Response& response) {
    auto domain = findOrAnswer404(panel, request, response);
    if (!domain)
        return;
    const std::string log(request.param("log"));
    if (!proto::validLogName(log))
        return writeError(response, 404, proto::errUnknownLog);
    auto params = tailParams(request, domain->name, log);
    if (!params)
        return writeError(response, 400, params.error());
    auto tail = proto::call(proto::actions::logTail, *params);
    if (!tail)
        return writeError(response, 400, tail.error());
    writeJson(response, 200, proto::toJson(*tail));
}

} // namespace

void registerLogRoutes(PanelState& panel, http::Router& router) {
    addAuthRoute(panel, router, "GET", "/api/domains/{name}/logs/{log}", getLog);
}

} // namespace zorna::web

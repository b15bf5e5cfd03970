/*
 * Looks up and edits the headers, cookies and route parameters of a message, kept as plain lists
 * that are scanned in order. Header names match in any case, and the first match wins. Apart from
 * cookie(), which copies, lookups return views or pointers into the message's own strings, so they
 * must not be used after the list has changed. Between requests the header strings move to a spare
 * list, from which later appends take them back with their memory.
 */
#include "web/http/http.hpp"

#include "core/text.hpp"

namespace zorna::http {

std::optional<std::string_view> Request::header(std::string_view name) const {
    for (const Header& h : headers)
        if (equalsIgnoreCase(h.name, name))
            return std::string_view(h.value);
    return std::nullopt;
}

// For `a=1; sid="x y"` and the name sid this returns x y. Cookie names are compared with regard to
// case, unlike header names.
std::optional<std::string> Request::cookie(std::string_view name) const {
    for (const Header& h : headers) {
        if (!equalsIgnoreCase(h.name, "cookie"))
            continue;
        std::string_view rest = h.value;
        while (!rest.empty()) {
            size_t semi = rest.find(';');
            std::string_view pair = trimBlanks(rest.substr(0, semi));
            // Moved on before the pair is judged, so that `continue` goes to the next pair; with
            // no semicolon left it becomes empty and ends the loop.
            rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
            size_t eq = pair.find('=');
            if (eq == std::string_view::npos || trimBlanks(pair.substr(0, eq)) != name)
                continue;
            std::string_view value = trimBlanks(pair.substr(eq + 1));
            // A value may be sent in double quotes; the quotes are not part of it.
            if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
                value = value.substr(1, value.size() - 2);
            return std::string(value);
        }
    }
    return std::nullopt;
}

std::string_view Request::param(std::string_view name) const {
    for (const auto& [key, value] : params)
        if (key == name)
            return value;
    return {};
}

// The first match keeps its place and spelling and later duplicates go: setting X on X, Y, x
// leaves X, Y.
void Response::set(std::string_view name, std::string_view value) {
    bool replaced = false;
    for (auto it = headers.begin(); it != headers.end();) {
        if (!equalsIgnoreCase(it->name, name)) {
            ++it;
        } else if (!replaced) {
            it->value = value;
            replaced = true;
            ++it;
        } else {
            it = headers.erase(it);
        }
    }
    if (!replaced)
        add(name, value);
}

void Response::add(std::string_view name, std::string_view value) {
    appendHeader(headers, spare_, name, value);
}

void Response::reset() {
    status = 200;
    recycleHeaders(headers, spare_);
    body.clear();
    staticBody = {};
    // Also frees whatever the source's closure holds.
    source = nullptr;
    headOnly = false;
}

void appendHeader(std::vector<Header>& headers, std::vector<Header>& spare, std::string_view name,
                  std::string_view value) {
    if (spare.empty()) {
        headers.push_back(Header{std::string(name), std::string(value)});
        return;
    }
    headers.push_back(std::move(spare.back()));
    spare.pop_back();
    headers.back().name.assign(name);
    headers.back().value.assign(value);
}

void recycleHeaders(std::vector<Header>& headers, std::vector<Header>& spare) {
    // A bounded pool: a request with hundreds of headers must not pin them for ever.
    for (Header& h : headers)
        if (spare.size() < 64)
            spare.push_back(std::move(h));
    headers.clear();
}

const std::string* Response::get(std::string_view name) const {
    for (const Header& h : headers)
        if (equalsIgnoreCase(h.name, name))
            return &h.value;
    return nullptr;
}

} // namespace zorna::http

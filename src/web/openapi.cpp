// The OpenAPI document: the router's table joined with the rows of apiOperations.
#include "web/openapi.hpp"
#include "web/session.hpp"

#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>

#include "paths/build_settings.hpp"
#include "web/endpoint.hpp"
#include "web/panel.hpp"

namespace zorna::web {
namespace {

// Joins two sources into one OpenAPI text: the router's table says which routes exist and who may
// call them, the operation rows say what they take and answer. apiDescription() matches both by
// method and path, fails when either side has an entry the other lacks, and otherwise has
// operation() build one JSON object per route. The access string and the method decide the added
// error answers, the security requirements and the access sentence, so these must change together.
// registerOpenApiRoute() then serves the finished text. The registration comes first, since the
// route is itself part of the table being described.
constexpr std::string_view sessionScheme = "session";
// These names are the keys under securitySchemes in components() and the references in security();
// OpenAPI resolves a requirement by that exact key.
constexpr std::string_view headerScheme = "panelHeader";
constexpr std::string_view tokenScheme = "apiToken";

std::string lowerMethod(std::string_view method) {
    std::string out(method);
    // The parameter is unsigned char because tolower is undefined for negative char values.
    std::ranges::transform(out, out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

// Decides the token scope only. The session header goes by GET alone, so HEAD reads for a token
// yet needs the header for a session.
bool readsOnly(std::string_view method) {
    return method == "GET" || method == "HEAD";
}

// Rows and served routes both get their key here, so they meet only if method and pattern are
// equal to the letter, as in "GET /api/jobs/{id}".
std::string keyOf(std::string_view method, std::string_view path) {
    return std::string(method) + " " + std::string(path);
}

ojson errorContent() {
    return ojson{{"application/json", {{"schema", errorSchemaRef()}}}};
}

// Adds an answer; a status named twice (the route's own and the access check's) is one answer
// whose description tells both.
void addAnswer(ojson& responses, int status, std::string_view description, const ojson& schema,
               const std::vector<std::string>& contentTypes) {
    const std::string key = std::to_string(status);
    if (responses.contains(key)) {
        // Only the text grows; the schema and content types of the first answer with this status
        // stay, and those passed now are dropped.
        std::string& text = responses[key]["description"].get_ref<std::string&>();
        text += "; ";
        text += description;
        return;
    }
    ojson answer{{"description", description}};
    // A null schema leaves out "content" altogether, which in OpenAPI means an answer without a
    // body.
    if (!schema.is_null()) {
        answer["content"] = ojson::object();
        for (const std::string& type : contentTypes)
            answer["content"][type] = {{"schema", schema}};
    }
    responses[key] = std::move(answer);
}

// Joins texts as addAnswer() does, but a new status always gets the error schema. An answer the
// row gave without a body keeps having none.
void addError(ojson& responses, int status, std::string_view description) {
    const std::string key = std::to_string(status);
    if (!responses.contains(key)) {
        responses[key] = ojson{{"description", description}, {"content", errorContent()}};
        return;
    }
    std::string& text = responses[key]["description"].get_ref<std::string&>();
    text += "; ";
    text += description;
}

// The answers of the access check in front of the handler.
void addAccessAnswers(ojson& responses, std::string_view access, std::string_view method) {
    // An empty access string means no check runs in front of the handler, so the row's own answers
    // are the whole list.
    if (access.empty())
        return;
    addError(responses, 400,
             "„Sitzung und API-Zugang zugleich“: Cookie und API-Zugang in einer "
             "Anfrage");
    addError(responses, 401,
             access == accessLogin
                 ? "„nicht angemeldet“, „Sitzung abgelaufen“ oder „API-Zugang ungültig“"
                 : "„nicht angemeldet“ oder „Sitzung abgelaufen“");
    // HEAD falls under this too, unlike in readsOnly(); the test must stay equal to the one in
    // security().
    if (method != "GET")
        addError(responses, 403, "„Anfrage abgelehnt“: X-Requested-With: panel fehlt zur Sitzung");
    if (access == accessSession)
        addError(responses, 403, "„mit einem API-Zugang nicht erlaubt“");
    if (access == accessLogin) {
        // A POST open to tokens thus has two reasons for 403, which addError() joins into one
        // description; a GET open to tokens gets no 403 here.
        if (!readsOnly(method))
            addError(responses, 403, "„API-Zugang nur lesend“");
        addError(responses, 429, "zu viele ungültige API-Zugänge von dieser Adresse");
    }
}

// Schemes inside one object must all be met at once; alternatives are separate objects in the
// array that security() returns.
ojson requirement(std::initializer_list<std::pair<std::string_view, ojson>> schemes) {
    ojson out = ojson::object();
    for (const auto& [name, scopes] : schemes)
        out[std::string(name)] = scopes;
    return out;
}

ojson security(std::string_view access, std::string_view method) {
    // An empty array is OpenAPI's way to say that no credentials are needed.
    if (access.empty())
        return ojson::array();
    const ojson none = ojson::array();
    ojson session = method == "GET" ? requirement({{sessionScheme, none}})
                                    : requirement({{sessionScheme, none}, {headerScheme, none}});
    // For a POST open to both this ends as [{session, panelHeader}, {apiToken: ["write"]}]: cookie
    // plus header, or a token alone.
    ojson out = ojson::array({session});
    if (access == accessLogin)
        out.push_back(
            requirement({{tokenScheme, ojson::array({readsOnly(method) ? "read" : "write"})}}));
    return out;
}

std::string accessText(std::string_view access, std::string_view method) {
    if (access.empty())
        return "Ohne Anmeldung.";
    if (access == accessSession)
        return "Nur mit einer Sitzung: ein API-Zugang wird abgelehnt (403 „mit einem API-Zugang "
               "nicht erlaubt“).";
    // Reached for any access value that is neither empty nor accessSession. A write token also
    // covers reading, so both scopes are named for reads.
    return readsOnly(method) ? "Sitzung oder API-Zugang mit Umfang read oder write."
                             : "Sitzung oder API-Zugang mit Umfang write.";
}

std::string parameterText(std::string_view name) {
    if (name == "name")
        return "der Name (einer Domain oder Datenbank)";
    if (name == "id")
        return "die Kennung";
    if (name == "log")
        return "das Protokoll: access, error oder php";
    if (name == "path")
        return "ein Pfad ohne eigene Route";
    // A parameter without a text of its own is described by its bare name, so a new one still
    // yields a valid document.
    return std::string(name);
}

// Path parameters come first, in the order of the pattern, then the query's. Every '{' is expected
// to have its '}'.
ojson parameters(std::string_view pattern, const std::vector<ApiQuery>& query) {
    ojson out = ojson::array();
    for (size_t open = pattern.find('{'); open != std::string_view::npos;
         open = pattern.find('{', open + 1)) {
        const size_t close = pattern.find('}', open);
        // For "/{path}" open is 1 and close is 6, so 4 characters from index 2 give "path".
        const std::string_view name = pattern.substr(open + 1, close - open - 1);
        out.push_back({{"name", name},
                       {"in", "path"},
                       {"required", true},
                       {"description", parameterText(name)},
                       {"schema", {{"type", "string"}, {"minLength", 1}}}});
    }
    for (const ApiQuery& q : query)
        out.push_back({{"name", q.name},
                       {"in", "query"},
                       {"required", q.required},
                       {"description", q.description},
                       {"schema", q.schema}});
    return out;
}

ojson operation(const ApiOperation& row, std::string_view method, std::string_view access) {
    ojson op{{"summary", row.summary}, {"description", accessText(access, method)}};
    ojson params = parameters(row.path, row.query);
    if (!params.empty())
        op["parameters"] = std::move(params);
    // bodyType matters only when there is a body; an empty one stands for JSON.
    if (row.body)
        op["requestBody"] = {{"required", true},
                             {"content",
                              {{row.bodyType.empty() ? "application/json" : row.bodyType,
                                {{"schema", *row.body}}}}}};
    ojson responses = ojson::object();
    // The row's answers go in before those of the access check, so in a joined description the
    // route's own reason is read first.
    for (const ApiAnswer& a : row.answers)
        addAnswer(responses, a.status, a.description, a.schema, a.contentTypes);
    addAccessAnswers(responses, access, method);
    // By status, as a reader looks them up; three digits each, so the text order is the number's.
    std::map<std::string, ojson> byStatus;
    // Moves the answers out, leaving responses with empty values; it is not read again.
    for (auto& [status, answer] : responses.items())
        byStatus.emplace(status, std::move(answer));
    ojson sorted = ojson::object();
    for (auto& [status, answer] : byStatus)
        sorted[status] = std::move(answer);
    op["responses"] = std::move(sorted);
    op["security"] = security(access, method);
    return op;
}

// HEAD of a GET route: its answers without their bodies, checked as a method other than GET.
ojson headOperation(const ApiOperation& row, std::string_view access) {
    // Passing "HEAD" gives the read scope for tokens but the header requirement for sessions.
    ojson op = operation(row, "HEAD", access);
    op["summary"] = row.summary + " (nur Kopfzeilen)";
    // Erasing a key that is absent does nothing, so answers without a body pass through unchanged.
    for (auto& [status, answer] : op["responses"].items())
        answer.erase("content");
    return op;
}

ojson components() {
    ojson error{{"type", "object"},
                {"properties", {{"error", {{"type", "string"}}}}},
                {"required", ojson::array({"error"})},
                {"additionalProperties", false}};
    ojson schemes = ojson::object();
    // The cookie's name is taken from cookieName(), so the document follows the session code.
    schemes[std::string(sessionScheme)] = {
        {"type", "apiKey"},
        {"in", "cookie"},
        {"name", cookieName()},
        {"description", "Die Sitzung aus POST /api/login. Jede Anfrage außer GET braucht dazu die "
                        "Kopfzeile X-Requested-With: panel (panelHeader)."}};
    schemes[std::string(headerScheme)] = {
        {"type", "apiKey"},
        {"in", "header"},
        {"name", "X-Requested-With"},
        {"description", "Der Wert „panel“, genau so geschrieben; nur zu einer Sitzung."}};
    schemes[std::string(tokenScheme)] = {
        {"type", "http"},
        {"scheme", "bearer"},
        {"description",
         "Authorization: Bearer zt_…, angelegt unter Konto → API-Zugänge, ohne Cookie und ohne "
         "X-Requested-With. Umfang read: GET und HEAD; write: alles außer den eigenen "
         "Kontoeinstellungen."}};
    return {{"schemas", {{"Error", std::move(error)}}}, {"securitySchemes", std::move(schemes)}};
}

// With two keys this gives "ohne Beschreibung: GET /a, POST /b".
std::string missingText(std::string_view what, const std::vector<std::string>& keys) {
    std::string out(what);
    for (size_t i = 0; i < keys.size(); ++i)
        out += (i == 0 ? " " : ", ") + keys[i];
    return out;
}

} // namespace

ojson errorSchemaRef() {
    return {{"$ref", "#/components/schemas/Error"}};
}

Result<std::string> apiDescription(const http::Router& router,
                                   const std::vector<ApiOperation>& operations) {
    // Holds pointers into operations, which outlives the call. Of two rows with the same key the
    // first is kept.
    std::map<std::string, const ApiOperation*> rows;
    for (const ApiOperation& row : operations)
        rows.emplace(keyOf(row.method, row.path), &row);

    struct Served {
        std::string method;
        std::string path;
        std::string access;
    };
    std::vector<Served> served;
    for (const http::RouteEntry& route : router.table())
        served.push_back({route.method, route.pattern, std::string(route.options.access)});
    // The fallback is not in the router's table, so it is added by hand, under the pattern its row
    // uses and without an access check.
    if (router.hasFallback())
        served.push_back({"GET", std::string(fallbackPattern), ""});

    std::vector<std::string> undescribed;
    std::set<std::string> used;
    std::map<std::string, ojson> paths;
    for (const Served& s : served) {
        const std::string key = keyOf(s.method, s.path);
        auto it = rows.find(key);
        if (it == rows.end()) {
            // Collected rather than returned at once, so that one failed start names every gap.
            undescribed.push_back(key);
            continue;
        }
        used.insert(key);
        ojson& item = paths[s.path];
        // A path seen for the first time has a null value in the map; later methods of the same
        // path join the existing object.
        if (item.is_null())
            item = ojson::object();
        // OpenAPI's path items use lower-case method names, while the router and the rows use
        // upper case.
        item[lowerMethod(s.method)] = operation(*it->second, s.method, s.access);
        if (s.method == "GET")
            item["head"] = headOperation(*it->second, s.access);
    }
    std::vector<std::string> unserved;
    // Whatever no served route has claimed is a row for a route that was renamed, removed or never
    // registered.
    for (const auto& [key, row] : rows)
        if (!used.contains(key))
            unserved.push_back(key);
    if (!undescribed.empty() || !unserved.empty()) {
        std::string text = "API-Beschreibung unvollständig:";
        if (!undescribed.empty())
            text += fmt::format(" {}.", missingText("ohne Beschreibung:", undescribed));
        if (!unserved.empty())
            text +=
                fmt::format(" {}.", missingText("beschrieben, aber nicht vorhanden:", unserved));
        return fail(text);
    }

    ojson doc = ojson::object();
    doc["openapi"] = "3.1.0";
    doc["info"] = {{"title", fmt::format("{} API", build::displayName)},
                   {"version", std::string(build::version)},
                   {"description", "Die JSON-Schnittstelle des Panels. Fehler antworten mit "
                                   "{\"error\": Text}; HEAD antwortet wie GET ohne Inhalt."}};
    ojson pathsOut = ojson::object();
    // The std::map has ordered the paths by text, so the output doesn't depend on the order of
    // registration.
    for (auto& [path, item] : paths)
        pathsOut[path] = std::move(item);
    doc["paths"] = std::move(pathsOut);
    doc["components"] = components();
    return jsonCompact(doc) + '\n';
}

// The lambda keeps a reference: the string must outlive the router, and it may be filled after
// this call, once the table is complete.
void registerOpenApiRoute(http::Router& router, const std::string& document) {
    router.add("GET", "/api/openapi.json",
               [&document](http::Request&, http::Response& res) {
                   res.status = 200;
                   res.set("Content-Type", "application/json; charset=utf-8");
                   // Caches may not keep the answer, so a client doesn't read an older panel's
                   // description after an update.
                   res.set("Cache-Control", "no-store");
                   res.staticBody = document;
               },
               {.runInline = true});
}

} // namespace zorna::web

// The database endpoints: list, create, new password, delete. The agent does the work on the
// server; the store only tells which domain a database belongs to. Passwords pass through
// to the browser and are kept nowhere.
#include <optional>
#include <vector>

#include "proto/actions.hpp"
#include "store/store.hpp"
#include "web/answers.hpp"
#include "web/endpoint.hpp"
#include "web/panel.hpp"

namespace zorna::web {
namespace {

constexpr std::string_view errDomainNotFound = "Domain nicht gefunden";

// `name` is the short name as typed; the full database name comes back from the agent.
struct CreateBody {
    std::string domain;
    std::string name;
};
constexpr auto jsonFields(const CreateBody&) {
    return std::tuple{field("domain", &CreateBody::domain), field("name", &CreateBody::name)};
}

// Answers a refusal from the agent: a missing or existing database has a status of its own
// (its kind's); everything else (MariaDB missing included) is 400.
void writeRefusal(http::Response& response, const Error& e) {
    writeError(response, 400, e);
}

void listDatabases(PanelState& panel, http::Request&, http::Response& response) {
    proto::DbList list;
    bool installed = true;
    if (auto r = proto::call(proto::actions::dbList); !r) {
        // "Unavailable" is a normal state here: the answer is still 200, with `installed` false
        // and an empty list. Other errors from the agent become 502.
        if (r.error().kind() != ErrorKind::unavailable)
            return writeError(response, 502, r.error());
        installed = false;
    } else {
        list = std::move(*r);
    }
    // Each database's domain by its name's prefix, the stored system user without "w_".
    std::vector<std::pair<std::string, std::string>> prefixes = panel.st.view([](const auto& d) {
        // The pairs are copied out, so the matching below works on its own data after the view has
        // ended.
        std::vector<std::pair<std::string, std::string>> out;
        for (const store::Domain& domain : d.domains.value_or(std::vector<store::Domain>{}))
            if (std::string prefix = proto::dbPrefix(domain.sysUser); !prefix.empty())
                out.emplace_back(prefix + "_", domain.name);
        return out;
    });
    DatabaseList out{.installed = installed, .socket = proto::dbSocket()};
    for (const proto::DbInfo& db : list.databases) {
        DatabaseEntry& entry = out.databases.emplace_back(
            DatabaseEntry{.name = db.name, .user = db.user, .size = db.size});
        // The name is cut after its last underscore and that whole part must equal a prefix:
        // "example_com_shop" gives "example_com_". Comparing for equality keeps a domain with the
        // prefix "example_" from claiming this database, as a plain starts-with test would.
        const size_t cut = db.name.rfind('_');
        for (const auto& [prefix, name] : prefixes)
            if (cut != std::string::npos && db.name.substr(0, cut + 1) == prefix) {
                // The first matching domain wins. Without a match, or without an underscore in the
                // name, the entry's domain keeps its default.
                entry.domain = name;
                break;
            }
    }
    writeJson(response, 200, toJson(out));
}

void createDatabase(PanelState& panel, http::Request& request, http::Response& response) {
    CreateBody body;
    if (auto r = readJsonBody(request, body); !r)
        return writeError(response, 400, r.error());
    // Checked before the store and the agent are asked, so a malformed name costs neither a lookup
    // nor a call.
    if (!proto::validDbShortName(body.name))
        return writeError(response, 400, proto::errDbNameInvalid);
    // Copies the system user out of the store, so the agent call below runs after the view has
    // ended. An empty optional means the domain is unknown.
    auto sysUser = panel.st.view([&](const store::Data& d) -> std::optional<std::string> {
        int i = store::findDomain(d, body.domain);
        // This must come before `d.domains` is dereferenced: the list is optional, and a valid
        // index proves that it is there.
        if (i < 0)
            return std::nullopt;
        return (*d.domains)[static_cast<size_t>(i)].sysUser;
    });
    if (!sysUser)
        return writeError(response, 404, errDomainNotFound);

    auto made = proto::call(proto::actions::dbCreate, proto::DbCreateParams{*sysUser, body.name});
    if (!made)
        return writeRefusal(response, made.error());
    // Logged once the agent has succeeded, with the name it reports; the password stays out of the
    // activity text.
    logAct(panel, currentUser(request), "Datenbank " + made->name + " angelegt");

    // The browser gets the password in this answer. Since it is not stored, a lost one can be
    // replaced through newPassword but not looked up.
    writeJson(response, 201,
              toJson(DatabaseCreated{.name = made->name,
                                     .user = made->user,
                                     .password = made->password,
                                     .socket = proto::dbSocket()}));
}

// The database named in the path, or an answer that it is malformed.
std::optional<std::string> pathName(http::Request& request, http::Response& response) {
    std::string name(request.param("name"));
    if (!proto::validDbName(name)) {
        // The answer is already written when nullopt is returned, so callers just return and must
        // not write another.
        writeError(response, 400, proto::errDbNameInvalid);
        return std::nullopt;
    }
    return name;
}

void newPassword(PanelState& panel, http::Request& request, http::Response& response) {
    auto name = pathName(request, response);
    if (!name)
        return;
    // The store is not consulted: whether the database exists is for the agent to say, and its
    // refusal goes through writeRefusal.
    auto made = proto::call(proto::actions::dbPassword, proto::DbNameParams{*name});
    if (!made)
        return writeRefusal(response, made.error());
    logAct(panel, currentUser(request), "Passwort für Datenbank " + *name + " neu gesetzt");
    writeJson(response, 200, ojson{{"password", made->password}});
}

void deleteDatabase(PanelState& panel, http::Request& request, http::Response& response) {
    auto name = pathName(request, response);
    if (!name)
        return;
    auto deleted = proto::call(proto::actions::dbDelete, proto::DbNameParams{*name});
    if (!deleted)
        return writeRefusal(response, deleted.error());
    // The activity text names the dump the agent reports, so the backup can still be found after
    // the database is gone.
    logAct(panel, currentUser(request),
           "Datenbank " + *name + " gelöscht (Sicherung " + deleted->dump + ")");
    writeJson(response, 200, proto::toJson(*deleted));
}

} // namespace

void registerDatabaseRoutes(PanelState& panel, http::Router& router) {
    addAuthRoute(panel, router, "GET", "/api/databases", listDatabases);
    addAuthRoute(panel, router, "POST", "/api/databases", createDatabase);
    // pathName reads the `{name}` part by that very name through request.param("name"), so both
    // must change together.
    addAuthRoute(panel, router, "POST", "/api/databases/{name}/password", newPassword);
    addAuthRoute(panel, router, "DELETE", "/api/databases/{name}", deleteDatabase);
}

} // namespace zorna::web

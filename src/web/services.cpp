// Service states and actions, the package jobs and the job state the browser polls.
#include <map>
#include <optional>
#include <vector>

#include "proto/protocol.hpp"
#include "proto/records.hpp"
#include "store/store.hpp"
#include "web/endpoint.hpp"
#include "web/jobs.hpp"
#include "web/panel.hpp"

namespace zorna::web {
namespace {

using AgentResult = std::map<std::string, std::string>;

struct ServiceActionBody {
    std::string name;
    std::string op;
};
Result<> readJson(const json& object, ServiceActionBody& out) {
    TRY(readField(object, "name", out.name));
    return readField(object, "op", out.op);
}

void services(PanelState&, http::Request&, http::Response& response) {
    std::optional<std::vector<proto::ServiceInfo>> list;
    if (auto r = proto::call("services.list", std::nullopt, list); !r)
        return writeError(response, 502, r.error().message());
    if (!list)
        return writeJSON(response, 200, nullptr);
    ojson out = ojson::array();
    for (const auto& s : *list)
        out.push_back(proto::toJson(s));
    writeJSON(response, 200, out);
}

void serviceAction(PanelState& panel, http::Request& request, http::Response& response) {
    ServiceActionBody body;
    if (auto r = readJSON(request, body); !r)
        return writeError(response, 400, r.error().message());
    // Name and operation are the agent's to check against its allow-list.
    ojson params = ojson::object();
    params["Name"] = body.name;
    params["Op"] = body.op;
    if (auto r = proto::call("service.action", params); !r)
        return writeError(response, 400, r.error().message());
    logAct(panel, currentUser(request), "Dienst " + body.name + ": " + body.op);
    writeJSON(response, 200, ojson{{"ok", true}});
}

struct AptJob {
    std::string_view action;
    std::string_view path;
    std::string_view doneText;
};
constexpr AptJob aptJobs[] = {
    {"apt.check", "/api/updates/apt-check", "Paketquellen geprüft"},
    {"apt.upgrade", "/api/updates/apt-upgrade", "Systempakete aktualisiert"},
};

// Runs in the watcher's thread once the package job has ended.
void recordAptJob(store::Store& st, const std::string& user, std::string_view doneText,
                  const proto::Job& job) {
    (void)st.update([&](store::Data& d) -> Result<> {
        if (job.status == proto::jobDone) {
            d.settings[std::string(store::settingAptResult)] =
                job.result ? jsonCompact(*job.result) : std::string();
            store::logActivity(d, user, doneText);
        } else {
            store::logActivity(d, user, "Systemupdate fehlgeschlagen: " + job.error);
        }
        return {};
    });
}

http::Handler aptJob(PanelState& panel, const AptJob& row) {
    return [&panel, row](http::Request& request, http::Response& response) {
        AgentResult result;
        if (auto r = proto::call(row.action, std::nullopt, result); !r)
            return writeError(response, 502, r.error().message());
        std::string user = currentUser(request);
        panel.watcher.watch(result["job"], [&st = panel.st, user, row](const proto::Job& job) {
            recordAptJob(st, user, row.doneText, job);
        });
        writeJSON(response, 202, ojson(result));
    };
}

void jobState(PanelState&, http::Request& request, http::Response& response) {
    ojson params = ojson::object();
    params["id"] = std::string(request.param("id"));
    proto::Job job;
    if (auto r = proto::call("job.get", params, job); !r)
        return writeError(response, 404, r.error().message());
    writeJSON(response, 200, proto::toJson(job));
}

} // namespace

void registerServiceRoutes(PanelState& panel, http::Router& router) {
    addAuthRoute(panel, router, "GET", "/api/services", services);
    addAuthRoute(panel, router, "POST", "/api/services/action", serviceAction);
    addAuthRoute(panel, router, "GET", "/api/jobs/{id}", jobState);
    for (const AptJob& row : aptJobs)
        router.add("POST", row.path, auth(panel, aptJob(panel, row)));
}

} // namespace zorna::web

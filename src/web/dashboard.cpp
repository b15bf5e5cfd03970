// GET /api/dashboard: system figures, service states, domain counts, recent activity and the
// last package report in one answer. None of its sources makes it fail.
#include <optional>
#include <vector>

#include "paths/build_settings.hpp"
#include "proto/actions.hpp"
#include "store/store.hpp"
#include "web/apt_setting.hpp"
#include "web/endpoint.hpp"
#include "web/panel.hpp"
#include "web/sysinfo.hpp"

namespace zorna::web {
namespace {

constexpr size_t dashboardActivity = 8;

struct StoreFigures {
    size_t domains = 0;
    size_t ssl = 0;
    std::vector<store::Activity> activity;
    std::string aptResult;
};

StoreFigures readStoreFigures(const store::Store& st) {
    return st.view([](const store::Data& d) {
        StoreFigures f;
        if (d.domains) {
            f.domains = d.domains->size();
            for (const auto& domain : *d.domains)
                f.ssl += domain.ssl ? 1 : 0;
        }
        if (d.activity) {
            size_t n = std::min(d.activity->size(), dashboardActivity);
            f.activity.assign(d.activity->begin(), d.activity->begin() + static_cast<long>(n));
        }
        if (auto it = d.settings.find(std::string(store::settingAptResult)); it != d.settings.end())
            f.aptResult = it->second;
        return f;
    });
}

void dashboard(PanelState& panel, http::Request&, http::Response& response) {
    // The CPU sample and the agent call run before the store is touched: no lock is held
    // while this request waits.
    SysInfo sys = readSysInfo();

    proto::ListOrNull<proto::ServiceInfo> services;
    std::optional<std::string> agentError;
    if (auto r = proto::call(proto::actions::servicesList); !r)
        agentError = r.error().message();
    else
        services = std::move(*r);

    StoreFigures figures = readStoreFigures(panel.st);

    // Keys in ascending order, as for every map the API writes.
    ojson out = ojson::object();
    if (figures.activity.empty()) {
        out["activity"] = nullptr;
    } else {
        ojson list = ojson::array();
        for (const auto& entry : figures.activity)
            list.push_back(store::toJson(entry));
        out["activity"] = std::move(list);
    }
    if (agentError)
        out["agent_error"] = *agentError;
    if (!figures.aptResult.empty())
        out["apt"] = proto::toJson(decodeAptSetting(figures.aptResult));
    out["domains"] = ojson{{"ssl", figures.ssl}, {"total", figures.domains}};
    out["level"] = std::string(build::level);
    if (services && !services->empty()) {
        ojson list = ojson::array();
        for (const auto& s : *services)
            list.push_back(proto::toJson(s));
        out["services"] = std::move(list);
    } else {
        out["services"] = nullptr;
    }
    out["sys"] = toJson(sys);
    out["version"] = std::string(build::version);
    writeJSON(response, 200, out);
}

} // namespace

void registerDashboardRoutes(PanelState& panel, http::Router& router) {
    addAuthRoute(panel, router, "GET", "/api/dashboard", dashboard);
}

} // namespace zorna::web

// GET /api/dashboard: system figures, service states, domain counts, recent activity and the
// last package report in one answer. None of its sources makes it fail.
#include <algorithm>
#include <optional>
#include <vector>

#include "paths/build_settings.hpp"
#include "proto/actions.hpp"
#include "store/store.hpp"
#include "web/answers.hpp"
#include "web/apt_setting.hpp"
#include "web/endpoint.hpp"
#include "web/panel.hpp"
#include "web/sysinfo.hpp"

namespace zorna::web {
namespace {

constexpr size_t dashboardActivity = 8;

struct StoreFigures {
    DomainCounts domains;
    std::optional<std::vector<ActivityEntry>> activity;
    std::string aptResult;
};

StoreFigures readStoreFigures(const store::Store& st) {
    return st.view([](const store::Data& d) {
        StoreFigures f;
        if (d.domains) {
            f.domains.total = d.domains->size();
            f.domains.ssl =
                static_cast<size_t>(std::ranges::count(*d.domains, true, &store::Domain::ssl));
        }
        f.activity = recentActivity(d.activity, dashboardActivity);
        if (auto it = d.settings.find(std::string(store::settingAptResult)); it != d.settings.end())
            f.aptResult = it->second;
        return f;
    });
}

void dashboard(PanelState& panel, http::Request&, http::Response& response) {
    Dashboard out;
    // The CPU sample and the agent call run before the store is touched: no lock is held
    // while this request waits.
    out.sys = readSysInfo();
    auto services = proto::call(proto::actions::servicesList);
    if (!services)
        out.agentError = services.error().message();
    else if (const auto& list = *services; list.has_value() && !list->empty())
        out.services = std::move(*services);

    StoreFigures figures = readStoreFigures(panel.st);
    out.activity = std::move(figures.activity);
    if (!figures.aptResult.empty())
        out.apt = decodeAptSetting(figures.aptResult);
    out.domains = figures.domains;
    out.level = build::level;
    out.version = build::version;
    writeJson(response, 200, toJson(out));
}

} // namespace

void registerDashboardRoutes(PanelState& panel, http::Router& router) {
    addAuthRoute(panel, router, "GET", "/api/dashboard", dashboard);
}

} // namespace zorna::web

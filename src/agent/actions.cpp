#include "agent/databases.hpp"
#include "agent/domains.hpp"
#include "agent/jobs.hpp"
#include "agent/panel_update.hpp"
#include "agent/server.hpp"
#include "paths/paths.hpp"

namespace zorna::agent {
namespace {

Result<ojson> ping(const json&) {
    ojson out = ojson::object();
    out["version"] = build::version;
    return out;
}

} // namespace

void registerAllActions() {
    registerAction("ping", ping);
    registerDomainActions();
    registerJobActions();
    registerPanelUpdateActions();
    registerDatabaseActions();
}

} // namespace zorna::agent

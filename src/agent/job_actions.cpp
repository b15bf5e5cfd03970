/*
 * Binds the agent's action names to the functions that carry them out; the server looks up a
 * request's action string among these entries, and registering a name twice keeps the later
 * handler.
 */
#include "agent/certs.hpp"
#include "agent/jobs.hpp"
#include "agent/packages.hpp"
#include "agent/server.hpp"
#include "agent/services.hpp"

namespace zorna::agent {

void registerJobActions() {
    registerAction("ssl.issue", sslIssue);
    registerAction("services.list", servicesList);
    registerAction("service.action", serviceAction);
    registerAction("php.versions", phpVersionsAction);
    registerAction("job.get", jobGet);
    registerAction("apt.check", aptCheck);
    registerAction("apt.upgrade", aptUpgrade);
}

} // namespace zorna::agent

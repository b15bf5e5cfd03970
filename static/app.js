// The panel's browser application: the entry module. It joins the views to the router and
// starts the application.
import { api } from "./js/api.js";
import { watchModal } from "./js/ui.js";
import { route, state, views } from "./js/shell.js";
import { viewAccount } from "./js/account.js";
import { viewBackups } from "./js/backups.js";
import { viewDashboard } from "./js/dashboard.js";
import { viewDatabases } from "./js/databases.js";
import { viewDomain } from "./js/domain.js";
import { viewDomains } from "./js/domains.js";
import { viewServices } from "./js/services.js";
import { viewUpdates } from "./js/updates.js";

Object.assign(views, {
  dashboard: viewDashboard,
  services: viewServices,
  // "#/domains/<name>" is the page of one domain; deeper fragments fall back to the list.
  domains: (name, ...more) => (name && !more.length ? viewDomain(name) : viewDomains()),
  databases: viewDatabases,
  updates: viewUpdates,
  backups: viewBackups,
  account: viewAccount,
});

async function start() {
  watchModal();
  window.addEventListener("hashchange", route);
  try {
    const res = await fetch("/api/info");
    const info = await res.json();
    if (res.ok && info && typeof info === "object") state.info = info;
  } catch {
    // Keep the default record.
  }
  try {
    const me = await api("GET", "/api/me");
    state.user = me.user;
  } catch {
    return;
  }
  route();
}

start();

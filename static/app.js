// The panel's browser application: the entry module. It joins the views to the router, starts
// the application and offers the core functions on `window` for the page's other scripts.
import { ApiError, api } from "./js/api.js";
import { esc, fmtBytes, fmtDate, fmtDay, fmtUptime, pct } from "./js/format.js";
import { $, bar, confirmBox, jobModal, openModal, paintBars, toast, watchModal } from "./js/ui.js";
import { route, shell, showLogin, state, stopTimer, views } from "./js/shell.js";
import { viewAccount } from "./js/account.js";
import { viewDashboard } from "./js/dashboard.js";
import { viewDatabases } from "./js/databases.js";
import { viewDomains } from "./js/domains.js";
import { viewServices } from "./js/services.js";
import { viewUpdates } from "./js/updates.js";

Object.assign(views, {
  dashboard: viewDashboard,
  services: viewServices,
  domains: viewDomains,
  databases: viewDatabases,
  updates: viewUpdates,
  account: viewAccount,
});

Object.assign(window, {
  $, esc, fmtBytes, pct, fmtDate, fmtDay, fmtUptime, api, ApiError, toast, bar, paintBars,
  stopTimer, openModal, confirmBox, jobModal, showLogin, shell, route,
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

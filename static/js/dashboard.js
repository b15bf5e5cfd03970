// The dashboard: resource figures, services, updates and the latest activity, refreshed while shown.
import { api } from "./api.js";
import { esc, fmtBytes, fmtDate, fmtUptime, pct } from "./format.js";
import { $, bar, head, keepPlace, paintBars } from "./ui.js";
import { shell, state } from "./shell.js";
import { bindServiceButtons, svcTable } from "./services.js";
import { mountCharts } from "./charts.js";

function statCard(label, value, barHtml, sub) {
  return (
    `<div class="card pad stat"><div class="lbl">${esc(label)}</div>` +
    `<div class="val">${esc(value)}</div>${barHtml}<div class="sub">${esc(sub)}</div></div>`
  );
}

function aptSummary(apt) {
  if (!apt) return '<span class="muted">nicht geprüft</span>';
  const packages = Array.isArray(apt.packages) ? apt.packages : [];
  if (!packages.length) return '<span class="b ok">aktuell</span>';
  const security = packages.filter((p) => p.security).length;
  let html = `<strong>${packages.length}</strong>`;
  if (security) html += ` <span class="b bad">${security} Sicherheit</span>`;
  return html;
}

// An entry's text, after the login that caused it; entries of the system itself name none.
function activityLine(a) {
  return a.user && a.user !== "system" ? `${a.user}: ${a.text}` : a.text;
}

function dashboardHtml(d) {
  const s = d.sys || {};
  const domains = d.domains || {};
  const cpu = Math.round(Number(s.cpu_pct) || 0);
  const mem = pct(s.mem_used, s.mem_total);
  const disk = pct(s.disk_used, s.disk_total);
  let html = "";
  if (d.agent_error) html += `<div class="note bad">${esc(d.agent_error)}</div>`;
  html +=
    `<section class="grid4" aria-label="Ressourcen">` +
    statCard("CPU-Last", cpu + " %", bar(cpu), `${s.cpus ?? 0} Kerne · Load ${s.load ?? ""}`) +
    statCard(
      "Arbeitsspeicher",
      fmtBytes(s.mem_used) + " / " + fmtBytes(s.mem_total),
      bar(mem),
      "Swap " + fmtBytes(s.swap_used) + " / " + fmtBytes(s.swap_total),
    ) +
    statCard(
      "Speicherplatz /",
      fmtBytes(s.disk_used) + " / " + fmtBytes(s.disk_total),
      bar(disk),
      disk + " % belegt",
    ) +
    statCard(
      "Laufzeit",
      fmtUptime(s.uptime_sec),
      "",
      `${domains.total ?? 0} Domains · ${domains.ssl ?? 0} mit SSL`,
    ) +
    `</section>`;
  html +=
    `<div class="row">` +
    `<div class="card col2"><div class="ch"><h2>Dienste</h2>` +
    `<a href="#/services">Alle verwalten →</a></div>${svcTable(d.services)}</div>` +
    `<div class="col1"><div class="card"><div class="ch"><h2>Updates</h2></div>` +
    `<div class="pad stack"><div>` +
    `<div class="kv"><span>${esc(state.info.name)}</span>` +
    `<span class="mono">${esc(d.version)} · Stand ${esc(d.level)}</span></div>` +
    `<div class="kv"><span>Systempakete</span><span>${aptSummary(d.apt)}</span></div>` +
    `</div><div><a class="btn" href="#/updates">Zu den Updates</a></div></div></div></div>` +
    `</div>`;
  const activity = Array.isArray(d.activity) ? d.activity : [];
  const rows = activity.length
    ? activity
        .map((a) => `<div class="act"><span class="t">${esc(fmtDate(a.time))}</span><span>${esc(activityLine(a))}</span></div>`)
        .join("")
    : '<div class="empty">Noch keine Aktivitäten</div>';
  html += `<div class="card"><div class="ch"><h2>Letzte Aktivitäten</h2></div><div class="pad">${rows}</div></div>`;
  return html;
}

export async function viewDashboard() {
  shell(
    "dashboard",
    head("Dashboard", "…") +
      '<div class="content"><div class="content" id="dash"></div><div id="charts"></div></div>',
  );
  const hostLine = $("#main .head .muted");
  const box = $("#dash");
  const charts = mountCharts($("#charts"));
  const load = async () => {
    charts.refresh();
    let d;
    try {
      d = await api("GET", "/api/dashboard");
    } catch {
      return;
    }
    if (!box.isConnected) return;
    d = d || {};
    const s = d.sys || {};
    hostLine.textContent = `${s.hostname ?? ""} · ${s.os || "Linux"} · Kernel ${s.kernel ?? ""}`;
    keepPlace(box, () => {
      box.innerHTML = dashboardHtml(d);
      paintBars(box);
      bindServiceButtons(box, load);
    });
  };
  await load();
  if (box.isConnected) state.timer = setInterval(load, 15000);
}

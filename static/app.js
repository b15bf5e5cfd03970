"use strict";

// ---------------------------------------------------------------------------
// Core: state, helpers, formatting
// ---------------------------------------------------------------------------

const state = { info: { name: "Panel" }, user: null, timer: null };

// Raised by the API client; its message is always meant for the user.
class ApiError extends Error {
  // `data` is the answer's parsed body, for callers that read more than its message.
  constructor(message, data = {}) {
    super(message);
    this.name = "ApiError";
    this.data = data;
  }
}

const nav = [
  { group: "ÜBERSICHT" },
  { key: "dashboard", label: "Dashboard" },
  { group: "HOSTING" },
  { key: "domains", label: "Domains & Websites" },
  { key: "databases", label: "Datenbanken" },
  { group: "SYSTEM" },
  { key: "services", label: "Dienste" },
  { key: "updates", label: "Updates" },
  { key: "account", label: "Konto" },
];

const views = {
  dashboard: viewDashboard,
  services: viewServices,
  domains: viewDomains,
  databases: viewDatabases,
  updates: viewUpdates,
  account: viewAccount,
};

function $(selector, root = document) {
  return root.querySelector(selector);
}

const escapes = { "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;" };

function esc(value) {
  if (value === undefined || value === null) return "";
  return String(value).replace(/[&<>"']/g, (c) => escapes[c]);
}

function fmtBytes(n) {
  if (!n) return "0 B";
  const units = ["B", "KB", "MB", "GB", "TB"];
  let v = Number(n);
  let i = 0;
  while (v >= 1024 && i < 4) {
    v /= 1024;
    i++;
  }
  const text = i >= 3 ? (Math.round(v * 10) / 10).toFixed(1) : String(Math.round(v));
  return text.replace(".", ",") + " " + units[i];
}

function pct(part, whole) {
  if (!whole) return 0;
  return Math.min(100, Math.round(((Number(part) || 0) / whole) * 100));
}

function isZeroTime(s) {
  return !s || String(s).startsWith("0001");
}

function fmtDate(s) {
  if (isZeroTime(s)) return "–";
  const d = new Date(s);
  return (
    d.toLocaleDateString("de-DE") +
    " " +
    d.toLocaleTimeString("de-DE", { hour: "2-digit", minute: "2-digit" })
  );
}

function fmtDay(s) {
  if (isZeroTime(s)) return "unbefristet";
  return new Date(s).toLocaleDateString("de-DE");
}

function fmtUptime(s) {
  const sec = Number(s) || 0;
  const days = Math.floor(sec / 86400);
  const hours = Math.floor((sec % 86400) / 3600);
  if (days >= 1) return days + (days === 1 ? " Tag" : " Tage");
  return hours + " Std.";
}

// ---------------------------------------------------------------------------
// API client
// ---------------------------------------------------------------------------

async function api(method, path, body, form) {
  const options = {
    method,
    credentials: "same-origin",
    headers: { "X-Requested-With": "panel" },
  };
  if (body !== undefined) {
    if (form) {
      options.body = body;
    } else {
      options.body = JSON.stringify(body);
      options.headers["Content-Type"] = "application/json";
    }
  }
  let res;
  try {
    res = await fetch(path, options);
  } catch {
    throw new ApiError("Server nicht erreichbar");
  }
  let data;
  try {
    data = JSON.parse(await res.text());
  } catch {
    data = {};
  }
  if (res.status === 401 && path !== "/api/login") {
    showLogin();
    throw new ApiError("nicht angemeldet");
  }
  if (res.status < 200 || res.status > 299) {
    const message = data && typeof data === "object" && data.error ? String(data.error) : "";
    throw new ApiError(message || "Fehler " + res.status, data);
  }
  return data;
}

// ---------------------------------------------------------------------------
// Toasts and usage bars
// ---------------------------------------------------------------------------

function toast(message, bad) {
  const el = document.createElement("div");
  el.className = bad ? "toast bad" : "toast";
  el.textContent = message;
  $("#toasts").appendChild(el);
  setTimeout(() => el.remove(), bad ? 7000 : 3500);
}

function bar(p) {
  return `<div class="bar" data-pct="${esc(p)}"><div></div></div>`;
}

function paintBars(root = $("#app")) {
  for (const el of root.querySelectorAll(".bar[data-pct]")) {
    const p = Number(el.dataset.pct) || 0;
    el.classList.toggle("warn", p >= 80 && p < 92);
    el.classList.toggle("bad", p >= 92);
    const fill = el.firstElementChild;
    // A frame later, so the style sheet's transition runs from the empty bar.
    requestAnimationFrame(() => {
      if (fill) fill.style.width = p + "%";
    });
  }
}

function stopTimer() {
  if (state.timer) clearInterval(state.timer);
  state.timer = null;
}

// ---------------------------------------------------------------------------
// Dialog
// ---------------------------------------------------------------------------

function modal() {
  return $("#modal");
}

function closeModal() {
  const m = modal();
  if (m.open) m.close();
}

function stopPoll(m) {
  if (m._poll) clearInterval(m._poll);
  m._poll = null;
}

// Starts the dialog's one polling interval; returns a check that tells whether it still runs.
function startPoll(m, step, ms) {
  stopPoll(m);
  const handle = setInterval(step, ms);
  m._poll = handle;
  return {
    live: () => m._poll === handle,
    stop: () => {
      if (m._poll === handle) stopPoll(m);
    },
  };
}

function openModal(html, ready) {
  const m = modal();
  m.innerHTML = html;
  if (!m.open) m.showModal();
  for (const el of m.querySelectorAll("[data-close]")) {
    el.addEventListener("click", () => m.close());
  }
  if (ready) ready(m);
}

function confirmBox(title, text, label, danger) {
  return new Promise((resolve) => {
    let confirmed = false;
    openModal(
      `<div class="mh"><h2>${esc(title)}</h2></div>` +
        `<div class="mb"><p>${text}</p></div>` +
        `<div class="mf"><button type="button" class="btn" data-close>Abbrechen</button>` +
        `<button type="button" class="btn ${danger ? "danger" : "pri"}" data-ok>${esc(label)}</button></div>`,
      (m) => {
        $("[data-ok]", m).addEventListener("click", () => {
          confirmed = true;
          m.close();
        });
        // Settled on the close event, so a caller's next dialog never meets this one's closing.
        m.addEventListener("close", () => resolve(confirmed), { once: true });
      },
    );
  });
}

function jobModal(id, title, onEnd) {
  openModal(
    `<div class="mh"><h2>${esc(title)}</h2><span class="b info">läuft …</span></div>` +
      `<div class="mb"><pre class="log">Starte …</pre></div>` +
      `<div class="mf"><button type="button" class="btn" data-close>Schließen</button></div>`,
    (m) => {
      const log = $(".log", m);
      const badge = $(".mh .b", m);
      let busy = false;
      const step = async () => {
        if (busy) return;
        busy = true;
        try {
          await pollJob();
        } finally {
          busy = false;
        }
      };
      const poll = startPoll(m, step, 1500);
      const pollJob = async () => {
        let job;
        try {
          job = await api("GET", "/api/jobs/" + encodeURIComponent(id));
        } catch (e) {
          poll.stop();
          log.append("\n" + e.message);
          return;
        }
        if (!poll.live() || !log.isConnected) return;
        job = job || {};
        const atEnd = log.scrollTop + log.clientHeight >= log.scrollHeight - 20;
        log.textContent = job.log || "…";
        if (atEnd) log.scrollTop = log.scrollHeight;
        if (job.status !== "running") {
          poll.stop();
          if (job.status === "done") {
            badge.className = "b ok";
            badge.textContent = "erfolgreich";
          } else {
            badge.className = "b bad";
            badge.textContent = "fehlgeschlagen";
          }
          if (onEnd) onEnd(job);
        }
      };
      step();
    },
  );
}

// The reload that follows a job's end, dropped when the dialog closes first.
function reloadAfterJob(reload) {
  return () => {
    const m = modal();
    const t = setTimeout(() => {
      m.removeEventListener("close", cancel);
      reload();
    }, 3500);
    const cancel = () => clearTimeout(t);
    m.addEventListener("close", cancel, { once: true });
  };
}

// ---------------------------------------------------------------------------
// Login, shell, router
// ---------------------------------------------------------------------------

function brand() {
  return `<div class="brand"><span class="mark"></span><span>${esc(state.info.name)}</span></div>`;
}

function showLogin() {
  stopTimer();
  closeModal();
  state.user = null;
  document.title = state.info.name + " – Anmelden";
  const app = $("#app");
  app.className = "";
  app.innerHTML =
    `<div class="login"><form class="card">` +
    brand() +
    `<label class="field"><span>Benutzer</span>` +
    `<input name="user" type="text" autocomplete="username" required value="admin"></label>` +
    `<label class="field"><span>Passwort</span>` +
    `<input name="password" type="password" autocomplete="current-password" required></label>` +
    `<div class="err"></div>` +
    `<button type="submit" class="btn pri">Anmelden</button>` +
    `<div class="small muted">Version ${esc(state.info.version)} · Stand ${esc(state.info.level)}</div>` +
    `</form></div>`;
  const form = $("form", app);
  form.elements.password.focus();
  // Set once the password was right for a login with two-factor login: the next submit sends
  // the same name and password again with the code.
  let pending = null;
  form.addEventListener("submit", async (ev) => {
    ev.preventDefault();
    const body = pending
      ? { ...pending, code: form.elements.code.value.trim() }
      : { user: form.elements.user.value, password: form.elements.password.value };
    try {
      const r = await api("POST", "/api/login", body);
      state.user = r.user;
      // replaceState sets the fragment without a second run of the router.
      if (location.hash === "" || location.hash === "#/") history.replaceState(null, "", "#/dashboard");
      route();
    } catch (e) {
      if (!pending && e.data && e.data.second_factor) {
        pending = body;
        askCode(form);
        return;
      }
      $(".err", form).textContent = e.message;
      if (pending) form.elements.code.select();
    }
  });
}

// The login form's second step: the password fields give way to the code.
function askCode(form) {
  for (const field of form.querySelectorAll("label.field")) field.remove();
  $(".err", form).textContent = "";
  $(".err", form).insertAdjacentHTML(
    "beforebegin",
    `<label class="field"><span>Bestätigungscode</span>` +
      `<input name="code" type="text" autocomplete="one-time-code" spellcheck="false" autocapitalize="off" ` +
      `maxlength="32" required></label>` +
      `<div class="small muted">Sechs Ziffern aus der Authenticator-App oder ein Wiederherstellungscode</div>`,
  );
  form.elements.code.focus();
}

function shell(active, html) {
  const app = $("#app");
  app.className = "";
  const items = nav
    .map((row) => {
      if (row.group) return `<div class="grp">${esc(row.group)}</div>`;
      const on = row.key === active ? ' class="on" aria-current="page"' : "";
      return `<a href="#/${row.key}"${on}>${esc(row.label)}</a>`;
    })
    .join("");
  app.innerHTML =
    `<div class="shell"><nav class="side" aria-label="Hauptnavigation">` +
    brand() +
    items +
    `<div class="foot"><div>${esc(state.info.version)} · Stand ${esc(state.info.level)}</div>` +
    `<div>angemeldet: ${esc(state.user)}</div>` +
    `<button type="button" class="btn ghost sm" id="logout">Abmelden</button></div>` +
    `</nav><main id="main">${html}</main></div>`;
  $("#logout").addEventListener("click", async () => {
    try {
      await api("POST", "/api/logout", {});
    } catch {
      // The form follows whatever the server said.
    }
    showLogin();
  });
}

function routeKey() {
  return location.hash.replace(/^#\/?/, "").split("/")[0] || "dashboard";
}

async function route() {
  stopTimer();
  closeModal();
  if (!state.user) {
    showLogin();
    return;
  }
  const key = routeKey();
  const view = Object.hasOwn(views, key) ? views[key] : viewDashboard;
  const entry = nav.find((row) => row.key === key);
  document.title = state.info.name + " – " + (entry ? entry.label : "Dashboard");
  try {
    await view();
  } catch (e) {
    if (!(e instanceof ApiError)) console.error(e);
  }
}

// ---------------------------------------------------------------------------
// Shared view parts
// ---------------------------------------------------------------------------

// Page head; `sub` is markup (callers escape), `right` an optional button.
function head(title, sub, right = "") {
  const line = sub === undefined ? "" : `<div class="muted">${sub}</div>`;
  return `<div class="head"><div><h1>${esc(title)}</h1>${line}</div>${right}</div>`;
}

function svcRow(s) {
  let badge = '<span class="b">gestoppt</span>';
  if (s.active === "active") badge = '<span class="b ok">läuft</span>';
  else if (s.active === "failed") badge = '<span class="b bad">Fehler</span>';
  const button =
    s.active === "active"
      ? `<button type="button" class="btn sm" data-svc="${esc(s.name)}" data-op="restart">Neu starten</button>`
      : `<button type="button" class="btn sm pri" data-svc="${esc(s.name)}" data-op="start">Starten</button>`;
  return (
    `<tr><td><strong>${esc(s.name)}</strong></td><td>${badge}</td>` +
    `<td class="muted">${esc(s.enabled)}</td><td class="r">${button}</td></tr>`
  );
}

function svcTable(list) {
  const rows =
    Array.isArray(list) && list.length
      ? list.map(svcRow).join("")
      : '<tr><td colspan="4" class="empty">Keine Dienste gefunden</td></tr>';
  return (
    `<div class="tw"><table><thead><tr><th>Dienst</th><th>Status</th><th>Autostart</th>` +
    `<th class="r">Aktion</th></tr></thead><tbody>${rows}</tbody></table></div>`
  );
}

function bindServiceButtons(root, reload) {
  for (const button of root.querySelectorAll("button[data-svc]")) {
    button.addEventListener("click", async () => {
      button.disabled = true;
      const name = button.dataset.svc;
      const op = button.dataset.op;
      try {
        await api("POST", "/api/services/action", { name, op });
        toast(name + ": " + (op === "start" ? "gestartet" : "neu gestartet"));
      } catch (e) {
        toast(e.message, true);
      }
      await reload();
    });
  }
}

function errorCard(e) {
  return `<div class="empty err">${esc(e.message)}</div>`;
}

// ---------------------------------------------------------------------------
// Dashboard
// ---------------------------------------------------------------------------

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
        .map((a) => `<div class="act"><span class="t">${esc(fmtDate(a.time))}</span><span>${esc(a.text)}</span></div>`)
        .join("")
    : '<div class="empty">Noch keine Aktivitäten</div>';
  html += `<div class="card"><div class="ch"><h2>Letzte Aktivitäten</h2></div><div class="pad">${rows}</div></div>`;
  return html;
}

async function viewDashboard() {
  shell("dashboard", head("Dashboard", "…") + '<div class="content" id="dash"></div>');
  const hostLine = $("#main .head .muted");
  const box = $("#dash");
  const load = async () => {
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
    box.innerHTML = dashboardHtml(d);
    paintBars(box);
    bindServiceButtons(box, load);
  };
  await load();
  if (box.isConnected) state.timer = setInterval(load, 15000);
}

// ---------------------------------------------------------------------------
// Services
// ---------------------------------------------------------------------------

async function viewServices() {
  shell(
    "services",
    head("Dienste", "Freigegebene Systemdienste dieses Servers") +
      '<div class="card" id="svc"><div class="empty">Lade …</div></div>',
  );
  const card = $("#svc");
  const load = async () => {
    try {
      const list = await api("GET", "/api/services");
      card.innerHTML = svcTable(list);
      bindServiceButtons(card, load);
    } catch (e) {
      card.innerHTML = errorCard(e);
    }
  };
  await load();
}

// ---------------------------------------------------------------------------
// Domains
// ---------------------------------------------------------------------------

function phpOptions(versions, selected) {
  return versions
    .map((v) => `<option value="${esc(v)}"${v === selected ? " selected" : ""}>${esc(v)}</option>`)
    .join("");
}

function domainRow(d, versions, i) {
  const ssl = d.ssl
    ? '<span class="b ok">aktiv</span>'
    : '<button type="button" class="btn sm" data-act="ssl">SSL aktivieren</button>';
  const url = (d.ssl ? "https://" : "http://") + d.name + "/";
  const www = d.www ? `<div class="small muted">+ www.${esc(d.name)}</div>` : "";
  return (
    `<tr data-i="${i}"><td><strong>${esc(d.name)}</strong>${www}</td>` +
    `<td><label class="sr" for="php-${i}">PHP-Version für ${esc(d.name)}</label>` +
    `<select id="php-${i}">${phpOptions(versions, d.php)}</select></td>` +
    `<td>${ssl}</td><td class="mono">${esc(d.sys_user)}</td>` +
    `<td class="muted">${esc(fmtDay(d.created))}</td>` +
    `<td class="r"><a class="btn sm" href="${esc(url)}" target="_blank" rel="noopener">Öffnen</a> ` +
    `<button type="button" class="btn sm danger" data-act="del">Löschen</button></td></tr>`
  );
}

function domainTable(list, versions) {
  return (
    `<div class="tw"><table><thead><tr><th>Domain</th><th>PHP</th><th>SSL</th>` +
    `<th>Systembenutzer</th><th>Angelegt</th><th class="r">Aktionen</th></tr></thead>` +
    `<tbody>${list.map((d, i) => domainRow(d, versions, i)).join("")}</tbody></table></div>`
  );
}

async function viewDomains() {
  shell(
    "domains",
    head(
      "Domains & Websites",
      undefined,
      '<button type="button" class="btn pri" id="adddom">+ Domain hinzufügen</button>',
    ) + '<div class="card" id="doms"><div class="empty">Lade …</div></div>',
  );
  const card = $("#doms");
  let versions = [];
  const load = async () => {
    let r;
    try {
      r = await api("GET", "/api/domains");
    } catch (e) {
      card.innerHTML = errorCard(e);
      return;
    }
    const list = (r && Array.isArray(r.domains) && r.domains) || [];
    if (!list.length) {
      card.innerHTML = '<div class="empty">Noch keine Domains. Lege oben deine erste Website an.</div>';
      return;
    }
    card.innerHTML = domainTable(list, versions);
    for (const tr of card.querySelectorAll("tr[data-i]")) {
      const d = list[Number(tr.dataset.i)];
      const select = $("select", tr);
      if (!versions.includes(d.php)) select.selectedIndex = -1;
      select.addEventListener("change", async () => {
        select.disabled = true;
        const v = select.value;
        try {
          await api("POST", `/api/domains/${encodeURIComponent(d.name)}/php`, { php: v });
          toast(`PHP ${v} für ${d.name} aktiv`);
        } catch (e) {
          toast(e.message, true);
        }
        await load();
      });
      const sslButton = $('[data-act="ssl"]', tr);
      if (sslButton) sslButton.addEventListener("click", () => sslDialog(d.name, load));
      $('[data-act="del"]', tr).addEventListener("click", () => deleteDomain(d.name, load));
    }
  };
  $("#adddom").addEventListener("click", () => addDomainDialog(versions, load));
  try {
    const list = await api("GET", "/api/php");
    versions = Array.isArray(list) ? list.map(String) : [];
  } catch (e) {
    if (!state.user) return;
    toast(e.message, true);
  }
  await load();
}

function addDomainDialog(versions, reload) {
  openModal(
    `<form><div class="mh"><h2>Domain hinzufügen</h2></div><div class="mb">` +
      `<label class="field"><span>Domain</span>` +
      `<input name="domain" type="text" required autocomplete="off" spellcheck="false" placeholder="beispiel.de"></label>` +
      `<label class="field"><span>PHP-Version</span>` +
      `<select name="php">${phpOptions(versions, versions[versions.length - 1])}</select></label>` +
      `<label class="check"><input type="checkbox" name="www" checked>` +
      `<span>auch www.<span class="dn">domain</span> bedienen</span></label>` +
      `<p class="small muted">Es werden ein eigener Systembenutzer, ein PHP-FPM-Pool und ein nginx-vHost angelegt. ` +
      `Die Website liegt danach unter /var/www/&lt;domain&gt;/public.</p>` +
      `<div class="err"></div></div>` +
      `<div class="mf"><button type="button" class="btn" data-close>Abbrechen</button>` +
      `<button type="submit" class="btn pri">Anlegen</button></div></form>`,
    (m) => {
      const form = $("form", m);
      const input = form.elements.domain;
      const www = form.elements.www;
      const submit = $('button[type="submit"]', form);
      input.focus();
      input.addEventListener("input", () => {
        const name = input.value.trim();
        $(".dn", form).textContent = name || "domain";
        www.checked = name.split(".").length <= 2;
      });
      form.addEventListener("submit", async (ev) => {
        ev.preventDefault();
        submit.disabled = true;
        try {
          await api("POST", "/api/domains", {
            domain: input.value.trim(),
            php: form.elements.php.value,
            www: www.checked,
          });
          m.close();
          toast("Domain angelegt");
          reload();
        } catch (e) {
          $(".err", form).textContent = e.message;
          submit.disabled = false;
        }
      });
    },
  );
}

function sslDialog(name, reload) {
  openModal(
    `<form><div class="mh"><h2>SSL für ${esc(name)}</h2></div><div class="mb">` +
      `<p>Es wird ein kostenloses Zertifikat von Let's Encrypt ausgestellt und automatisch verlängert. ` +
      `Die Domain muss bereits per DNS (A/AAAA) auf diesen Server zeigen.</p>` +
      `<label class="field"><span>E-Mail für Ablauf-Hinweise</span>` +
      `<input name="email" type="email" required autocomplete="email"></label>` +
      `<div class="err"></div></div>` +
      `<div class="mf"><button type="button" class="btn" data-close>Abbrechen</button>` +
      `<button type="submit" class="btn pri">Zertifikat anfordern</button></div></form>`,
    (m) => {
      const form = $("form", m);
      const submit = $('button[type="submit"]', form);
      form.elements.email.focus();
      form.addEventListener("submit", async (ev) => {
        ev.preventDefault();
        // One request per click: a second one would start a second certificate job.
        submit.disabled = true;
        try {
          const r = await api("POST", `/api/domains/${encodeURIComponent(name)}/ssl`, {
            email: form.elements.email.value,
          });
          jobModal(r.job, "SSL für " + name, reloadAfterJob(reload));
        } catch (e) {
          $(".err", form).textContent = e.message;
          submit.disabled = false;
        }
      });
    },
  );
}

async function deleteDomain(name, reload) {
  const ok = await confirmBox(
    "Domain löschen",
    `<strong>${esc(name)}</strong> wird aus nginx und PHP entfernt. Die Dateien werden nicht gelöscht, ` +
      `sondern nach <span class="mono">/var/www/.deleted/</span> verschoben.`,
    "Endgültig entfernen",
    true,
  );
  if (!ok) return;
  try {
    await api("DELETE", "/api/domains/" + encodeURIComponent(name));
    toast(name + " entfernt");
  } catch (e) {
    toast(e.message, true);
  }
  await reload();
}

// ---------------------------------------------------------------------------
// Databases
// ---------------------------------------------------------------------------

function dbRow(d, i) {
  const domain = d.domain ? `<strong>${esc(d.domain)}</strong>` : '<span class="muted">ohne Domain</span>';
  return (
    `<tr data-i="${i}"><td>${domain}</td><td class="mono">${esc(d.name)}</td>` +
    `<td class="mono">${esc(d.user)}</td><td>${esc(fmtBytes(d.size))}</td>` +
    `<td class="r"><button type="button" class="btn sm" data-act="pw">Neues Passwort</button> ` +
    `<button type="button" class="btn sm danger" data-act="del">Löschen</button></td></tr>`
  );
}

function dbTable(list) {
  const rows = list.length
    ? list.map((d, i) => dbRow(d, i)).join("")
    : '<tr><td colspan="5" class="empty">Noch keine Datenbanken</td></tr>';
  return (
    `<div class="tw"><table><thead><tr><th>Domain</th><th>Datenbank</th><th>Benutzer</th>` +
    `<th>Größe</th><th class="r">Aktionen</th></tr></thead><tbody>${rows}</tbody></table></div>`
  );
}

// The only showing of a password: it is kept nowhere, neither here nor on the server.
function credentialsDialog(title, c) {
  const php =
    `new PDO('mysql:unix_socket=${c.socket};dbname=${c.name};charset=utf8mb4', ` +
    `'${c.user}', '${c.password}');`;
  const line = (label, value, extra = "") =>
    `<div class="field"><span>${esc(label)}</span><div class="row"><code class="mono">${esc(value)}</code>${extra}</div></div>`;
  openModal(
    `<div class="mh"><h2>${esc(title)}</h2></div><div class="mb">` +
      line("Datenbank", c.name) +
      line("Benutzer", c.user) +
      line("Passwort", c.password, ' <button type="button" class="btn sm" data-copy>Kopieren</button>') +
      line("Host", c.host) +
      line("Socket", c.socket) +
      `<div class="field"><span>PHP</span><pre class="log" data-php>${esc(php)}</pre></div>` +
      `<p class="small muted">Das Passwort wird nur jetzt angezeigt und nirgends gespeichert. ` +
      `Mit „Neues Passwort“ lässt sich jederzeit ein neues setzen.</p></div>` +
      `<div class="mf"><button type="button" class="btn pri" data-close>Schließen</button></div>`,
    (m) => {
      // Once closed the password leaves the page too, unless another dialog has taken its place.
      const own = m.firstElementChild;
      m.addEventListener("close", () => { if (own.isConnected) m.innerHTML = ""; }, { once: true });
      $("[data-copy]", m).addEventListener("click", async () => {
        try {
          await navigator.clipboard.writeText(c.password);
          toast("Passwort kopiert");
        } catch {
          toast("Kopieren nicht möglich – bitte markieren und kopieren", true);
        }
      });
    },
  );
}

async function viewDatabases() {
  shell("databases", head("Datenbanken") + '<div id="dbs"><div class="card"><div class="empty">Lade …</div></div></div>');
  const box = $("#dbs");
  const load = async () => {
    let r;
    let domains;
    try {
      [r, domains] = await Promise.all([api("GET", "/api/databases"), api("GET", "/api/domains")]);
    } catch (e) {
      box.innerHTML = `<div class="card">${errorCard(e)}</div>`;
      return;
    }
    if (!r || !r.installed) {
      box.innerHTML =
        `<div class="card pad stack"><h2>MariaDB ist nicht installiert</h2>` +
        `<p class="muted">Installiere den Datenbankserver auf dem Server, danach lassen sich hier Datenbanken anlegen:</p>` +
        `<pre class="log">apt install mariadb-server</pre></div>`;
      return;
    }
    const names = ((domains && domains.domains) || []).map((d) => d.name);
    // Databases of stored domains first, by domain; those whose domain is gone at the end.
    const list = (Array.isArray(r.databases) ? r.databases : []).slice();
    list.sort((a, b) => (a.domain === null) - (b.domain === null) ||
      String(a.domain || "").localeCompare(String(b.domain || "")) || a.name.localeCompare(b.name));
    const options = names.map((n) => `<option value="${esc(n)}">${esc(n)}</option>`).join("");
    box.innerHTML =
      `<div class="card pad"><form class="form" id="dbform">` +
      `<label class="field"><span>Domain</span><select name="domain" required>${options}</select></label>` +
      `<label class="field"><span>Name</span><input name="name" type="text" required autocomplete="off" ` +
      `spellcheck="false" maxlength="16" placeholder="shop"></label>` +
      `<button type="submit" class="btn pri"${names.length ? "" : " disabled"}>Datenbank anlegen</button>` +
      `<div class="err"></div></form></div>` +
      `<div class="card">${dbTable(list)}</div>`;
    const form = $("#dbform");
    form.addEventListener("submit", async (ev) => {
      ev.preventDefault();
      const submit = $('button[type="submit"]', form);
      submit.disabled = true;
      try {
        const c = await api("POST", "/api/databases", {
          domain: form.elements.domain.value,
          name: form.elements.name.value.trim(),
        });
        await load();
        credentialsDialog("Datenbank angelegt", c);
      } catch (e) {
        $(".err", form).textContent = e.message;
        submit.disabled = false;
      }
    });
    for (const tr of box.querySelectorAll("tr[data-i]")) {
      const d = list[Number(tr.dataset.i)];
      $('[data-act="pw"]', tr).addEventListener("click", async (ev) => {
        ev.target.disabled = true;
        try {
          const p = await api("POST", `/api/databases/${encodeURIComponent(d.name)}/password`);
          credentialsDialog("Neues Passwort für " + d.name, {
            name: d.name, user: d.user, password: p.password, host: "localhost", socket: r.socket,
          });
        } catch (e) {
          toast(e.message, true);
        }
        ev.target.disabled = false;
      });
      $('[data-act="del"]', tr).addEventListener("click", () => deleteDatabase(d.name, load));
    }
  };
  await load();
}

async function deleteDatabase(name, reload) {
  const ok = await confirmBox(
    "Datenbank löschen",
    `<strong>${esc(name)}</strong> und ihr Benutzer werden gelöscht. Vorher wird eine Sicherung ` +
      `nach <span class="mono">/var/www/.deleted/</span> geschrieben.`,
    "Endgültig löschen",
    true,
  );
  if (!ok) return;
  try {
    const r = await api("DELETE", "/api/databases/" + encodeURIComponent(name));
    toast(`${name} gelöscht (Sicherung ${r.dump})`);
  } catch (e) {
    toast(e.message, true);
  }
  await reload();
}

// ---------------------------------------------------------------------------
// Updates
// ---------------------------------------------------------------------------

function panelCard(u) {
  const next = "update-" + ((parseInt(u.level, 10) || 0) + 1) + ".zip";
  return (
    `<div class="card pad stack">` +
    `<div><div class="small muted">PANEL</div><h2>${esc(u.name)} ${esc(u.version)} · Stand ${esc(u.level)}</h2></div>` +
    `<p class="muted">Lade das nächste Paket (<span class="mono">${esc(next)}</span>) oder ein Vollpaket hoch. ` +
    `Signatur und Prüfsummen werden kontrolliert, vor der Installation wird automatisch gesichert ` +
    `und bei Fehlern zurückgerollt.</p>` +
    `<form class="form" id="upform"><label class="field"><span>Update-Datei (.zip)</span>` +
    `<input name="file" type="file" accept=".zip" required></label>` +
    `<button type="submit" class="btn pri">Hochladen &amp; prüfen</button></form>` +
    `<div id="ures"></div>` +
    `<details id="ulog"><summary class="muted">Update-Protokoll anzeigen</summary><pre class="log">…</pre></details>` +
    `</div>`
  );
}

function packageCard(apt) {
  const packages = apt && Array.isArray(apt.packages) ? apt.packages : [];
  const checked = apt ? "zuletzt geprüft " + fmtDate(apt.checked) : "noch nicht geprüft";
  let body = "";
  if (apt && apt.reboot_required) {
    body += `<div class="pad"><div class="note">Ein Neustart des Servers ist erforderlich, um alle Updates zu aktivieren.</div></div>`;
  }
  if (packages.length) {
    const rows = packages
      .map(
        (p) =>
          `<tr><td class="mono">${esc(p.name)}</td><td class="mono muted">${esc(p.from)}</td>` +
          `<td class="mono">${esc(p.to)}</td><td>` +
          (p.security ? '<span class="b bad">Sicherheit</span>' : '<span class="b">Update</span>') +
          `</td></tr>`,
      )
      .join("");
    body +=
      `<div class="tw"><table><thead><tr><th>Paket</th><th>Installiert</th><th>Neu</th><th>Typ</th>` +
      `</tr></thead><tbody>${rows}</tbody></table></div>`;
  } else if (apt) {
    body += '<div class="empty">Alles aktuell.</div>';
  } else {
    body += '<div class="empty">Klicke auf „Jetzt prüfen“.</div>';
  }
  return (
    `<div class="card"><div class="ch"><div><h2>Systempakete (apt)</h2>` +
    `<div class="small muted">${esc(checked)}</div></div>` +
    `<div class="actions"><button type="button" class="btn" id="aptcheck">Jetzt prüfen</button>` +
    `<button type="button" class="btn pri" id="aptup"${packages.length ? "" : " disabled"}>Alle aktualisieren</button>` +
    `</div></div>${body}</div>`
  );
}

function uploadResult(r) {
  const m = r.manifest || {};
  const blocked = r.blocked;
  let html =
    `<div class="note ${blocked ? "bad" : "info"}"><strong>${esc(m.name)} ${esc(m.version)}</strong>` +
    ` · Stand ${esc(m.level)} · ${m.type === "full" ? "Vollpaket" : "Update"} · Signatur gültig` +
    (blocked ? `<br>${esc(blocked)}` : "") +
    `</div>`;
  if (m.notes) html += `<pre class="log">${esc(m.notes)}</pre>`;
  if (!blocked) html += '<div><button type="button" class="btn pri" id="install">Jetzt installieren</button></div>';
  return html;
}

function bindUpload(box) {
  const form = $("#upform", box);
  const result = $("#ures", box);
  const submit = $('button[type="submit"]', form);
  form.addEventListener("submit", async (ev) => {
    ev.preventDefault();
    const file = form.elements.file.files[0];
    if (!file) return;
    const data = new FormData();
    data.append("file", file);
    submit.disabled = true;
    result.innerHTML = '<div class="muted">Lade hoch und prüfe Signatur …</div>';
    try {
      const r = (await api("POST", "/api/updates/upload", data, true)) || {};
      result.innerHTML = uploadResult(r);
      const install = $("#install", result);
      if (install) install.addEventListener("click", () => installUpdate(r.file, r.manifest || {}));
    } catch (e) {
      result.innerHTML = `<div class="note bad">${esc(e.message)}</div>`;
    }
    submit.disabled = false;
  });
  const details = $("#ulog", box);
  details.addEventListener("toggle", async () => {
    if (!details.open) return;
    let text = "";
    try {
      const r = await api("GET", "/api/updates/log");
      text = (r && r.log) || "";
    } catch {
      // No log to show.
    }
    $(".log", details).textContent = text || "Noch keine Panel-Updates eingespielt.";
  });
}

async function viewUpdates() {
  shell(
    "updates",
    head("Updates", "Panel-Updates als Datei einspielen und Systempakete aktualisieren") +
      '<div class="content" id="upd"></div>',
  );
  const box = $("#upd");
  const load = async () => {
    let u;
    try {
      u = (await api("GET", "/api/updates")) || {};
    } catch (e) {
      box.innerHTML = `<div class="note bad">${esc(e.message)}</div>`;
      return;
    }
    box.innerHTML = panelCard(u) + packageCard(u.apt);
    bindUpload(box);
    $("#aptcheck", box).addEventListener("click", async () => {
      try {
        const r = await api("POST", "/api/updates/apt-check", {});
        jobModal(r.job, "Paketquellen prüfen", reloadAfterJob(load));
      } catch (e) {
        toast(e.message, true);
      }
    });
    $("#aptup", box).addEventListener("click", async () => {
      const ok = await confirmBox(
        "Systempakete aktualisieren",
        "Alle verfügbaren Paket-Updates werden installiert. Dienste können dabei kurz neu starten.",
        "Aktualisieren",
        false,
      );
      if (!ok) return;
      try {
        const r = await api("POST", "/api/updates/apt-upgrade", {});
        jobModal(r.job, "Systempakete aktualisieren", reloadAfterJob(load));
      } catch (e) {
        toast(e.message, true);
      }
    });
  };
  await load();
}

const longWait =
  "Das dauert ungewöhnlich lange. Prüfe das Update-Protokoll oder lade die Seite neu – " +
  "bei einem Fehler wurde die alte Version wiederhergestellt.";

async function installUpdate(file, manifest) {
  const ok = await confirmBox(
    "Update installieren",
    `${esc(state.info.name)} wird auf <strong>${esc(manifest.version)}</strong> (Stand ${esc(manifest.level)}) ` +
      `aktualisiert. Das Panel ist dabei etwa eine Minute nicht erreichbar.`,
    "Installieren",
    false,
  );
  if (!ok) return;
  try {
    await api("POST", "/api/updates/install", { file });
  } catch (e) {
    toast(e.message, true);
    return;
  }
  openModal(
    `<div class="mh"><h2>Update läuft …</h2></div>` +
      `<div class="mb"><p>Das Panel startet neu. Diese Seite lädt automatisch neu, sobald es wieder erreichbar ist.</p></div>`,
    (m) => {
      const text = $(".mb p", m);
      const started = Date.now();
      const step = async () => {
        try {
          const res = await fetch("/api/health", { cache: "no-store" });
          const health = await res.json();
          if (!poll.live()) return;
          if (health && String(health.level) === String(manifest.level)) {
            poll.stop();
            location.reload();
            return;
          }
        } catch {
          // The panel is restarting.
        }
        if (!poll.live()) return;
        if (Date.now() - started > 180000) {
          poll.stop();
          text.textContent = longWait;
        }
      };
      const poll = startPoll(m, step, 3000);
    },
  );
}

// ---------------------------------------------------------------------------
// Account
// ---------------------------------------------------------------------------

async function viewAccount() {
  shell(
    "account",
    head("Konto", "Angemeldet als " + esc(state.user)) +
      `<div class="stack">` +
      `<div class="card"><div class="ch"><h2>Passwort ändern</h2></div>` +
      `<form class="pad stack" id="pwform">` +
      `<label class="field"><span>Aktuelles Passwort</span>` +
      `<input name="old" type="password" autocomplete="current-password" required></label>` +
      `<label class="field"><span>Neues Passwort (mind. 10 Zeichen)</span>` +
      `<input name="new" type="password" autocomplete="new-password" minlength="10" required></label>` +
      `<label class="field"><span>Neues Passwort wiederholen</span>` +
      `<input name="repeat" type="password" autocomplete="new-password" required></label>` +
      `<div class="err"></div>` +
      `<div><button type="submit" class="btn pri">Speichern</button></div></form></div>` +
      `<div class="card" id="tfa"><div class="ch"><h3>Zwei-Faktor-Anmeldung</h3><span class="b"></span></div>` +
      `<div class="pad stack" id="tfabody"><p class="muted">Lade …</p></div></div>` +
      `</div>`,
  );
  twoFactorCard();
  const form = $("#pwform");
  const err = $(".err", form);
  form.addEventListener("submit", async (ev) => {
    ev.preventDefault();
    const fields = form.elements;
    if (fields.namedItem("new").value !== fields.namedItem("repeat").value) {
      err.textContent = "Die Passwörter stimmen nicht überein";
      return;
    }
    try {
      await api("POST", "/api/account/password", {
        old: fields.namedItem("old").value,
        new: fields.namedItem("new").value,
      });
      toast("Passwort geändert");
      form.reset();
      err.textContent = "";
    } catch (e) {
      err.textContent = e.message;
    }
  });
}

// ---------------------------------------------------------------------------
// Start-up
// ---------------------------------------------------------------------------

async function start() {
  const m = modal();
  m.addEventListener("close", () => stopPoll(m));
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

// ---------------------------------------------------------------------------
// Account: two-factor login
// ---------------------------------------------------------------------------

// Draws the card for the state the server reports.
async function twoFactorCard() {
  let enabled;
  try {
    enabled = (await api("GET", "/api/account/totp")).enabled === true;
  } catch (e) {
    const body = $("#tfabody");
    if (body) body.innerHTML = `<p class="err">${esc(e.message)}</p>`;
    return;
  }
  const body = $("#tfabody");
  if (!body) return;
  const badge = $("#tfa .ch .b");
  badge.className = enabled ? "b ok" : "b";
  badge.textContent = enabled ? "eingeschaltet" : "ausgeschaltet";
  if (enabled) {
    body.innerHTML =
      `<p>Nach dem Passwort verlangt die Anmeldung einen Bestätigungscode aus der Authenticator-App.</p>` +
      `<div><button type="button" class="btn danger" id="tfaoff">Ausschalten</button></div>`;
    $("#tfaoff").addEventListener("click", twoFactorOffForm);
  } else {
    body.innerHTML =
      `<p>Schütze die Anmeldung zusätzlich mit einem Code aus einer Authenticator-App.</p>` +
      `<div><button type="button" class="btn pri" id="tfasetup">Einrichten</button></div>`;
    $("#tfasetup").addEventListener("click", twoFactorSetup);
  }
}

async function twoFactorSetup() {
  let setup;
  try {
    setup = await api("POST", "/api/account/totp/setup", {});
  } catch (e) {
    toast(e.message, true);
    return;
  }
  const body = $("#tfabody");
  if (!body) return;
  const groups = String(setup.secret).match(/.{1,4}/g) || [];
  body.innerHTML =
    `<p>Scanne den QR-Code mit deiner Authenticator-App oder gib den Schlüssel von Hand ein. ` +
    `Bestätige danach mit dem Code, den die App anzeigt.</p>` +
    `<div class="tfa-setup"><img class="qr" alt="QR-Code für die Authenticator-App" ` +
    `src="data:image/svg+xml;base64,${btoa(setup.svg)}">` +
    `<div class="field"><span>Schlüssel</span><code class="mono secret">${esc(groups.join(" "))}</code></div></div>` +
    `<form class="stack" id="tfaform"><label class="field"><span>Bestätigungscode</span>` +
    `<input name="code" type="text" inputmode="numeric" autocomplete="one-time-code" maxlength="7" required></label>` +
    `<div class="err"></div>` +
    `<div class="btns"><button type="submit" class="btn pri">Einschalten</button>` +
    `<button type="button" class="btn" data-cancel>Abbrechen</button></div></form>`;
  const form = $("#tfaform");
  $("[data-cancel]", form).addEventListener("click", twoFactorCard);
  form.elements.code.focus();
  form.addEventListener("submit", async (ev) => {
    ev.preventDefault();
    try {
      const r = await api("POST", "/api/account/totp/enable", { code: form.elements.code.value.trim() });
      toast("Zwei-Faktor-Anmeldung eingeschaltet");
      showRecoveryCodes(r.recovery_codes || []);
    } catch (e) {
      $(".err", form).textContent = e.message;
    }
  });
}

// The recovery codes, shown this once.
function showRecoveryCodes(codes) {
  const body = $("#tfabody");
  if (!body) return;
  $("#tfa .ch .b").className = "b ok";
  $("#tfa .ch .b").textContent = "eingeschaltet";
  body.innerHTML =
    `<div class="note info">Bewahre diese Wiederherstellungscodes sicher auf: Jeder gilt einmal anstelle ` +
    `des Bestätigungscodes, falls das Telefon fehlt. Sie werden nur jetzt angezeigt.</div>` +
    `<ol class="codes mono">${codes.map((c) => `<li>${esc(c)}</li>`).join("")}</ol>` +
    `<div class="btns"><button type="button" class="btn" id="tfadl">Als Textdatei herunterladen</button>` +
    `<button type="button" class="btn pri" id="tfadone">Fertig</button></div>`;
  $("#tfadl").addEventListener("click", () => {
    const text =
      `${state.info.name} – Wiederherstellungscodes für ${state.user}\n\n` +
      codes.join("\n") +
      `\n\nJeder Code gilt einmal anstelle des Bestätigungscodes.\n`;
    const url = URL.createObjectURL(new Blob([text], { type: "text/plain;charset=utf-8" }));
    const a = document.createElement("a");
    a.href = url;
    a.download = "wiederherstellungscodes.txt";
    document.body.append(a);
    a.click();
    a.remove();
    setTimeout(() => URL.revokeObjectURL(url), 1000);
  });
  $("#tfadone").addEventListener("click", twoFactorCard);
}

function twoFactorOffForm() {
  const body = $("#tfabody");
  if (!body) return;
  body.innerHTML =
    `<form class="stack" id="tfaoffform">` +
    `<label class="field"><span>Passwort</span>` +
    `<input name="password" type="password" autocomplete="current-password" required></label>` +
    `<label class="field"><span>Bestätigungscode</span>` +
    `<input name="code" type="text" autocomplete="one-time-code" spellcheck="false" maxlength="32" required></label>` +
    `<div class="err"></div>` +
    `<div class="btns"><button type="submit" class="btn danger">Ausschalten</button>` +
    `<button type="button" class="btn" data-cancel>Abbrechen</button></div></form>`;
  const form = $("#tfaoffform");
  $("[data-cancel]", form).addEventListener("click", twoFactorCard);
  form.elements.password.focus();
  form.addEventListener("submit", async (ev) => {
    ev.preventDefault();
    try {
      await api("POST", "/api/account/totp/disable", {
        password: form.elements.password.value,
        code: form.elements.code.value.trim(),
      });
      toast("Zwei-Faktor-Anmeldung ausgeschaltet");
      twoFactorCard();
    } catch (e) {
      $(".err", form).textContent = e.message;
    }
  });
}

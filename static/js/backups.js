// The view "Sicherungen" (the state of the backups, a run started now, the schedule and the
// retention) and the domain page's card of the same name (a site's snapshots and their restore).
// Where the backups go is root's to decide; the panel shows the location only.
import { api } from "./api.js";
import { esc, fmtBytes, fmtDate, fmtNumber } from "./format.js";
import { $, confirmBox, credentialsDialog, errorCard, head, jobModal, modal, reloadAfterJob, toast } from "./ui.js";
import { shell } from "./shell.js";
import { asciiLine, shownName } from "./domains.js";

const notSetUp = "Sicherungen sind noch nicht eingerichtet: als root `zorna backup init` ausführen";
const noSchedule = "Keine automatische Sicherung";
const errNotWhole = "%s muss eine ganze Zahl sein";

const keeps = [
  { key: "daily", name: "keep-daily", label: "Tägliche Sicherungen" },
  { key: "weekly", name: "keep-weekly", label: "Wöchentliche Sicherungen" },
  { key: "monthly", name: "keep-monthly", label: "Monatliche Sicherungen" },
];

// The run's parts as the last result names them: the panel's own snapshot first, then the sites.
const panelPart = "panel";

function kv(label, value) {
  return `<div class="kv"><span class="muted">${esc(label)}</span><span>${value}</span></div>`;
}

function resultBadge(text) {
  return text === "ok" ? '<span class="b ok">ok</span>' : '<span class="b bad">fehlgeschlagen</span>';
}

function notSetUpHtml() {
  return (
    `<div class="note">${esc(notSetUp)}</div>` +
    `<p class="muted">Danach sichert der Server jede Nacht die Dateien und Datenbanken aller Websites ` +
    `und die Einstellungen des Panels.</p><pre class="log">zorna backup init</pre>`
  );
}

// `stored` maps a domain's name to its record, for the name people read; a part whose domain is
// gone since shows its name as the run had it.
function partRows(sites, stored) {
  const names = Object.keys(sites).sort((a, b) => (b === panelPart) - (a === panelPart) || a.localeCompare(b));
  return names
    .map((n) => {
      const d = stored.get(n) || { name: n };
      const label = n === panelPart ? "Panel (Einstellungen und Zertifikate)" : shownName(d);
      const error = sites[n] === "ok" ? "" : `<div class="small muted">${esc(sites[n])}</div>`;
      return (
        `<tr><td class="wrap"><strong>${esc(label)}</strong>${n === panelPart ? "" : asciiLine(d)}${error}</td>` +
        `<td class="r">${resultBadge(sites[n])}</td></tr>`
      );
    })
    .join("");
}

function lastRun(last) {
  if (!last) return kv("Letzte Sicherung", "noch keine");
  return kv("Letzte Sicherung", `${esc(fmtDate(last.started))} ${resultBadge(last.result)}`);
}

function stateCard(s, stored) {
  const next = s.schedule ? esc(fmtDate(s.next)) : esc(noSchedule);
  const parts =
    s.last && s.last.sites && Object.keys(s.last.sites).length
      ? `<div class="tw"><table><caption class="sr">Ergebnis der letzten Sicherung</caption><thead><tr>` +
        `<th>Teil</th><th class="r">Ergebnis</th></tr></thead><tbody>${partRows(s.last.sites, stored)}</tbody></table></div>`
      : "";
  return (
    `<section class="card" aria-labelledby="bk-state"><div class="ch"><h2 id="bk-state">Stand</h2>` +
    `<div class="actions"><button type="button" class="btn pri" id="bkrun">Jetzt sichern</button></div></div>` +
    `<div class="pad">` +
    kv("Ablage", `<span class="mono">${esc(s.repository)}</span>`) +
    lastRun(s.last) +
    kv("Nächste Sicherung", next) +
    `</div>${parts}</section>`
  );
}

function keepField(k, s) {
  return (
    `<label class="field"><span>${esc(k.label)}</span>` +
    `<input name="${k.name}" type="text" inputmode="numeric" autocomplete="off" spellcheck="false" ` +
    `value="${esc(s.keep[k.key])}" aria-describedby="bk-floor-${k.key}">` +
    `<span class="small muted" id="bk-floor-${k.key}">mindestens ${esc(s.floor[k.key])}</span></label>`
  );
}

function settingsCard(s) {
  const daily = s.schedule ? " selected" : "";
  const off = s.schedule ? "" : " selected";
  return (
    `<section class="card" aria-labelledby="bk-settings"><div class="ch"><h2 id="bk-settings">Zeitplan und Aufbewahrung</h2></div>` +
    `<form class="pad stack" id="bkset" novalidate><div class="form">` +
    `<label class="field"><span>Zeitplan</span><select name="mode" aria-describedby="bk-mode-hint">` +
    `<option value="daily"${daily}>Täglich</option><option value="off"${off}>${esc(noSchedule)}</option></select>` +
    `<span class="small muted" id="bk-mode-hint">Der Start streut zufällig um bis zu 15 Minuten</span></label>` +
    `<label class="field"><span>Uhrzeit</span><input name="time" type="text" inputmode="numeric" autocomplete="off" ` +
    `spellcheck="false" maxlength="5" placeholder="03:30" aria-describedby="bk-time-hint" ` +
    `value="${esc(s.schedule || "03:30")}"${s.schedule ? "" : " disabled"}>` +
    `<span class="small muted" id="bk-time-hint">Stunde und Minute, 00:00 bis 23:59</span></label></div>` +
    `<div class="form">${keeps.map((k) => keepField(k, s)).join("")}</div>` +
    `<p class="small muted">Von jeder Website bleiben die letzten Sicherungen so vieler Tage, Wochen und Monate ` +
    `erhalten; ältere werden gelöscht. Die Mindestzahlen legt root auf dem Server fest.</p>` +
    `<div class="err"></div><div class="btns"><button type="submit" class="btn pri">Speichern</button></div>` +
    `</form></section>`
  );
}

// The form's settings, or the first field's refusal.
function readSettings(form) {
  const schedule = form.elements.mode.value === "off" ? null : form.elements.time.value.trim();
  const keep = {};
  for (const k of keeps) {
    const text = form.elements[k.name].value.trim();
    if (!/^[0-9]+$/.test(text)) throw new Error(errNotWhole.replace("%s", k.name));
    keep[k.key] = Number(text);
  }
  return { schedule, keep };
}

export async function viewBackups() {
  shell(
    "backups",
    head("Sicherungen", "Dateien und Datenbanken aller Websites und die Einstellungen des Panels") +
      '<div class="content" id="bk"><div class="card"><div class="empty">Lade …</div></div></div>',
  );
  const box = $("#bk");
  // `focus` names the control that keeps the focus across the redraw.
  // The stored domains by name, for the names the last run's parts are shown by.
  let stored = new Map();
  const draw = (s, focus) => {
    if (!s.repository) {
      box.innerHTML = `<div class="card pad stack">${notSetUpHtml()}</div>`;
      return;
    }
    box.innerHTML = stateCard(s, stored) + settingsCard(s);
    bind();
    if (focus) $(focus, box)?.focus();
  };
  const load = async () => {
    let s;
    let domains;
    try {
      [s, domains] = await Promise.all([
        api("GET", "/api/backups"),
        // Without the list the parts keep the names the run gave them.
        api("GET", "/api/domains").catch(() => null),
      ]);
    } catch (e) {
      box.innerHTML = `<div class="card">${errorCard(e)}</div>`;
      return;
    }
    stored = new Map(((domains && domains.domains) || []).map((d) => [d.name, d]));
    draw(s || {});
  };
  const bind = () => {
    const run = $("#bkrun", box);
    run.addEventListener("click", async () => {
      run.disabled = true;
      try {
        const r = await api("POST", "/api/backups/run");
        jobModal(r.job, "Sicherung", reloadAfterJob(load));
      } catch (e) {
        toast(e.message, true);
      }
      run.disabled = false;
    });
    const form = $("#bkset", box);
    const err = $(".err", form);
    form.elements.mode.addEventListener("change", () => {
      form.elements.time.disabled = form.elements.mode.value === "off";
    });
    form.addEventListener("submit", async (ev) => {
      ev.preventDefault();
      err.textContent = "";
      let settings;
      try {
        settings = readSettings(form);
      } catch (e) {
        err.textContent = e.message;
        return;
      }
      const submit = $('button[type="submit"]', form);
      submit.disabled = true;
      let s;
      try {
        s = await api("PUT", "/api/backups/settings", settings);
      } catch (e) {
        err.textContent = e.message;
        submit.disabled = false;
        return;
      }
      toast("Sicherungseinstellungen gespeichert");
      draw(s || {}, '#bkset button[type="submit"]');
    });
  };
  await load();
}

// The domain page's card.

function cardHead() {
  return '<div class="ch"><h3 id="bk-title">Sicherungen</h3></div>';
}

function snapshotRows(list) {
  if (!list.length) return '<tr><td colspan="4" class="empty">Noch keine Sicherungen dieser Website</td></tr>';
  return list
    .map(
      (s, i) =>
        `<tr data-i="${i}"><td>${esc(fmtDate(s.time))}</td>` +
        `<td>${s.size === null || s.size === undefined ? "–" : esc(fmtBytes(s.size))}</td>` +
        `<td>${s.files === null || s.files === undefined ? "–" : esc(fmtNumber(s.files))}</td>` +
        `<td class="r"><button type="button" class="btn sm" data-act="restore" ` +
        `aria-label="Stand vom ${esc(fmtDate(s.time))} wiederherstellen">Wiederherstellen</button></td></tr>`,
    )
    .join("");
}

function snapshotTable(list) {
  return (
    `<div class="tw"><table><caption class="sr">Sicherungen der Website</caption><thead><tr>` +
    `<th>Zeitpunkt</th><th>Größe</th><th>Dateien</th><th class="r">Aktion</th></tr></thead>` +
    `<tbody>${snapshotRows(list)}</tbody></table></div>` +
    `<p class="pad small muted">Die Größe ist, was die Sicherung der Ablage neu hinzufügte; unveränderte ` +
    `Dateien belegen keinen weiteren Platz. Eine Wiederherstellung ersetzt public/, private/ und die ` +
    `Datenbanken der Website.</p>`
  );
}

// The site's part of the last run, when it failed: the snapshots below are older than it.
function lastFailure(status, name) {
  const last = status.status === "fulfilled" && status.value && status.value.last;
  const result = last && last.sites ? last.sites[name] : undefined;
  if (result === undefined || result === "ok") return "";
  return (
    `<div class="pad"><div class="note bad">Die letzte Sicherung dieser Website am ${esc(fmtDate(last.started))} ` +
    `ist fehlgeschlagen: ${esc(result)}</div></div>`
  );
}

export async function backupsCard(section, d) {
  section.setAttribute("aria-labelledby", "bk-title");
  section.innerHTML = cardHead() + '<div class="empty">Lade …</div>';
  const [status, listed] = await Promise.allSettled([
    api("GET", "/api/backups"),
    api("GET", `/api/domains/${encodeURIComponent(d.name)}/backups`),
  ]);
  if (status.status === "fulfilled" && status.value && !status.value.repository) {
    section.innerHTML = cardHead() + `<div class="pad stack">${notSetUpHtml()}</div>`;
    return;
  }
  if (listed.status === "rejected") {
    section.innerHTML = cardHead() + errorCard(listed.reason);
    return;
  }
  const list = Array.isArray(listed.value && listed.value.snapshots) ? listed.value.snapshots : [];
  section.innerHTML = cardHead() + lastFailure(status, d.name) + snapshotTable(list);
  for (const tr of section.querySelectorAll("tr[data-i]")) {
    const s = list[Number(tr.dataset.i)];
    const button = $('[data-act="restore"]', tr);
    button.addEventListener("click", () => restore(d, s, button));
  }
}

async function restore(d, s, button) {
  const ok = await confirmBox(
    "Website wiederherstellen",
    `Die Dateien in <span class="mono">public/</span> und <span class="mono">private/</span> und die ` +
      `Datenbanken von <strong>${esc(shownName(d))}</strong> werden auf den Stand vom ${esc(fmtDate(s.time))} ` +
      `zurückgesetzt. Der jetzige Stand wird vorher unter ` +
      `<span class="mono">/var/www/.deleted/${esc(d.name)}-vor-wiederherstellung-…</span> aufbewahrt.`,
    "Wiederherstellen",
    true,
  );
  if (!ok) return;
  button.disabled = true;
  try {
    const r = await api("POST", `/api/domains/${encodeURIComponent(d.name)}/backups/${encodeURIComponent(s.id)}/restore`);
    jobModal(r.job, "Wiederherstellung von " + shownName(d), (job) => restored(shownName(d), job));
  } catch (e) {
    toast(e.message, true);
  }
  button.disabled = false;
}

function keptNote(kept) {
  return `<div class="note info">Der vorherige Stand liegt unter <span class="mono">${esc(kept)}</span>.</div>`;
}

// A done restore names the kept copy in its dialog. Databases that had to be made again come
// with new passwords, each shown once in a dialog of its own, one after the other.
function restored(name, job) {
  if (job.status !== "done") return;
  const result = job.result || {};
  toast(name + " wiederhergestellt");
  const databases = Array.isArray(result.databases) ? result.databases : [];
  if (!databases.length) {
    if (result.kept) $(".mb", modal())?.insertAdjacentHTML("beforeend", keptNote(result.kept));
    return;
  }
  const show = (i) => {
    const c = databases[i];
    credentialsDialog(
      "Neues Passwort für " + c.name + (databases.length > 1 ? ` (${i + 1} von ${databases.length})` : ""),
      [
        { label: "Datenbank", value: c.name },
        { label: "Benutzer", value: c.user },
        { label: "Passwort", value: c.password, copy: true },
      ],
      (result.kept ? keptNote(result.kept) : "") +
        `<p class="small muted">Die Datenbank fehlte und wurde mit einem neuen Passwort angelegt. Trage es in ` +
        `die Einstellungen der Website ein. Das Passwort wird nur jetzt angezeigt und nirgends gespeichert.</p>`,
    );
    if (i + 1 < databases.length) modal().addEventListener("close", () => show(i + 1), { once: true });
  };
  show(0);
}

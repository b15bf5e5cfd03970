// The jobs started from this browser: the last 20 of this session, kept in sessionStorage so a
// reload finds them (their states are asked for again), an indicator while any of them runs and
// a dialog that lists them with their logs.
import { api } from "./api.js";
import { esc, fmtDate } from "./format.js";
import { $, fmtElapsed, jobModal, modal, openModal } from "./ui.js";

const storageKey = "jobs";
const kept = 20;
const pollMs = 3000;

// Entries, newest first: { id, title, type, started, ended, status } with the times in ms of the
// browser's clock (the server's clock may differ) and status "running", "done", "failed" or
// "gone" (the agent no longer knows the job).
let jobs = read();
let timer = null;
let asking = false;

function read() {
  try {
    const list = JSON.parse(sessionStorage.getItem(storageKey));
    return Array.isArray(list) ? list.filter((j) => j && typeof j.id === "string").slice(0, kept) : [];
  } catch {
    return [];
  }
}

function changed() {
  try {
    sessionStorage.setItem(storageKey, JSON.stringify(jobs));
  } catch {
    // Storage full or refused: the list lives on in this page.
  }
  paintIndicators();
  document.dispatchEvent(new CustomEvent("jobschange"));
}

// Takes up a job this browser just started, and shows its log.
export function startJob(id, title, type, onEnd) {
  jobs = [{ id, title, type, started: Date.now(), ended: null, status: "running" }]
    .concat(jobs.filter((j) => j.id !== id))
    .slice(0, kept);
  changed();
  watch();
  jobModal(id, title, onEnd);
}

export function jobRunning(type) {
  return jobs.some((j) => j.status === "running" && (!type || j.type === type));
}

// The list belongs to a login: a new one starts without it.
export function forgetJobs() {
  jobs = [];
  changed();
  stopWatching();
}

function note(id, job) {
  const entry = jobs.find((j) => j.id === id);
  if (!entry || entry.status !== "running" || !job || job.status === "running") return;
  entry.status = job.status === "done" ? "done" : "failed";
  entry.ended = Date.now();
  changed();
}

document.addEventListener("jobstate", (ev) => note(ev.detail.id, ev.detail.job));

// Asks for the running jobs that the dialog does not follow itself. Logged out (no shell), it
// asks nothing; the shell takes it up again once drawn.
async function ask() {
  if (asking || !document.querySelector("#main")) return;
  const m = modal();
  const open = jobs.filter((j) => j.status === "running" && !(m._poll && m._job === j.id));
  if (!open.length) {
    if (!jobRunning()) stopWatching();
    return;
  }
  asking = true;
  try {
    for (const entry of open) {
      let job;
      try {
        job = await api("GET", "/api/jobs/" + encodeURIComponent(entry.id));
      } catch (e) {
        if (e.data && e.data.error) {
          entry.status = "gone";
          entry.ended = Date.now();
          changed();
          continue;
        }
        return;
      }
      note(entry.id, job);
    }
  } finally {
    asking = false;
    if (!jobRunning()) stopWatching();
  }
}

function watch() {
  if (!timer && jobRunning()) timer = setInterval(ask, pollMs);
}

function stopWatching() {
  if (timer) clearInterval(timer);
  timer = null;
}

function indicatorText() {
  const running = jobs.filter((j) => j.status === "running").length;
  if (running === 1) return "1 Auftrag läuft";
  if (running > 1) return running + " Aufträge laufen";
  return "Letzte Aufträge";
}

function paintIndicators() {
  for (const el of document.querySelectorAll(".jobs-ind")) {
    el.hidden = jobs.length === 0;
    el.classList.toggle("on", jobRunning());
    el.textContent = indicatorText();
  }
}

// A button that names the running jobs and opens their list; the shell places one at the top of
// the main area and one in the phone's top bar. Placing one (re)starts the asking: after a
// reload it asks for every job once at once.
export function jobsIndicator() {
  const el = document.createElement("button");
  el.type = "button";
  el.className = "jobs-ind";
  el.setAttribute("aria-haspopup", "dialog");
  el.addEventListener("click", jobsDialog);
  queueMicrotask(() => {
    paintIndicators();
    if (jobRunning() && !timer) {
      watch();
      ask();
    }
  });
  return el;
}

const stateBadge = {
  running: '<span class="b info">läuft …</span>',
  done: '<span class="b ok">erfolgreich</span>',
  failed: '<span class="b bad">fehlgeschlagen</span>',
  gone: '<span class="b">unbekannt</span>',
};

function jobRow(j) {
  const duration = j.ended ? j.ended - j.started : Date.now() - j.started;
  return (
    `<tr data-key="${esc(j.id)}"><td>${esc(j.title)}</td><td>${stateBadge[j.status] || stateBadge.gone}</td>` +
    `<td>${esc(fmtDate(new Date(j.started).toISOString()))}</td><td>${esc(fmtElapsed(duration))}</td>` +
    `<td class="r"><button type="button" class="btn sm" data-log aria-label="Protokoll: ${esc(j.title)}">` +
    `Protokoll</button></td></tr>`
  );
}

// This session's jobs, newest first; "Protokoll" shows a job's log in the dialog.
export function jobsDialog() {
  openModal(
    `<div class="mh"><h2>Aufträge dieser Sitzung</h2></div><div class="mb">` +
      (jobs.length
        ? `<div class="tw"><table><thead><tr><th>Auftrag</th><th>Status</th><th>Gestartet</th><th>Dauer</th>` +
          `<th class="r"><span class="sr">Protokoll</span></th></tr></thead><tbody>${jobs.map(jobRow).join("")}</tbody></table></div>`
        : '<p class="muted">Noch keine Aufträge.</p>') +
      `</div><div class="mf"><button type="button" class="btn" data-close>Schließen</button></div>`,
    (m) => {
      const list = $(".mb", m);
      // Drawn again while shown when a job's state changes.
      const redraw = () => {
        if (list.isConnected) jobsDialog();
        else document.removeEventListener("jobschange", redraw);
      };
      document.addEventListener("jobschange", redraw, { once: true });
      for (const button of m.querySelectorAll("[data-log]")) {
        const j = jobs.find((x) => x.id === button.closest("tr").dataset.key);
        button.addEventListener("click", () => jobModal(j.id, j.title));
      }
      $("[data-log], [data-close]", m).focus();
    },
  );
}

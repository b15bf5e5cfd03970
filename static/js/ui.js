// Page parts every view uses: toasts, usage bars, the one dialog with its confirmation, one-time
// credentials and job log, page heads.
import { api } from "./api.js";
import { esc } from "./format.js";

export function $(selector, root = document) {
  return root.querySelector(selector);
}

export function toast(message, bad) {
  const el = document.createElement("div");
  el.className = bad ? "toast bad" : "toast";
  el.textContent = message;
  const box = $("#toasts");
  box.appendChild(el);
  raiseToasts(box);
  setTimeout(() => el.remove(), bad ? 7000 : 3500);
}

// An open dialog lies in the top layer and makes the page behind it inert, the toasts' live
// region included: while one is open the toasts move into it (still fixed to the window, at its
// top, clear of the dialog's buttons at its foot) and back to the page once it closes.
function raiseToasts(box) {
  const m = modal();
  if (!m.open) return;
  box.classList.add("over");
  if (box.parentNode !== m) m.append(box);
}

function lowerToasts() {
  const box = $("#toasts");
  if (!box || box.parentNode === document.body) return;
  box.classList.remove("over");
  document.body.append(box);
}

export function bar(p) {
  return `<div class="bar" data-pct="${esc(p)}"><div></div></div>`;
}

export function paintBars(root = $("#app")) {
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

// Page head; `sub` is markup (callers escape), `right` an optional button.
export function head(title, sub, right = "") {
  const line = sub === undefined ? "" : `<div class="muted">${sub}</div>`;
  return `<div class="head"><div><h1>${esc(title)}</h1>${line}</div>${right}</div>`;
}

// Replaces the main area's content; the jobs indicator the shell put at its top stays.
export function fillMain(main, html) {
  const indicator = $(":scope > .jobs-ind", main);
  main.innerHTML = html;
  if (indicator) main.prepend(indicator);
}

export function errorCard(e) {
  return `<div class="empty err">${esc(e.message)}</div>`;
}

export function modal() {
  return $("#modal");
}

// Closing stops the dialog's poll and empties it in the same step, so no poll runs and nothing it
// showed (a password, a code) is left in the page once it is gone: the close buttons and Escape
// (`watchModal`) close through here.
export function closeModal() {
  const m = modal();
  stopPoll(m);
  lowerToasts();
  m.replaceChildren();
  if (m.open) m.close();
  returnFocus(m);
}

// The control that opened the dialog gets the focus back, if it is still in the page; a view
// that drew itself afresh meanwhile finds its own place (keepPlace).
function returnFocus(m) {
  const opener = m._opener;
  m._opener = null;
  if (opener && opener.isConnected && !m.open) opener.focus();
  if (!m.open) lowerToasts();
}

// Registered once at start: Escape closes through closeModal, and the `close` event, which runs
// as a task after the dialog closed, stops its poll and empties it for any other way of closing
// (unless it was opened again meanwhile and holds new content).
export function watchModal() {
  const m = modal();
  document.addEventListener("keydown", (ev) => {
    if (ev.key === "Tab" && m.open) keepTabInside(m, ev);
  });
  m.addEventListener("cancel", (ev) => {
    ev.preventDefault();
    closeModal();
  });
  m.addEventListener("close", () => {
    stopPoll(m);
    if (!m.open) {
      lowerToasts();
      m.replaceChildren();
      returnFocus(m);
    }
  });
}

const focusable =
  'a[href], button:not([disabled]), input:not([disabled]):not([type="hidden"]), select:not([disabled]), ' +
  'textarea:not([disabled]), summary, [tabindex]:not([tabindex="-1"])';

// Tab and Shift+Tab go round the dialog's controls, also from a focus that fell out of it (a
// button disabled while it had the focus leaves it on the page).
function keepTabInside(m, ev) {
  const items = [...m.querySelectorAll(focusable)].filter((el) => el.getClientRects().length);
  if (!items.length) return;
  const first = items[0];
  const last = items[items.length - 1];
  const active = document.activeElement;
  let next = null;
  if (!m.contains(active) || active === m) next = ev.shiftKey ? last : first;
  else if (!ev.shiftKey && active === last) next = first;
  else if (ev.shiftKey && active === first) next = last;
  if (next) {
    ev.preventDefault();
    next.focus();
  }
}

export function stopPoll(m) {
  if (m._poll) clearInterval(m._poll);
  m._poll = null;
  m._job = null;
}

// Starts the dialog's one polling interval; returns a check that tells whether it still runs.
export function startPoll(m, step, ms) {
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

// The dialog is named by its title; the modal dialog keeps the focus inside while open (the page
// behind it is inert) and closing returns it to the control that opened it.
export function openModal(html, ready) {
  const m = modal();
  lowerToasts();
  m.innerHTML = html;
  const title = $(".mh h2", m) || $("h2", m);
  if (title) {
    title.id = "modal-title";
    m.setAttribute("aria-labelledby", title.id);
  } else {
    m.removeAttribute("aria-labelledby");
  }
  if (!m.open) {
    const active = document.activeElement;
    m._opener = active && active !== document.body && !m.contains(active) ? active : null;
    m.showModal();
  }
  for (const el of m.querySelectorAll("[data-close]")) {
    el.addEventListener("click", closeModal);
  }
  if (ready) ready(m);
  const box = $("#toasts");
  if (box && box.childElementCount) raiseToasts(box);
}

export function confirmBox(title, text, label, danger) {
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
          closeModal();
        });
        // Settled on the close event, so a caller's next dialog never meets this one's closing.
        m.addEventListener("close", () => resolve(confirmed), { once: true });
      },
    );
  });
}

// The only showing of a password: labelled values, the one marked `copy` with a copy button, and
// `after` (markup) below them, then `ready` with the dialog. The password is kept nowhere once the
// dialog closes.
export function credentialsDialog(title, lines, after, ready) {
  const line = (l) =>
    `<div class="field"><span>${esc(l.label)}</span><div class="row"><code class="mono">${esc(l.value)}</code>` +
    (l.copy ? ' <button type="button" class="btn sm" data-copy>Kopieren</button>' : "") +
    `</div></div>`;
  const secret = lines.find((l) => l.copy);
  openModal(
    `<div class="mh"><h2>${esc(title)}</h2></div><div class="mb">` +
      lines.map(line).join("") +
      after +
      `</div><div class="mf"><button type="button" class="btn pri" data-close>Schließen</button></div>`,
    (m) => {
      $("[data-copy]", m).addEventListener("click", () => copyText(secret.value, secret.label));
      if (ready) ready(m);
    },
  );
}

// Puts `text` on the clipboard and says so in a toast naming `label`.
export async function copyText(text, label) {
  try {
    await navigator.clipboard.writeText(text);
    toast(label + " kopiert");
  } catch {
    toast("Kopieren nicht möglich – bitte markieren und kopieren", true);
  }
}

// A small "Kopieren" button for `what` (its accessible name: "<what> kopieren").
export function copyButton(attr, what) {
  return ` <button type="button" class="btn sm" ${attr} aria-label="${esc(what)} kopieren">Kopieren</button>`;
}

// Minutes and seconds of a duration ("0:42", "12:05", "1:02:03").
export function fmtElapsed(ms) {
  const sec = Math.max(0, Math.floor((Number(ms) || 0) / 1000));
  const h = Math.floor(sec / 3600);
  const mm = String(Math.floor((sec % 3600) / 60));
  const ss = String(sec % 60).padStart(2, "0");
  return h ? `${h}:${mm.padStart(2, "0")}:${ss}` : `${mm}:${ss}`;
}

function isZeroTime(s) {
  return !s || String(s).startsWith("0001");
}

// How long a job has run: to its end, or to now while it runs.
export function jobElapsed(job) {
  const started = Date.parse(job.started);
  if (Number.isNaN(started)) return null;
  const end = isZeroTime(job.ended) ? Date.now() : Date.parse(job.ended);
  return Number.isNaN(end) ? null : end - started;
}

export function jobModal(id, title, onEnd) {
  openModal(
    `<div class="mh"><h2>${esc(title)}</h2><span class="mh-r"><span class="small muted" data-elapsed></span>` +
      `<span class="b info">läuft …</span></span></div>` +
      `<div class="mb"><pre class="log">Starte …</pre></div>` +
      `<div class="mf"><button type="button" class="btn" data-close>Schließen</button></div>`,
    (m) => {
      const log = $(".log", m);
      const badge = $(".mh .b", m);
      const elapsed = $("[data-elapsed]", m);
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
      m._job = id;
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
        // Whoever keeps the jobs of this browser hears of every state read here.
        document.dispatchEvent(new CustomEvent("jobstate", { detail: { id, job } }));
        const atEnd = log.scrollTop + log.clientHeight >= log.scrollHeight - 20;
        log.textContent = job.log || "…";
        if (atEnd) log.scrollTop = log.scrollHeight;
        const ms = jobElapsed(job);
        elapsed.textContent = ms === null ? "" : "Dauer " + fmtElapsed(ms);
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
export function reloadAfterJob(reload) {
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

// ---- Redraws that keep the user's place ------------------------------------------------------

// Runs `redraw`, which replaces what `root` holds, and puts back what the user had there: the
// keyboard focus (the same control of the same row, rows being told apart by `data-key`, else
// the row's first control), the scroll positions of the window and of scrolled boxes, and a text
// selection whose nodes the new markup has in the same places.
export function keepPlace(root, redraw) {
  const focus = focusPlace(root, document.activeElement) || focusPlace(root, held);
  held = null;
  const scrolls = [[document.scrollingElement, document.scrollingElement?.scrollTop ?? 0]];
  for (const el of root.querySelectorAll(".tw, pre.log")) scrolls.push([pathOf(root, el), el.scrollTop]);
  const selection = selectionPlace(root);
  redraw();
  for (const [where, top] of scrolls) {
    const el = typeof where === "string" || Array.isArray(where) ? nodeAt(root, where) : where;
    if (el && el.scrollTop !== top) el.scrollTop = top;
  }
  if (focus) restoreFocus(root, focus);
  if (selection) restoreSelection(root, selection);
}

// Child indices from `root` down to `node`.
function pathOf(root, node) {
  const path = [];
  for (let n = node; n && n !== root; n = n.parentNode) {
    if (!n.parentNode) return null;
    path.unshift(Array.prototype.indexOf.call(n.parentNode.childNodes, n));
  }
  return path;
}

function nodeAt(root, path) {
  if (!path) return null;
  let n = root;
  for (const i of path) {
    n = n.childNodes[i];
    if (!n) return null;
  }
  return n;
}

// What identifies a control across a redraw: its id, and its kind with its data attributes and
// text (ids of rows' controls may follow the rows' order, so within a row the kind counts).
function controlKey(el) {
  const data = Object.entries(el.dataset)
    .filter(([k]) => k !== "key")
    .map(([k, v]) => `[data-${k.replace(/[A-Z]/g, (c) => "-" + c.toLowerCase())}="${CSS.escape(v)}"]`)
    .join("");
  return { id: el.id, tag: el.tagName.toLowerCase(), selector: el.tagName.toLowerCase() + data, text: el.textContent };
}

// A disabled control loses the focus; the one disabled while it had it is remembered for the
// redraw that follows.
let held = null;

// Disables a control for the time of its action, remembering it if it had the focus.
export function disableFocused(el) {
  if (document.activeElement === el) held = el;
  el.disabled = true;
}

function focusPlace(root, el) {
  if (!el || el === document.body || !el.isConnected || !root.contains(el)) return null;
  const row = el.closest("[data-key]");
  return { row: row && root.contains(row) ? row.dataset.key : null, control: controlKey(el), path: pathOf(root, el) };
}

function restoreFocus(root, place) {
  const { row, control } = place;
  let scope = root;
  if (row !== null) {
    scope = [...root.querySelectorAll("[data-key]")].find((r) => r.dataset.key === row) || null;
    if (!scope) return;
  }
  let target = row === null && control.id ? document.getElementById(control.id) : null;
  if (!target) {
    // A state shown in the attributes may have changed with the redraw: then the same kind.
    let same = [...scope.querySelectorAll(control.selector)];
    if (!same.length && row !== null) same = [...scope.querySelectorAll(control.tag)];
    target = same.find((el) => el.textContent === control.text) || same[0] || null;
  }
  if (!target && row !== null) target = scope.querySelector("button, a[href], input, select, textarea");
  if (!target && row === null) target = nodeAt(root, place.path);
  if (target && root.contains(target) && typeof target.focus === "function") target.focus({ preventScroll: true });
}

function selectionPlace(root) {
  const sel = document.getSelection();
  if (!sel || sel.rangeCount === 0 || sel.isCollapsed) return null;
  const range = sel.getRangeAt(0);
  if (!root.contains(range.startContainer) || !root.contains(range.endContainer)) return null;
  return {
    start: pathOf(root, range.startContainer),
    startOffset: range.startOffset,
    end: pathOf(root, range.endContainer),
    endOffset: range.endOffset,
  };
}

function restoreSelection(root, place) {
  const start = nodeAt(root, place.start);
  const end = nodeAt(root, place.end);
  const length = (n) => (n.nodeType === Node.TEXT_NODE ? n.data.length : n.childNodes.length);
  if (!start || !end || place.startOffset > length(start) || place.endOffset > length(end)) return;
  const range = document.createRange();
  range.setStart(start, place.startOffset);
  range.setEnd(end, place.endOffset);
  const sel = document.getSelection();
  sel.removeAllRanges();
  sel.addRange(range);
}

// Tables as cards: every table in a wrapper "tw" gets the names of its columns on its cells
// (data-label) and its cell of buttons marked (data-acts); a wrapper whose table is wider than it
// gets the class "cards", which the style sheet turns into one card a row. Any view's table takes
// part by being drawn, so the helper watches the page instead of being called by each view.
const ACTS = "button, a.btn";

function labelTable(table) {
  const names = [...table.querySelectorAll("thead th")].map((th) => th.textContent.trim());
  for (const row of table.querySelectorAll("tbody tr")) {
    let col = 0;
    for (const cell of row.cells) {
      // The last cell holding nothing but buttons (and texts for screen readers) is the actions.
      const acts =
        col > 0 &&
        cell === row.lastElementChild &&
        cell.querySelector(ACTS) !== null &&
        [...cell.children].every((el) => el.matches(ACTS) || el.matches(".sr"));
      cell.toggleAttribute("data-acts", acts);
      const name = cell.colSpan === 1 ? names[col] : "";
      if (col > 0 && name && !acts) cell.dataset.label = name;
      else delete cell.dataset.label;
      col += cell.colSpan;
    }
  }
}

// Going back to a table needs a margin the width of a scroll bar, so a page whose scroll bar comes
// and goes with the switch does not switch back and forth.
const BACK_MARGIN = 16;

function fitTable(wrap) {
  const table = wrap.querySelector("table");
  if (!table) return;
  const was = wrap.classList.contains("cards");
  wrap.classList.remove("cards");
  const room = wrap.clientWidth;
  const need = table.offsetWidth;
  const cards = need > room + 0.5 || (was && need > room - BACK_MARGIN);
  wrap.classList.toggle("cards", cards);
}

let watching = null;

export function watchTables(root) {
  if (watching) return;
  const sizes = new ResizeObserver((entries) => {
    for (const e of entries) {
      const wrap = e.target.closest(".tw");
      if (wrap) fitTable(wrap);
    }
  });
  const seen = new WeakSet();
  const take = (wrap) => {
    const table = wrap.querySelector("table");
    if (table) labelTable(table);
    if (!seen.has(wrap)) {
      seen.add(wrap);
      sizes.observe(wrap);
    }
    fitTable(wrap);
  };
  watching = new MutationObserver((records) => {
    const wraps = new Set();
    for (const r of records) {
      const at = r.target.closest ? r.target.closest(".tw") : null;
      if (at) wraps.add(at);
      for (const n of r.addedNodes) {
        if (n.nodeType !== 1) continue;
        if (n.matches(".tw")) wraps.add(n);
        for (const w of n.querySelectorAll(".tw")) wraps.add(w);
      }
    }
    for (const w of wraps) if (w.isConnected) take(w);
  });
  watching.observe(root, { childList: true, subtree: true });
  for (const w of root.querySelectorAll(".tw")) take(w);
}

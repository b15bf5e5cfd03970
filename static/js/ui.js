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
  $("#toasts").appendChild(el);
  setTimeout(() => el.remove(), bad ? 7000 : 3500);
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
  m.replaceChildren();
  if (m.open) m.close();
}

// Registered once at start: Escape closes through closeModal, and the `close` event, which runs
// as a task after the dialog closed, stops its poll and empties it for any other way of closing
// (unless it was opened again meanwhile and holds new content).
export function watchModal() {
  const m = modal();
  m.addEventListener("cancel", (ev) => {
    ev.preventDefault();
    closeModal();
  });
  m.addEventListener("close", () => {
    stopPoll(m);
    if (!m.open) m.replaceChildren();
  });
}

export function stopPoll(m) {
  if (m._poll) clearInterval(m._poll);
  m._poll = null;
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

export function openModal(html, ready) {
  const m = modal();
  m.innerHTML = html;
  if (!m.open) m.showModal();
  for (const el of m.querySelectorAll("[data-close]")) {
    el.addEventListener("click", closeModal);
  }
  if (ready) ready(m);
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
// `after` (markup) below them. The password is kept nowhere once the dialog closes.
export function credentialsDialog(title, lines, after) {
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
      $("[data-copy]", m).addEventListener("click", async () => {
        try {
          await navigator.clipboard.writeText(secret.value);
          toast(secret.label + " kopiert");
        } catch {
          toast("Kopieren nicht möglich – bitte markieren und kopieren", true);
        }
      });
    },
  );
}

export function jobModal(id, title, onEnd) {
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

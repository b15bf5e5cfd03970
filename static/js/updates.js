// Panel updates from an uploaded package, and the system's packages.
import { api } from "./api.js";
import { esc, fmtDate } from "./format.js";
import { $, closeModal, confirmBox, head, openModal, reloadAfterJob, startPoll, toast } from "./ui.js";
import { route, shell, state } from "./shell.js";
import { jobRunning, startJob } from "./jobs.js";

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

export async function viewUpdates() {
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
    if (logAsked()) $("#ulog", box).open = true;
    $("#aptcheck", box).addEventListener("click", async () => {
      try {
        const r = await api("POST", "/api/updates/apt-check", {});
        startJob(r.job, "Paketquellen prüfen", "apt.check", reloadAfterJob(load));
      } catch (e) {
        toast(e.message, true);
      }
    });
    const upgrade = $("#aptup", box);
    const packages = !upgrade.disabled;
    // An upgrade from this browser that still runs keeps the button off.
    const paint = () => {
      if (!upgrade.isConnected) {
        document.removeEventListener("jobschange", paint);
        return;
      }
      upgrade.disabled = !packages || jobRunning("apt.upgrade");
    };
    document.addEventListener("jobschange", paint);
    paint();
    upgrade.addEventListener("click", async () => {
      const ok = await confirmBox(
        "Systempakete aktualisieren",
        "Alle verfügbaren Paket-Updates werden installiert. Dienste können dabei kurz neu starten.",
        "Aktualisieren",
        false,
      );
      if (!ok) return;
      try {
        const r = await api("POST", "/api/updates/apt-upgrade", {});
        startJob(r.job, "Systempakete aktualisieren", "apt.upgrade", reloadAfterJob(load));
      } catch (e) {
        toast(e.message, true);
      }
    });
  };
  await load();
}

// "#/updates?protokoll" opens the view with the update log shown.
function logAsked() {
  return new URLSearchParams(location.hash.split("?")[1] || "").has("protokoll");
}

function openUpdateLog(ev) {
  ev.preventDefault();
  closeModal();
  history.replaceState(null, "", "#/updates?protokoll");
  route();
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
      `<div class="mb"><p>Das Panel startet neu. Diese Seite lädt automatisch neu, sobald es wieder erreichbar ist.</p></div>` +
      `<div class="mf"><button type="button" class="btn" data-close>Schließen</button></div>`,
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
          const link = document.createElement("a");
          link.href = "#/updates?protokoll";
          link.textContent = "Update-Protokoll öffnen";
          link.addEventListener("click", openUpdateLog);
          text.after(link);
        }
      };
      const poll = startPoll(m, step, 3000);
    },
  );
}

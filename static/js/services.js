// The services view; its table and buttons serve the dashboard too.
import { api } from "./api.js";
import { esc } from "./format.js";
import { $, confirmBox, disableFocused, errorCard, head, keepPlace, toast } from "./ui.js";
import { shell } from "./shell.js";

function svcRow(s) {
  let badge = '<span class="b">gestoppt</span>';
  if (s.active === "active") badge = '<span class="b ok">läuft</span>';
  else if (s.active === "failed") badge = '<span class="b bad">Fehler</span>';
  const name = esc(s.name);
  const button =
    s.active === "active"
      ? `<button type="button" class="btn sm" data-svc="${name}" data-op="restart" aria-label="${name} neu starten">Neu starten</button>`
      : `<button type="button" class="btn sm pri" data-svc="${name}" data-op="start" aria-label="${name} starten">Starten</button>`;
  return (
    `<tr data-key="${name}"><td><strong>${name}</strong></td><td>${badge}</td>` +
    `<td class="muted">${esc(s.enabled)}</td><td class="r">${button}</td></tr>`
  );
}

// What a restart of a service interrupts, for the services whose restart is felt.
function restartNote(name) {
  if (name === "ssh") return "Offene SSH- und SFTP-Verbindungen können abbrechen.";
  if (name === "nginx") return "Alle Websites sind kurz nicht erreichbar.";
  if (name === "mariadb") return "Die Datenbankverbindungen aller Websites brechen ab.";
  if (/^php\d+\.\d+-fpm$/.test(name)) return "Laufende PHP-Anfragen dieser Version werden abgebrochen.";
  return `Der Dienst <strong>${esc(name)}</strong> wird neu gestartet.`;
}

export function svcTable(list) {
  const rows =
    Array.isArray(list) && list.length
      ? list.map(svcRow).join("")
      : '<tr><td colspan="4" class="empty">Keine Dienste gefunden</td></tr>';
  return (
    `<div class="tw"><table><thead><tr><th>Dienst</th><th>Status</th><th>Autostart</th>` +
    `<th class="r">Aktion</th></tr></thead><tbody>${rows}</tbody></table></div>`
  );
}

export function bindServiceButtons(root, reload) {
  for (const button of root.querySelectorAll("button[data-svc]")) {
    button.addEventListener("click", async () => {
      const name = button.dataset.svc;
      const op = button.dataset.op;
      if (op !== "start") {
        const ok = await confirmBox(name + " neu starten?", restartNote(name), "Neu starten", false);
        if (!ok) return;
      }
      disableFocused(button);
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

export async function viewServices() {
  shell(
    "services",
    head("Dienste", "Freigegebene Systemdienste dieses Servers") +
      '<div class="card" id="svc"><div class="empty">Lade …</div></div>',
  );
  const card = $("#svc");
  const load = async () => {
    try {
      const list = await api("GET", "/api/services");
      keepPlace(card, () => {
        card.innerHTML = svcTable(list);
        bindServiceButtons(card, load);
      });
    } catch (e) {
      card.innerHTML = errorCard(e);
    }
  };
  await load();
}

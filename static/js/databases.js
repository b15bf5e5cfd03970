// The MariaDB databases of the domains, with their one-time credentials.
import { api } from "./api.js";
import { esc, fmtBytes } from "./format.js";
import { $, confirmBox, copyButton, copyText, credentialsDialog, errorCard, head, keepPlace, toast } from "./ui.js";
import { shell } from "./shell.js";
import { asciiLine, shownName } from "./domains.js";

// `domains`: the stored domains by name, for the form of their names people read.
function dbRow(d, i, domains) {
  const stored = domains.get(d.domain) || { name: d.domain };
  const domain = d.domain
    ? `<strong>${esc(shownName(stored))}</strong>${asciiLine(stored)}`
    : '<span class="muted">ohne Domain</span>';
  return (
    `<tr data-i="${i}" data-key="${esc(d.name)}"><td>${domain}</td><td class="mono">${esc(d.name)}</td>` +
    `<td class="mono">${esc(d.user)}</td><td>${esc(fmtBytes(d.size))}</td>` +
    `<td class="r"><button type="button" class="btn sm" data-act="pw" aria-label="Neues Passwort für ${esc(d.name)}">` +
    `Neues Passwort</button> ` +
    `<button type="button" class="btn sm danger" data-act="del" aria-label="${esc(d.name)} löschen">Löschen</button></td></tr>`
  );
}

function dbTable(list, domains) {
  const rows = list.length
    ? list.map((d, i) => dbRow(d, i, domains)).join("")
    : '<tr><td colspan="5" class="empty">Noch keine Datenbanken</td></tr>';
  return (
    `<div class="tw"><table><thead><tr><th>Domain</th><th>Datenbank</th><th>Benutzer</th>` +
    `<th>Größe</th><th class="r">Aktionen</th></tr></thead><tbody>${rows}</tbody></table></div>`
  );
}

// A database's credentials and the line that opens it from PHP; the server keeps no password either.
function dbCredentials(title, c) {
  const php =
    `new PDO('mysql:unix_socket=${c.socket};dbname=${c.name};charset=utf8mb4', ` +
    `'${c.user}', '${c.password}');`;
  credentialsDialog(
    title,
    [
      { label: "Datenbank", value: c.name },
      { label: "Benutzer", value: c.user },
      { label: "Passwort", value: c.password, copy: true },
      { label: "Host", value: c.host },
      { label: "Socket", value: c.socket },
    ],
    `<div class="field"><span>PHP</span><pre class="log" data-php>${esc(php)}</pre>` +
      `<div>${copyButton("data-copy-php", "PHP-Zeile")}</div></div>` +
      `<p class="small muted">Das Passwort wird nur jetzt angezeigt und nirgends gespeichert. ` +
      `Mit „Neues Passwort“ lässt sich jederzeit ein neues setzen.</p>`,
    (m) => $("[data-copy-php]", m).addEventListener("click", () => copyText(php, "PHP-Zeile")),
  );
}

export async function viewDatabases() {
  shell("databases", head("Datenbanken") + '<div id="dbs"><div class="card"><div class="empty">Lade …</div></div></div>');
  const box = $("#dbs");
  // The latest deletion's dump stays named above the table until the view is left.
  let dumped = null;
  const deleted = (name, dump) => {
    dumped = { name, dump };
  };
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
    const stored = (domains && domains.domains) || [];
    // Databases of stored domains first, by domain; those whose domain is gone at the end.
    const list = (Array.isArray(r.databases) ? r.databases : []).slice();
    list.sort((a, b) => (a.domain === null) - (b.domain === null) ||
      String(a.domain || "").localeCompare(String(b.domain || "")) || a.name.localeCompare(b.name));
    const options = stored.map((d) => `<option value="${esc(d.name)}">${esc(shownName(d))}</option>`).join("");
    keepPlace(box, () => {
      box.innerHTML =
        dumpNote(dumped) +
        `<div class="card pad"><form class="form" id="dbform">` +
        `<label class="field"><span>Domain</span><select name="domain" required>${options}</select></label>` +
        `<label class="field"><span>Name</span><input name="name" type="text" required autocomplete="off" ` +
        `spellcheck="false" maxlength="16" placeholder="shop"></label>` +
        `<button type="submit" class="btn pri"${stored.length ? "" : " disabled"}>Datenbank anlegen</button>` +
        `<div class="err" role="alert"></div></form></div>` +
        `<div class="card">${dbTable(list, new Map(stored.map((d) => [d.name, d])))}</div>`;
      const dumpCopy = $("[data-copy-dump]", box);
      if (dumpCopy) dumpCopy.addEventListener("click", () => copyText(dumped.dump, "Pfad der Sicherung"));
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
          dbCredentials("Datenbank angelegt", c);
        } catch (e) {
          $(".err", form).textContent = e.message;
          submit.disabled = false;
        }
      });
      for (const tr of box.querySelectorAll("tr[data-i]")) {
        const d = list[Number(tr.dataset.i)];
        $('[data-act="pw"]', tr).addEventListener("click", async (ev) => {
          const button = ev.currentTarget;
          const ok = await confirmBox(
            "Neues Passwort für " + d.name + "?",
            "Die Anwendung, die dieses Passwort nutzt, verliert die Verbindung, bis ihr das neue eingetragen wird.",
            "Neues Passwort",
            false,
          );
          if (!ok) return;
          button.disabled = true;
          let p;
          try {
            p = await api("POST", `/api/databases/${encodeURIComponent(d.name)}/password`);
          } catch (e) {
            toast(e.message, true);
          }
          button.disabled = false;
          if (!p) return;
          // Focused again first, so closing the credentials returns there.
          button.focus();
          dbCredentials("Neues Passwort für " + d.name, {
            name: d.name, user: d.user, password: p.password, host: "localhost", socket: r.socket,
          });
        });
        $('[data-act="del"]', tr).addEventListener("click", () => deleteDatabase(d.name, load, deleted));
      }
    });
  };
  await load();
}

function dumpNote(d) {
  if (!d) return "";
  return (
    `<div class="note info" data-dump><strong>${esc(d.name)}</strong> gelöscht. Sicherung: ` +
    `<span class="mono">${esc(d.dump)}</span>${copyButton("data-copy-dump", "Pfad der Sicherung")}</div>`
  );
}

async function deleteDatabase(name, reload, deleted) {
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
    deleted(name, r.dump);
  } catch (e) {
    toast(e.message, true);
  }
  await reload();
}

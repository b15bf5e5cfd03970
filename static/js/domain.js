// The page of one domain: its head and one card per capability of the site.
import { api } from "./api.js";
import { backupsCard } from "./backups.js";
import { esc, fmtSince } from "./format.js";
import { $, errorCard, fillMain, head } from "./ui.js";
import { shell, state } from "./shell.js";
import { shownName, siteUrl, sslDialog } from "./domains.js";
import { logsCard } from "./logs.js";
import { phpSettingsCard } from "./php_settings.js";
import { sftpCard } from "./sftp.js";
import { tasksCard } from "./tasks.js";

// The capabilities' cards in page order: what the site runs first, then who reaches its files,
// then what brings it back.
// Each is a module of its own: a function that fills the section it is given for the domain's
// record, so one card's failed load leaves the others. A card that changes the record passes the
// new one to `changed`, which redraws the page's head.
const cards = [phpSettingsCard, tasksCard, logsCard, sftpCard, backupsCard];

function domainHead(d) {
  const since = d.ssl && fmtSince(d.ssl_date);
  const ssl = d.ssl ? '<span class="b ok">aktiv</span>' : '<span class="b">nicht aktiv</span>';
  const www = d.www ? ` · + www.${esc(shownName(d))}` : "";
  // The head's line is muted already: the ASCII form of a Unicode name is a line of it.
  const ascii = d.display ? `<div>${esc(d.name)}</div>` : "";
  const sub =
    ascii +
    `PHP ${esc(d.php)} · SSL ${ssl}${since ? " " + esc(since) : ""} · ` +
    `Systembenutzer <span class="mono">${esc(d.sys_user)}</span>` +
    www;
  const issue = d.ssl ? "" : '<button type="button" class="btn" data-act="ssl">SSL aktivieren</button>';
  const open = `<a class="btn" href="${esc(siteUrl(d))}" target="_blank" rel="noopener">Website öffnen</a>`;
  return head(shownName(d), sub, `<div class="btns">${issue}${open}</div>`);
}

export async function viewDomain(name) {
  shell("domains", head(name) + '<div class="card"><div class="empty">Lade …</div></div>');
  document.title = state.info.name + " – " + name;
  // Kept, so a load that ends after the route changed draws into its own, by then detached, page
  // and never into the next view.
  const main = $("#main");
  const load = async () => {
    let d;
    try {
      d = await api("GET", "/api/domains/" + encodeURIComponent(name));
    } catch (e) {
      fillMain(main, head(name) + `<div class="card">${errorCard(e)}</div>`);
      return;
    }
    if (main.isConnected) document.title = state.info.name + " – " + shownName(d);
    fillMain(main, domainHead(d) + cards.map(() => '<section class="card"></section>').join(""));
    const bindHead = (record) => {
      const sslButton = $(':scope > .head [data-act="ssl"]', main);
      if (sslButton) sslButton.addEventListener("click", () => sslDialog(record.name, load, shownName(record)));
    };
    const changed = (record) => {
      $(":scope > .head", main).outerHTML = domainHead(record);
      bindHead(record);
    };
    bindHead(d);
    const sections = main.querySelectorAll("section.card");
    await Promise.all(cards.map((card, i) => card(sections[i], d, changed)));
  };
  await load();
}

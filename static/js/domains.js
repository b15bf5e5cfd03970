// Domains and their websites: PHP version, certificate, adding and removing.
import { api } from "./api.js";
import { esc, fmtDay, fmtSince } from "./format.js";
import { $, closeModal, confirmBox, disableFocused, errorCard, head, keepPlace, openModal, reloadAfterJob, toast } from "./ui.js";
import { shell, state } from "./shell.js";
import { startJob } from "./jobs.js";

export function phpOptions(versions, selected) {
  return versions
    .map((v) => `<option value="${esc(v)}"${v === selected ? " selected" : ""}>${esc(v)}</option>`)
    .join("");
}

// The site as a visitor reaches it: over HTTPS once it has a certificate.
export function siteUrl(d) {
  return (d.ssl ? "https://" : "http://") + d.name + "/";
}

// The name people read: the Unicode form of a name with "xn--" labels, else the name itself.
export function shownName(d) {
  return d.display || d.name;
}

// Under a name shown in Unicode, the ASCII form the server knows it by; nothing for other names.
export function asciiLine(d) {
  return d.display ? `<div class="small muted">${esc(d.name)}</div>` : "";
}

// The domain field's text without "https://" and a path: a name copied from the address bar
// brings both along.
export function typedDomain(text) {
  return text.trim().replace(/^https?:\/\//i, "").replace(/[/?#].*$/s, "");
}

function domainPath(name) {
  return "#/domains/" + encodeURIComponent(name);
}

// The PHP switch of the list and of the domain page: true once the site runs `version`; a failure
// is shown in a bad toast.
export async function switchPhp(name, version) {
  try {
    await api("POST", `/api/domains/${encodeURIComponent(name)}/php`, { php: version });
  } catch (e) {
    toast(e.message, true);
    return false;
  }
  toast(`PHP ${version} für ${name} aktiv`);
  return true;
}

// Rows a page of the list: a page's rows are drawn as one piece of markup, so 2,000 domains cost
// what 100 do.
const pageSize = 100;

// The sortable columns, each with the key its rows are compared by. PHP versions compare by their
// numbers ("8.10" after "8.9"), dates by their text (RFC 3339 in one zone).
const columns = [
  { key: "name", label: "Domain", value: (d) => String(shownName(d)) },
  { key: "php", label: "PHP", value: (d) => String(d.php).replace(/\d+/g, (n) => n.padStart(6, "0")) },
  { key: "ssl", label: "SSL", value: (d) => (d.ssl ? "1" : "0") },
  { key: "sys_user", label: "Systembenutzer", value: (d) => String(d.sys_user) },
  { key: "created", label: "Angelegt", value: (d) => String(d.created) },
];

// The list's state in the address: "#/domains?q=…&seite=2".
function readAddress() {
  const query = location.hash.split("?")[1] || "";
  const params = new URLSearchParams(query);
  const page = Number.parseInt(params.get("seite") || "1", 10);
  return { q: params.get("q") || "", page: Number.isFinite(page) && page > 0 ? page : 1 };
}

// replaceState, not a new fragment: a hashchange would run the router and draw the view again,
// taking the focus from the filter field at every keystroke.
function writeAddress(q, page) {
  const params = new URLSearchParams();
  if (q) params.set("q", q);
  if (page > 1) params.set("seite", String(page));
  const query = params.toString();
  const hash = "#/domains" + (query ? "?" + query : "");
  if (location.hash !== hash) history.replaceState(null, "", hash);
}

function fmtCount(n) {
  return n.toLocaleString("de-DE");
}

function domainRow(item, versions) {
  const { d, i } = item;
  const name = esc(shownName(d));
  const since = d.ssl && fmtSince(d.ssl_date);
  const ssl = d.ssl
    ? '<span class="b ok">aktiv</span>' + (since ? ` <span class="small muted">${esc(since)}</span>` : "")
    : `<button type="button" class="btn sm" data-act="ssl" aria-label="SSL aktivieren für ${name}">SSL aktivieren</button>`;
  const www = d.www ? `<div class="small muted">+ www.${name}</div>` : "";
  // A version the server no longer offers is shown as no selection (set after drawing).
  const other = versions.includes(d.php) ? "" : " data-other";
  item.day ??= esc(fmtDay(d.created));
  return (
    `<tr data-i="${i}" data-key="${esc(d.name)}"><td><a href="${esc(domainPath(d.name))}"><strong>${name}</strong></a>${asciiLine(d)}${www}</td>` +
    `<td><label class="sr" for="php-${i}">PHP-Version für ${name}</label>` +
    `<select id="php-${i}"${other}>${phpOptions(versions, d.php)}</select></td>` +
    `<td>${ssl}</td><td class="mono">${esc(d.sys_user)}</td>` +
    `<td class="muted">${item.day}</td>` +
    `<td class="r"><a class="btn sm" href="${esc(siteUrl(d))}" target="_blank" rel="noopener" ` +
    `aria-label="${name} öffnen">Öffnen</a> ` +
    `<button type="button" class="btn sm danger" data-act="del" aria-label="${name} löschen">Löschen</button></td></tr>`
  );
}

function listFrame(q) {
  const heads = columns
    .map((c) => `<th><button type="button" class="sort" data-sort="${c.key}">${esc(c.label)}</button></th>`)
    .join("");
  return (
    `<div class="ch tools"><label class="filter"><span class="sr">Domains filtern</span>` +
    `<input id="domq" type="search" value="${esc(q)}" autocomplete="off" spellcheck="false" ` +
    `placeholder="Filtern nach Domain, Systembenutzer oder PHP"></label>` +
    `<span class="muted" id="domcount" aria-live="polite"></span></div>` +
    `<div class="tw"><table><thead><tr>${heads}<th class="r">Aktionen</th></tr></thead>` +
    `<tbody></tbody></table></div>` +
    `<nav class="pager" aria-label="Seiten der Domainliste"><button type="button" class="btn sm" data-page="-1">` +
    `Zurück</button><span class="muted" id="dompage"></span>` +
    `<button type="button" class="btn sm" data-page="1">Weiter</button></nav>`
  );
}

export async function viewDomains() {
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
  // `all` in the order received, `sorted` in the chosen order, `shown` what passes the filter.
  let all = [];
  let sorted = [];
  let shown = [];
  let { q, page } = readAddress();
  let sort = null; // { key, dir: 1 | -1 }; none keeps the order received

  const resort = () => {
    sorted = all.slice();
    if (sort) {
      const column = columns.find((c) => c.key === sort.key);
      for (const item of sorted) item.key = column.value(item.d);
      sorted.sort((a, b) => (a.key < b.key ? -sort.dir : a.key > b.key ? sort.dir : a.i - b.i));
    }
  };
  const refilter = () => {
    const needle = q.trim().toLowerCase();
    shown = needle ? sorted.filter((item) => item.hay.includes(needle)) : sorted;
  };
  const render = () => {
    const pages = Math.max(1, Math.ceil(shown.length / pageSize));
    page = Math.min(Math.max(1, page), pages);
    const rows = shown.slice((page - 1) * pageSize, page * pageSize);
    const tbody = $("tbody", card);
    keepPlace(tbody, () => {
      tbody.innerHTML = rows.length
        ? rows.map((item) => domainRow(item, versions)).join("")
        : '<tr><td colspan="6" class="empty">Keine Domain passt zum Filter.</td></tr>';
      for (const select of tbody.querySelectorAll("select[data-other]")) select.selectedIndex = -1;
    });
    $("#domcount", card).textContent = `${fmtCount(shown.length)} von ${fmtCount(all.length)} Domains`;
    const pager = $(".pager", card);
    pager.hidden = pages === 1;
    $("#dompage", card).textContent = `Seite ${page} von ${pages}`;
    $('[data-page="-1"]', pager).disabled = page === 1;
    $('[data-page="1"]', pager).disabled = page === pages;
    for (const button of card.querySelectorAll("thead [data-sort]")) {
      const th = button.parentElement;
      if (sort && sort.key === button.dataset.sort) th.setAttribute("aria-sort", sort.dir > 0 ? "ascending" : "descending");
      else th.removeAttribute("aria-sort");
    }
    if (card.isConnected) writeAddress(q, page);
  };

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
    all = list.map((d, i) => ({ d, i, hay: `${d.name}\n${d.display || ""}\n${d.sys_user}\n${d.php}`.toLowerCase() }));
    if (!$("#domq", card)) card.innerHTML = listFrame(q);
    resort();
    refilter();
    render();
  };

  // One listener of each kind for the whole card, whatever its rows: a page is drawn without
  // binding anything.
  card.addEventListener("input", (ev) => {
    if (ev.target.id !== "domq") return;
    q = ev.target.value;
    page = 1;
    refilter();
    render();
  });
  card.addEventListener("click", (ev) => {
    const target = ev.target.closest("button");
    if (!target || target.disabled) return;
    if (target.dataset.sort) {
      const key = target.dataset.sort;
      sort = { key, dir: sort && sort.key === key ? -sort.dir : 1 };
      page = 1;
      resort();
      refilter();
      render();
    } else if (target.dataset.page) {
      page += Number(target.dataset.page);
      render();
      // At the first or last page the pressed button is off: the focus goes to the other one.
      if (target.disabled) $(`[data-page="${-Number(target.dataset.page)}"]`, card).focus();
      if (card.getBoundingClientRect().top < 0) card.scrollIntoView();
    } else if (target.dataset.act) {
      const d = all[Number(target.closest("tr").dataset.i)].d;
      if (target.dataset.act === "ssl") sslDialog(d.name, load, shownName(d));
      else deleteDomain(d.name, load, shownName(d));
    }
  });
  card.addEventListener("change", async (ev) => {
    const select = ev.target;
    if (select.tagName !== "SELECT" || !select.closest("tbody")) return;
    const d = all[Number(select.closest("tr").dataset.i)].d;
    disableFocused(select);
    await switchPhp(d.name, select.value);
    await load();
  });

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
      `<div class="err" role="alert"></div></div>` +
      `<div class="mf"><button type="button" class="btn" data-close>Abbrechen</button>` +
      `<button type="submit" class="btn pri">Anlegen</button></div></form>`,
    (m) => {
      const form = $("form", m);
      const input = form.elements.domain;
      const www = form.elements.www;
      const submit = $('button[type="submit"]', form);
      input.focus();
      input.addEventListener("input", () => {
        const name = typedDomain(input.value);
        $(".dn", form).textContent = name || "domain";
        www.checked = name.split(".").length <= 2;
      });
      form.addEventListener("submit", async (ev) => {
        ev.preventDefault();
        submit.disabled = true;
        try {
          await api("POST", "/api/domains", {
            domain: typedDomain(input.value),
            php: form.elements.php.value,
            www: www.checked,
          });
          closeModal();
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

export function sslDialog(name, reload, shown = name) {
  openModal(
    `<form><div class="mh"><h2>SSL für ${esc(shown)}</h2></div><div class="mb">` +
      `<p>Es wird ein kostenloses Zertifikat von Let's Encrypt ausgestellt und automatisch verlängert. ` +
      `Die Domain muss bereits per DNS (A/AAAA) auf diesen Server zeigen.</p>` +
      `<label class="field"><span>E-Mail für Ablauf-Hinweise</span>` +
      `<input name="email" type="email" required autocomplete="email"></label>` +
      `<div class="err" role="alert"></div></div>` +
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
          startJob(r.job, "SSL für " + shown, "ssl.issue", reloadAfterJob(reload));
        } catch (e) {
          $(".err", form).textContent = e.message;
          submit.disabled = false;
        }
      });
    },
  );
}

async function deleteDomain(name, reload, shown = name) {
  const ok = await confirmBox(
    "Domain löschen",
    `<strong>${esc(shown)}</strong> wird aus nginx und PHP entfernt. Die Dateien werden nicht gelöscht, ` +
      `sondern nach <span class="mono">/var/www/.deleted/</span> verschoben.`,
    "Endgültig entfernen",
    true,
  );
  if (!ok) return;
  try {
    const r = await api("DELETE", "/api/domains/" + encodeURIComponent(name));
    const dumps = Array.isArray(r.databases)
      ? ` (Datenbanken gesichert: ${r.databases.join(", ")})`
      : "";
    toast(shown + " entfernt" + dumps);
  } catch (e) {
    toast(e.message, true);
  }
  await reload();
}

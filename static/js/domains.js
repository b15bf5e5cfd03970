// Domains and their websites: PHP version, certificate, adding and removing.
import { api } from "./api.js";
import { esc, fmtDay } from "./format.js";
import { $, closeModal, confirmBox, errorCard, head, jobModal, openModal, reloadAfterJob, toast } from "./ui.js";
import { shell, state } from "./shell.js";

export function phpOptions(versions, selected) {
  return versions
    .map((v) => `<option value="${esc(v)}"${v === selected ? " selected" : ""}>${esc(v)}</option>`)
    .join("");
}

// The site as a visitor reaches it: over HTTPS once it has a certificate.
export function siteUrl(d) {
  return (d.ssl ? "https://" : "http://") + d.name + "/";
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

function domainRow(d, versions, i) {
  const ssl = d.ssl
    ? '<span class="b ok">aktiv</span>'
    : '<button type="button" class="btn sm" data-act="ssl">SSL aktivieren</button>';
  const www = d.www ? `<div class="small muted">+ www.${esc(d.name)}</div>` : "";
  return (
    `<tr data-i="${i}"><td><a href="${esc(domainPath(d.name))}"><strong>${esc(d.name)}</strong></a>${www}</td>` +
    `<td><label class="sr" for="php-${i}">PHP-Version für ${esc(d.name)}</label>` +
    `<select id="php-${i}">${phpOptions(versions, d.php)}</select></td>` +
    `<td>${ssl}</td><td class="mono">${esc(d.sys_user)}</td>` +
    `<td class="muted">${esc(fmtDay(d.created))}</td>` +
    `<td class="r"><a class="btn sm" href="${esc(siteUrl(d))}" target="_blank" rel="noopener">Öffnen</a> ` +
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
        await switchPhp(d.name, select.value);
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

export function sslDialog(name, reload) {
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
    const r = await api("DELETE", "/api/domains/" + encodeURIComponent(name));
    const dumps = Array.isArray(r.databases)
      ? ` (Datenbanken gesichert: ${r.databases.join(", ")})`
      : "";
    toast(name + " entfernt" + dumps);
  } catch (e) {
    toast(e.message, true);
  }
  await reload();
}

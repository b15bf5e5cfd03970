// The card "PHP-Einstellungen" of the domain page: the site's PHP version and its own PHP values,
// each beside PHP's default, which an absent value keeps.
import { api } from "./api.js";
import { esc } from "./format.js";
import { $, toast } from "./ui.js";
import { phpOptions, switchPhp } from "./domains.js";

// In the order the pool gets them. `std` is what a pool without the value runs with: PHP 8.2's
// php.ini for PHP-FPM (the CLI's differs in memory_limit and max_execution_time, but sites run
// under FPM).
const values = [
  { key: "memory_limit", label: "Arbeitsspeicher je Aufruf", unit: "MiB", std: "128 MiB" },
  { key: "upload_max_filesize", label: "Größte hochgeladene Datei", unit: "MiB", std: "2 MiB" },
  { key: "post_max_size", label: "Größte Anfrage (POST)", unit: "MiB", std: "8 MiB" },
  { key: "max_execution_time", label: "Laufzeit eines Aufrufs", unit: "s", std: "30 s" },
  { key: "max_input_vars", label: "Eingabefelder je Anfrage", unit: "", std: "1000" },
  { key: "display_errors", label: "Fehler im Browser zeigen", flag: true, std: "aus" },
];

const errNotWhole = "%s muss eine ganze Zahl sein";

function cardHead() {
  return '<div class="ch"><h3 id="php-title">PHP-Einstellungen</h3></div>';
}

function valueInput(v) {
  const attrs = `id="php-${v.key}" aria-describedby="php-std-${v.key}"`;
  const control = v.flag
    ? `<select name="${v.key}" ${attrs}><option value="">Standard</option>` +
      `<option value="on">an</option><option value="off">aus</option></select>`
    : `<input name="${v.key}" type="text" inputmode="numeric" autocomplete="off" spellcheck="false" ${attrs}>`;
  return `<span class="unit">${control}<span class="muted">${esc(v.unit || "")}</span></span>`;
}

function valueRow(v) {
  return (
    `<div class="setting"><label class="what" for="php-${v.key}"><code class="mono">${v.key}</code>` +
    `<span class="small muted">${esc(v.label)}</span></label>` +
    valueInput(v) +
    `<span class="small muted std" id="php-std-${v.key}">PHP-Standard: ${esc(v.std)}</span>` +
    `<button type="button" class="btn sm" data-std="${v.key}" aria-label="${v.key} auf PHP-Standard setzen">` +
    `Standard</button></div>`
  );
}

function cardHtml(versions, d) {
  return (
    cardHead() +
    `<div class="pad stack"><label class="field php-version"><span>PHP-Version</span>` +
    `<select name="php">${phpOptions(versions, d.php)}</select></label>` +
    `<form class="stack" id="phpset" novalidate><div>${values.map(valueRow).join("")}</div>` +
    `<p class="small muted">Ein leeres Feld lässt PHPs Standardwert gelten. Die Website kann die Werte ` +
    `mit ini_set selbst erhöhen.</p><div class="err" role="alert"></div><div class="btns">` +
    `<button type="submit" class="btn pri">Speichern</button></div></form></div>`
  );
}

// The form's text for a stored value, and back: "" is absent.
function shown(v, value) {
  if (value === undefined || value === null) return "";
  if (v.flag) return value ? "on" : "off";
  return String(value);
}

function read(v, text) {
  if (v.flag) return text === "" ? undefined : text === "on";
  const t = text.trim();
  if (t === "") return undefined;
  if (!/^[0-9]+$/.test(t)) throw new Error(errNotWhole.replace("%s", v.key));
  return Number(t);
}

export async function phpSettingsCard(section, d, changed) {
  section.setAttribute("aria-labelledby", "php-title");
  const base = `/api/domains/${encodeURIComponent(d.name)}/php`;
  section.innerHTML = cardHead() + '<div class="empty">Lade …</div>';
  let versions;
  try {
    const list = await api("GET", "/api/php");
    versions = Array.isArray(list) ? list.map(String) : [];
  } catch (e) {
    toast(e.message, true);
    versions = [d.php];
  }
  // The values as last stored; the form may hold unsaved changes beside them.
  let saved = d.php_settings || {};
  section.innerHTML = cardHtml(versions, d);
  const form = $("#phpset", section);
  const err = $(".err", form);
  const field = (v) => form.elements[v.key];
  const refresh = () => {
    for (const v of values) $(`[data-std="${v.key}"]`, form).disabled = saved[v.key] === undefined;
  };
  const fill = () => {
    for (const v of values) field(v).value = shown(v, saved[v.key]);
    refresh();
  };
  // Stores `settings` whole; true once the answer is in.
  const store = async (settings) => {
    err.textContent = "";
    let r;
    try {
      r = await api("PUT", base, { settings });
    } catch (e) {
      err.textContent = e.message;
      return false;
    }
    saved = r.php_settings || {};
    changed(r);
    return true;
  };

  const select = $('select[name="php"]', section);
  if (!versions.includes(d.php)) select.selectedIndex = -1;
  select.addEventListener("change", async () => {
    select.disabled = true;
    if (await switchPhp(d.name, select.value)) {
      d = { ...d, php: select.value };
      changed(d);
    } else {
      select.value = d.php;
    }
    select.disabled = false;
    select.focus();
  });

  // "Standard" stores the value's removal at once and leaves the other fields as they are.
  for (const v of values) {
    const button = $(`[data-std="${v.key}"]`, form);
    button.addEventListener("click", async () => {
      button.disabled = true;
      const settings = { ...saved };
      delete settings[v.key];
      if (await store(settings)) {
        field(v).value = "";
        toast(`${v.key} für ${d.name} auf PHP-Standard gesetzt`);
        field(v).focus();
      }
      refresh();
    });
  }

  form.addEventListener("submit", async (ev) => {
    ev.preventDefault();
    const submit = $('button[type="submit"]', form);
    const settings = {};
    try {
      for (const v of values) {
        const value = read(v, field(v).value);
        if (value !== undefined) settings[v.key] = value;
      }
    } catch (e) {
      err.textContent = e.message;
      return;
    }
    submit.disabled = true;
    if (await store(settings)) {
      fill();
      toast(`PHP-Einstellungen für ${d.name} gespeichert`);
    }
    submit.disabled = false;
  });
  fill();
}

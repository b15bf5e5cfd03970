// The account: password change, two-factor login and API tokens.
import { api } from "./api.js";
import { esc, fmtDate } from "./format.js";
import { $, confirmBox, copyButton, copyText, credentialsDialog, head, keepPlace, toast } from "./ui.js";
import { shell, state } from "./shell.js";

export async function viewAccount() {
  shell(
    "account",
    head("Konto", "Angemeldet als " + esc(state.user)) +
      `<div class="stack">` +
      `<div class="card"><div class="ch"><h2>Passwort ändern</h2></div>` +
      `<form class="pad stack" id="pwform">` +
      `<label class="field"><span>Aktuelles Passwort</span>` +
      `<input name="old" type="password" autocomplete="current-password" required></label>` +
      `<label class="field"><span>Neues Passwort (mind. 10 Zeichen)</span>` +
      `<input name="new" type="password" autocomplete="new-password" minlength="10" required></label>` +
      `<label class="field"><span>Neues Passwort wiederholen</span>` +
      `<input name="repeat" type="password" autocomplete="new-password" required></label>` +
      `<div class="err" role="alert"></div>` +
      `<div><button type="submit" class="btn pri">Speichern</button></div></form></div>` +
      `<div class="card" id="tfa"><div class="ch"><h3>Zwei-Faktor-Anmeldung</h3><span class="b"></span></div>` +
      `<div class="pad stack" id="tfabody"><p class="muted">Lade …</p></div></div>` +
      `<div class="card" id="tokens"><div class="ch"><h3>API-Zugänge</h3></div>` +
      `<div class="pad stack" id="tokbody"><p class="muted">Lade …</p></div></div>` +
      `</div>`,
  );
  twoFactorCard();
  tokensCard();
  const form = $("#pwform");
  const err = $(".err", form);
  form.addEventListener("submit", async (ev) => {
    ev.preventDefault();
    const fields = form.elements;
    if (fields.namedItem("new").value !== fields.namedItem("repeat").value) {
      err.textContent = "Die Passwörter stimmen nicht überein";
      return;
    }
    try {
      await api("POST", "/api/account/password", {
        old: fields.namedItem("old").value,
        new: fields.namedItem("new").value,
      });
      toast("Passwort geändert");
      form.reset();
      tokensCard(); // a new password revokes them
      err.textContent = "";
    } catch (e) {
      err.textContent = e.message;
    }
  });
}

// Draws the card for the state the server reports.
async function twoFactorCard() {
  let enabled;
  try {
    enabled = (await api("GET", "/api/account/totp")).enabled === true;
  } catch (e) {
    const body = $("#tfabody");
    if (body) body.innerHTML = `<p class="err" role="alert">${esc(e.message)}</p>`;
    return;
  }
  const body = $("#tfabody");
  if (!body) return;
  const badge = $("#tfa .ch .b");
  badge.className = enabled ? "b ok" : "b";
  badge.textContent = enabled ? "eingeschaltet" : "ausgeschaltet";
  if (enabled) {
    body.innerHTML =
      `<p>Nach dem Passwort verlangt die Anmeldung einen Bestätigungscode aus der Authenticator-App.</p>` +
      `<div><button type="button" class="btn danger" id="tfaoff">Ausschalten</button></div>`;
    $("#tfaoff").addEventListener("click", twoFactorOffForm);
  } else {
    body.innerHTML =
      `<p>Schütze die Anmeldung zusätzlich mit einem Code aus einer Authenticator-App.</p>` +
      `<div><button type="button" class="btn pri" id="tfasetup">Einrichten</button></div>`;
    $("#tfasetup").addEventListener("click", twoFactorSetup);
  }
}

// The set-up asks for the current password first, so that an open session alone cannot switch
// the second factor on.
function twoFactorSetup() {
  twoFactorForm({
    id: "tfapwform",
    intro: `<p>Bestätige die Einrichtung mit deinem aktuellen Passwort.</p>`,
    fields: field(
      "Aktuelles Passwort",
      `<input name="password" type="password" autocomplete="current-password" required>`,
    ),
    label: "Weiter",
    send: (f) => api("POST", "/api/account/totp/setup", { password: f.password.value }),
    done: twoFactorConfirm,
  });
}

// The secret of a set-up as QR code and text, and the form for the first code.
function twoFactorConfirm(setup) {
  const groups = String(setup.secret).match(/.{1,4}/g) || [];
  twoFactorForm({
    id: "tfaform",
    intro:
      `<p>Scanne den QR-Code mit deiner Authenticator-App oder gib den Schlüssel von Hand ein. ` +
      `Bestätige danach mit dem Code, den die App anzeigt.</p>` +
      `<div class="tfa-setup"><img class="qr" alt="QR-Code für die Authenticator-App" ` +
      `src="data:image/svg+xml;base64,${btoa(setup.svg)}">` +
      `<div class="stack"><div class="field"><span>Schlüssel</span><div class="row">` +
      `<code class="mono secret">${esc(groups.join(" "))}</code>${copyButton("data-copy-secret", "Schlüssel")}</div></div>` +
      (setup.uri
        ? `<div class="row"><a class="btn sm" href="${esc(setup.uri)}" data-otpauth>In der Authenticator-App öffnen</a>` +
          `${copyButton("data-copy-uri", "Einrichtungslink")}</div>`
        : "") +
      `</div></div>`,
    fields: field(
      "Bestätigungscode",
      `<input name="code" type="text" inputmode="numeric" autocomplete="one-time-code" maxlength="7" required>`,
    ),
    label: "Einschalten",
    bind: (body) => {
      $("[data-copy-secret]", body).addEventListener("click", () => copyText(String(setup.secret), "Schlüssel"));
      const uri = $("[data-copy-uri]", body);
      if (uri) uri.addEventListener("click", () => copyText(String(setup.uri), "Einrichtungslink"));
    },
    send: (f) => api("POST", "/api/account/totp/enable", { code: f.code.value.trim() }),
    done: (r) => {
      toast("Zwei-Faktor-Anmeldung eingeschaltet");
      showRecoveryCodes(r.recovery_codes || []);
      tokensCard();
    },
  });
}

function twoFactorOffForm() {
  twoFactorForm({
    id: "tfaoffform",
    fields:
      field("Passwort", `<input name="password" type="password" autocomplete="current-password" required>`) +
      field(
        "Bestätigungscode",
        `<input name="code" type="text" autocomplete="one-time-code" spellcheck="false" maxlength="32" required>`,
      ),
    label: "Ausschalten",
    danger: true,
    send: (f) =>
      api("POST", "/api/account/totp/disable", { password: f.password.value, code: f.code.value.trim() }),
    done: () => {
      toast("Zwei-Faktor-Anmeldung ausgeschaltet");
      twoFactorCard();
      tokensCard();
    },
  });
}

function field(label, input) {
  return `<label class="field"><span>${esc(label)}</span>${input}</label>`;
}

// The card's form that switches two-factor login on or off: `intro` above it, the inputs of
// `fields`, an error line, the confirming button and "Abbrechen" back to the card. `send` posts
// the form's inputs; its answer goes to `done`, its failure to the error line.
function twoFactorForm({ id, intro = "", fields, label, danger = false, bind, send, done }) {
  const body = $("#tfabody");
  if (!body) return;
  body.innerHTML =
    intro +
    `<form class="stack" id="${id}">${fields}<div class="err" role="alert"></div>` +
    `<div class="btns"><button type="submit" class="btn ${danger ? "danger" : "pri"}">${esc(label)}</button>` +
    `<button type="button" class="btn" data-cancel>Abbrechen</button></div></form>`;
  const form = $("#" + id);
  if (bind) bind(body);
  $("[data-cancel]", form).addEventListener("click", twoFactorCard);
  form.elements[0].focus();
  form.addEventListener("submit", async (ev) => {
    ev.preventDefault();
    let answer;
    try {
      answer = await send(form.elements);
    } catch (e) {
      $(".err", form).textContent = e.message;
      return;
    }
    done(answer);
  });
}

// The recovery codes, shown this once.
function showRecoveryCodes(codes) {
  const body = $("#tfabody");
  if (!body) return;
  $("#tfa .ch .b").className = "b ok";
  $("#tfa .ch .b").textContent = "eingeschaltet";
  body.innerHTML =
    `<div class="note info">Bewahre diese Wiederherstellungscodes sicher auf: Jeder gilt einmal anstelle ` +
    `des Bestätigungscodes, falls das Telefon fehlt. Sie werden nur jetzt angezeigt.</div>` +
    `<ol class="codes mono">${codes.map((c) => `<li>${esc(c)}</li>`).join("")}</ol>` +
    `<div class="btns"><button type="button" class="btn" id="tfadl">Als Textdatei herunterladen</button>` +
    `<button type="button" class="btn pri" id="tfadone">Fertig</button></div>`;
  $("#tfadl").addEventListener("click", () => {
    const text =
      `${state.info.name} – Wiederherstellungscodes für ${state.user}\n\n` +
      codes.join("\n") +
      `\n\nJeder Code gilt einmal anstelle des Bestätigungscodes.\n`;
    const url = URL.createObjectURL(new Blob([text], { type: "text/plain;charset=utf-8" }));
    const a = document.createElement("a");
    a.href = url;
    a.download = "wiederherstellungscodes.txt";
    document.body.append(a);
    a.click();
    a.remove();
    setTimeout(() => URL.revokeObjectURL(url), 1000);
  });
  $("#tfadone").addEventListener("click", twoFactorCard);
}

// ---- API tokens ------------------------------------------------------------------------------

const scopeText = { read: "nur lesen", write: "lesen und ändern" };

// The login's tokens and the form for a new one; the code field only while two-factor is on.
async function tokensCard() {
  let tokens, twoFactor;
  try {
    [tokens, twoFactor] = await Promise.all([
      api("GET", "/api/account/tokens").then((r) => r.tokens || []),
      api("GET", "/api/account/totp").then((r) => r.enabled === true),
    ]);
  } catch (e) {
    const body = $("#tokbody");
    if (body) body.innerHTML = `<p class="err" role="alert">${esc(e.message)}</p>`;
    return;
  }
  const body = $("#tokbody");
  if (!body) return;
  const rows = tokens
    .map(
      (t) =>
        `<tr data-id="${esc(t.id)}" data-key="${esc(t.id)}"><td>${esc(t.name)}</td><td>${esc(scopeText[t.scope] || t.scope)}</td>` +
        `<td>${esc(fmtDate(t.created))}</td><td>${t.expires ? esc(fmtDate(t.expires)) : "nie"}</td>` +
        `<td>${t.last_used ? esc(fmtDate(t.last_used)) + " · " + esc(t.last_address || "") : "noch nie"}</td>` +
        `<td class="r"><button type="button" class="btn sm danger" data-act="revoke" ` +
        `aria-label="${esc(t.name)} widerrufen">Widerrufen</button></td></tr>`,
    )
    .join("");
  body.innerHTML =
    `<p>Skripte melden sich mit <code class="mono">Authorization: Bearer …</code> an, ohne Sitzung und ohne zweiten Faktor.</p>` +
    (tokens.length
      ? `<div class="tw"><table id="toklist"><thead><tr><th>Name</th><th>Umfang</th><th>Angelegt</th><th>Gültig bis</th>` +
        `<th>Zuletzt benutzt</th><th></th></tr></thead><tbody>${rows}</tbody></table></div>`
      : `<p class="muted" id="toklist">Noch keine API-Zugänge.</p>`) +
    `<form class="stack" id="tokform">` +
    field("Name", `<input name="name" maxlength="64" required>`) +
    field(
      "Umfang",
      `<select name="scope"><option value="read">nur lesen (GET)</option>` +
        `<option value="write">lesen und ändern</option></select>`,
    ) +
    field("Gültig für Tage (leer: unbegrenzt)", `<input name="days" type="number" min="1" max="365">`) +
    field("Aktuelles Passwort", `<input name="password" type="password" autocomplete="current-password" required>`) +
    (twoFactor
      ? field(
          "Bestätigungscode",
          `<input name="code" type="text" autocomplete="one-time-code" spellcheck="false" maxlength="32" required>`,
        )
      : "") +
    `<div class="err" role="alert"></div><div><button type="submit" class="btn pri">Anlegen</button></div></form>`;
  for (const row of body.querySelectorAll("#toklist tr[data-id]")) {
    $("[data-act=revoke]", row).addEventListener("click", () =>
      revokeToken(row.dataset.id, tokens.find((t) => t.id === row.dataset.id).name),
    );
  }
  const form = $("#tokform");
  form.addEventListener("submit", async (ev) => {
    ev.preventDefault();
    const f = form.elements;
    const days = f.namedItem("days").value.trim();
    const sent = {
      name: f.namedItem("name").value.trim(),
      scope: f.namedItem("scope").value,
      password: f.namedItem("password").value,
    };
    if (days) sent.expires_days = Number(days);
    if (f.namedItem("code")) sent.code = f.namedItem("code").value.trim();
    let made;
    try {
      made = await api("POST", "/api/account/tokens", sent);
    } catch (e) {
      $(".err", form).textContent = e.message;
      return;
    }
    await tokensCard();
    credentialsDialog(
      "API-Zugang angelegt",
      [
        { label: "Name", value: made.name },
        { label: "Token", value: made.token, copy: true },
      ],
      `<div class="note info">Das Token wird nur jetzt angezeigt; gespeichert wird nur sein Hash.</div>`,
    );
  });
}

async function revokeToken(id, name) {
  const ok = await confirmBox(
    "API-Zugang widerrufen",
    `Skripte mit dem Zugang <b>${esc(name)}</b> werden sofort abgewiesen.`,
    "Widerrufen",
    true,
  );
  if (!ok) return;
  try {
    await api("DELETE", "/api/account/tokens/" + encodeURIComponent(id));
    toast("API-Zugang " + name + " widerrufen");
  } catch (e) {
    toast(e.message, true);
  }
  tokensCard();
}

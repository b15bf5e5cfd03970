// The card "SFTP-Zugang" of the domain page: the site's login through the server's OpenSSH, its
// keys and its password.
import { api } from "./api.js";
import { esc } from "./format.js";
import { $, confirmBox, credentialsDialog, errorCard, toast } from "./ui.js";

function cardHead(right = "") {
  return `<div class="ch"><h3 id="sftp-title">SFTP-Zugang</h3>${right}</div>`;
}

function kv(label, value) {
  return `<div class="kv"><span class="muted">${esc(label)}</span><span>${value}</span></div>`;
}

function notes(s) {
  const out = [];
  if (s.enabled && !s.keys.length && !s.password) {
    out.push("SFTP ist eingeschaltet, aber ohne Schlüssel und Passwort ist keine Anmeldung möglich.");
  }
  if (!s.password_login) out.push("Passwort-Anmeldung ist auf diesem Server ausgeschaltet");
  return out.map((text) => `<div class="note">${esc(text)}</div>`).join("");
}

function keyRows(keys) {
  if (!keys.length) return '<tr><td colspan="4" class="empty">Noch keine Schlüssel</td></tr>';
  return keys
    .map(
      (k, i) =>
        `<tr data-i="${i}"><td class="mono">${esc(k.type)}</td><td class="mono wrap">${esc(k.fingerprint)}</td>` +
        `<td class="wrap">${esc(k.comment)}</td><td class="r"><button type="button" class="btn sm danger" ` +
        `data-act="delkey" aria-label="Schlüssel ${esc(k.fingerprint)} entfernen">Entfernen</button></td></tr>`,
    )
    .join("");
}

function cardHtml(s) {
  const toggle = s.enabled
    ? '<button type="button" class="btn" data-act="toggle" aria-label="SFTP ausschalten">Ausschalten</button>'
    : '<button type="button" class="btn pri" data-act="toggle" aria-label="SFTP einschalten">Einschalten</button>';
  const state = s.enabled ? '<span class="b ok">eingeschaltet</span>' : '<span class="b">ausgeschaltet</span>';
  const removePassword = s.password
    ? '<button type="button" class="btn danger" data-act="delpw" aria-label="SFTP-Passwort entfernen">Passwort entfernen</button>'
    : "";
  return (
    cardHead(toggle) +
    `<div class="pad stack">${notes(s)}<div>` +
    kv("Zugang", state) +
    kv("Anmeldung", `<code class="mono">sftp -P ${esc(s.port)} ${esc(s.user)}@${esc(s.host)}</code>`) +
    kv("Benutzer", `<span class="mono">${esc(s.user)}</span>`) +
    kv("Server", `<span class="mono">${esc(s.host)}</span>`) +
    kv("Port", esc(s.port)) +
    kv("Passwort", s.password ? "gesetzt" : "nicht gesetzt") +
    `</div><div class="btns"><button type="button" class="btn" data-act="setpw" aria-label="SFTP-Passwort setzen">` +
    `Passwort setzen</button>${removePassword}</div>` +
    `<p class="small muted">Bereits geöffnete Sitzungen laufen weiter, wenn der Zugang ausgeschaltet ` +
    `oder ein Schlüssel entfernt wird.</p></div>` +
    `<div class="tw"><table><caption class="sr">SFTP-Schlüssel</caption><thead><tr><th>Typ</th>` +
    `<th>Fingerabdruck</th><th>Kommentar</th><th class="r">Aktion</th></tr></thead>` +
    `<tbody>${keyRows(s.keys)}</tbody></table></div>` +
    `<form class="pad stack" id="sftpkey"><label class="field"><span>Öffentlicher Schlüssel</span>` +
    `<textarea name="key" rows="3" required spellcheck="false" autocomplete="off" autocapitalize="off" ` +
    `aria-describedby="sftpkey-hint" placeholder="ssh-ed25519 AAAA… name@rechner"></textarea></label>` +
    `<p class="small muted" id="sftpkey-hint">Eine Zeile im OpenSSH-Format, etwa aus ~/.ssh/id_ed25519.pub</p>` +
    `<div class="err" role="alert"></div><div class="btns">` +
    `<button type="submit" class="btn pri" aria-label="SFTP-Schlüssel hinzufügen">Schlüssel hinzufügen</button>` +
    `</div></form>`
  );
}

function withKeys(s) {
  return { ...s, keys: Array.isArray(s.keys) ? s.keys : [] };
}

export async function sftpCard(section, d) {
  const base = `/api/domains/${encodeURIComponent(d.name)}/sftp`;
  section.setAttribute("aria-labelledby", "sftp-title");
  section.innerHTML = cardHead() + '<div class="empty">Lade …</div>';
  // The state the card shows. Changes update it from their answers: the switch answers the whole
  // state, a key's addition the key, the others only their success.
  let s;

  // `focus` names the control that keeps the focus across the redraw.
  const draw = (focus) => {
    section.innerHTML = cardHtml(s);
    bind();
    if (focus) $(focus, section)?.focus();
  };

  // Runs one change with its button disabled; a failure is shown in a bad toast. What the change
  // returns runs once the card is drawn afresh (a dialog, so closing it returns the focus there).
  const act = async (button, change, focus) => {
    button.disabled = true;
    let after;
    try {
      after = await change();
    } catch (e) {
      toast(e.message, true);
      button.disabled = false;
      return;
    }
    draw(focus);
    if (after) after();
  };

  const bind = () => {
    const on = (name, handler) => {
      const button = $(`[data-act="${name}"]`, section);
      if (button) button.addEventListener("click", () => handler(button));
    };
    on("toggle", (button) =>
      act(
        button,
        async () => {
          s = withKeys(await api("POST", base, { enabled: !s.enabled }));
          toast(`SFTP für ${d.name} ${s.enabled ? "eingeschaltet" : "ausgeschaltet"}`);
        },
        '[data-act="toggle"]',
      ),
    );
    on("setpw", (button) =>
      act(
        button,
        async () => {
          const r = await api("POST", base + "/password");
          s.password = true;
          return () => passwordDialog(d.name, s, r.password);
        },
        '[data-act="setpw"]',
      ),
    );
    on("delpw", async (button) => {
      const ok = await confirmBox(
        "Passwort entfernen",
        `Das SFTP-Passwort von <span class="mono">${esc(s.user)}</span> wird entfernt. ` +
          `Danach ist die Anmeldung nur noch mit einem Schlüssel möglich.`,
        "Passwort entfernen",
        true,
      );
      if (!ok) return;
      await act(
        button,
        async () => {
          await api("DELETE", base + "/password");
          s.password = false;
          toast(`SFTP-Passwort für ${d.name} entfernt`);
        },
        '[data-act="setpw"]',
      );
    });
    for (const tr of section.querySelectorAll("tr[data-i]")) {
      const k = s.keys[Number(tr.dataset.i)];
      const button = $('[data-act="delkey"]', tr);
      button.addEventListener("click", async () => {
        const ok = await confirmBox(
          "Schlüssel entfernen",
          `Der Schlüssel <span class="mono">${esc(k.fingerprint)}</span>` +
            (k.comment ? ` (${esc(k.comment)})` : "") +
            ` wird entfernt. Bereits geöffnete Sitzungen laufen weiter.`,
          "Schlüssel entfernen",
          true,
        );
        if (!ok) return;
        await act(button, async () => {
          await api("DELETE", `${base}/keys/${encodeURIComponent(k.id)}`);
          s.keys = s.keys.filter((other) => other.id !== k.id);
          toast(`SFTP-Schlüssel ${k.fingerprint} entfernt`);
        });
      });
    }
    const form = $("#sftpkey", section);
    form.addEventListener("submit", async (ev) => {
      ev.preventDefault();
      const submit = $('button[type="submit"]', form);
      submit.disabled = true;
      let k;
      try {
        k = await api("POST", base + "/keys", { key: form.elements.key.value.trim() });
      } catch (e) {
        $(".err", form).textContent = e.message;
        submit.disabled = false;
        return;
      }
      s.keys = [...s.keys, k];
      toast(`SFTP-Schlüssel ${k.fingerprint} hinzugefügt`);
      draw('textarea[name="key"]');
    });
  };

  try {
    s = withKeys(await api("GET", base));
  } catch (e) {
    section.innerHTML = cardHead() + errorCard(e);
    return;
  }
  draw();
}

function passwordDialog(name, s, password) {
  credentialsDialog(
    "SFTP-Passwort für " + name,
    [
      { label: "Benutzer", value: s.user },
      { label: "Passwort", value: password, copy: true },
      { label: "Server", value: s.host },
      { label: "Port", value: s.port },
    ],
    `<p class="small muted">Das Passwort wird nur jetzt angezeigt und nirgends gespeichert. ` +
      `Mit „Passwort setzen“ lässt sich jederzeit ein neues setzen.</p>`,
  );
}

// The card "Geplante Aufgaben" of the domain page: the site's own scripts and pages, run on a
// schedule by systemd as the site's user.
import { api } from "./api.js";
import { esc, fmtDate } from "./format.js";
import { $, closeModal, confirmBox, errorCard, openModal, toast } from "./ui.js";

const kinds = { php: "PHP-Skript", url: "URL aufrufen" };

const days = [
  ["Mon", "Montag"],
  ["Tue", "Dienstag"],
  ["Wed", "Mittwoch"],
  ["Thu", "Donnerstag"],
  ["Fri", "Freitag"],
  ["Sat", "Samstag"],
  ["Sun", "Sonntag"],
];

function dayName(day) {
  return days.find(([d]) => d === day)[1];
}

function everyMinutes(n) {
  return {
    id: `m${n}`,
    label: `alle ${n} Minuten`,
    make: () => `*:0/${n}`,
    read: (s) => (s === `*-*-* *:00/${n}:00` || s === `*:0/${n}` ? {} : null),
    text: () => `alle ${n} Minuten`,
  };
}

// The schedules the form offers. Each makes a calendar expression from the form's fields and
// reads back the form systemd normalises it to, so a stored schedule opens in its preset; the
// free field takes whatever the others do not.
const presets = [
  {
    id: "hourly",
    label: "stündlich",
    make: () => "*-*-* *:00:00",
    read: (s) => (s === "*-*-* *:00:00" || s === "hourly" ? {} : null),
    text: () => "stündlich",
  },
  {
    id: "daily",
    label: "täglich",
    time: true,
    make: (f) => `*-*-* ${f.time}:00`,
    read: (s) => {
      const m = /^\*-\*-\* (\d\d:\d\d):00$/.exec(s);
      return m && { time: m[1] };
    },
    text: (f) => `täglich um ${f.time}`,
  },
  {
    id: "weekly",
    label: "wöchentlich",
    day: true,
    time: true,
    make: (f) => `${f.day} *-*-* ${f.time}:00`,
    read: (s) => {
      const m = /^(Mon|Tue|Wed|Thu|Fri|Sat|Sun) \*-\*-\* (\d\d:\d\d):00$/.exec(s);
      return m && { day: m[1], time: m[2] };
    },
    text: (f) => `wöchentlich am ${dayName(f.day)} um ${f.time}`,
  },
  everyMinutes(5),
  everyMinutes(15),
  everyMinutes(30),
  {
    id: "free",
    label: "eigener Ausdruck",
    free: true,
    make: (f) => f.free.trim(),
    read: (s) => ({ free: s }),
    text: null,
  },
];

function presetOf(schedule) {
  for (const p of presets) {
    const fields = p.read(schedule);
    if (fields) return { preset: p, fields };
  }
}

// The schedule in words where a preset names it, otherwise the expression alone.
function scheduleHtml(schedule) {
  const { preset, fields } = presetOf(schedule);
  const expr = `<code class="mono">${esc(schedule)}</code>`;
  return preset.text ? `${esc(preset.text(fields))} <span class="small muted">${expr}</span>` : expr;
}

// What names a task for screen readers and in messages.
function taskName(t) {
  return [t.target, ...(t.args || [])].join(" ");
}

function lastRun(t) {
  if (!t.last_start) return "noch nie";
  let result = "";
  if (t.result === "success") result = ' <span class="b ok">erfolgreich</span>';
  else if (t.result) result = ` <span class="b bad">fehlgeschlagen (${esc(t.result)})</span>`;
  return esc(fmtDate(t.last_start)) + result;
}

function fact(label, html) {
  return `<div><dt>${esc(label)}</dt><dd>${html}</dd></div>`;
}

function taskItem(t, i) {
  const name = esc(taskName(t));
  const state = t.enabled ? '<span class="b ok">an</span>' : '<span class="b">aus</span>';
  const args = (t.args || []).length
    ? `<div class="args">${t.args.map((a) => `<code class="mono">${esc(a)}</code>`).join(" ")}</div>`
    : "";
  const button = (act, label, aria, cls = "") =>
    `<button type="button" class="btn sm${cls}" data-act="${act}" aria-label="${aria}">${label}</button>`;
  return (
    `<li class="task" data-i="${i}"><div class="what">` +
    `<div><span class="b info">${esc(kinds[t.kind] || t.kind)}</span> <span class="mono">${esc(t.target)}</span> ${state}</div>` +
    args +
    `<dl class="facts">` +
    fact("Zeitplan", scheduleHtml(t.schedule)) +
    fact("Letzter Lauf", lastRun(t)) +
    fact("Nächster Lauf", t.enabled ? esc(fmtDate(t.next)) : "–") +
    `</dl></div><div class="btns">` +
    button("run", "Jetzt ausführen", `Aufgabe ${name} jetzt ausführen`) +
    button("log", "Ausgabe", `Ausgabe der Aufgabe ${name}`) +
    button("toggle", t.enabled ? "Ausschalten" : "Einschalten", `Aufgabe ${name} ${t.enabled ? "ausschalten" : "einschalten"}`) +
    button("edit", "Bearbeiten", `Aufgabe ${name} bearbeiten`) +
    button("del", "Löschen", `Aufgabe ${name} löschen`, " danger") +
    `</div></li>`
  );
}

function cardHead(right = "") {
  return `<div class="ch"><h3 id="tasks-title">Geplante Aufgaben</h3>${right}</div>`;
}

function cardHtml(d, tasks) {
  const list = tasks.length
    ? `<ul class="tasks">${tasks.map(taskItem).join("")}</ul>`
    : '<div class="empty">Noch keine geplanten Aufgaben</div>';
  return (
    cardHead('<button type="button" class="btn pri" data-act="add">Aufgabe hinzufügen</button>') +
    `<p class="pad small muted">Läuft als <span class="mono">${esc(d.sys_user)}</span> im Verzeichnis ` +
    `der Website: ein PHP-Skript unter public/ oder private/ oder ein Aufruf einer Seite dieser Website.</p>` +
    list
  );
}

// The dialog's form for a new task, or for changing `t`.
function taskForm(t) {
  const current = t ? presetOf(t.schedule) : { preset: presets[1], fields: { time: "03:00" } };
  const f = { day: "Mon", time: "03:00", free: "", ...current.fields };
  const option = (value, label, selected) =>
    `<option value="${esc(value)}"${selected ? " selected" : ""}>${esc(label)}</option>`;
  return (
    `<form novalidate><div class="mh"><h2>${t ? "Aufgabe ändern" : "Aufgabe anlegen"}</h2></div><div class="mb">` +
    `<label class="field"><span>Art</span><select name="kind">` +
    Object.entries(kinds)
      .map(([k, label]) => option(k, label, (t ? t.kind : "php") === k))
      .join("") +
    `</select></label>` +
    `<label class="field"><span data-label></span><input name="target" type="text" required ` +
    `autocomplete="off" spellcheck="false" aria-describedby="task-hint" value="${esc(t ? t.target : "")}"></label>` +
    `<p class="small muted" id="task-hint"></p>` +
    `<label class="field" data-php><span>Argumente (eines je Zeile, höchstens 20)</span>` +
    `<textarea name="args" rows="3" spellcheck="false" autocomplete="off">${esc((t ? t.args || [] : []).join("\n"))}</textarea></label>` +
    `<div class="form"><label class="field"><span>Zeitplan</span><select name="preset">` +
    presets.map((p) => option(p.id, p.label, p === current.preset)).join("") +
    `</select></label>` +
    `<label class="field" data-day><span>Tag</span><select name="day">` +
    days.map(([d, label]) => option(d, label, d === f.day)).join("") +
    `</select></label>` +
    `<label class="field" data-time><span>Uhrzeit</span><input name="time" type="time" value="${esc(f.time)}"></label>` +
    `<label class="field" data-free><span>Ausdruck</span><input name="free" type="text" autocomplete="off" ` +
    `spellcheck="false" placeholder="*-*-* 03:30:00" aria-describedby="task-free-hint" value="${esc(f.free)}"></label></div>` +
    `<p class="small muted" data-free id="task-free-hint">Ein Kalenderausdruck von systemd, etwa ` +
    `<span class="mono">Mon..Fri *-*-* 06:00:00</span>; zwei Läufe liegen mindestens 5 Minuten auseinander.</p>` +
    `<label class="check"><input type="checkbox" name="enabled"${!t || t.enabled ? " checked" : ""}>` +
    `<span>eingeschaltet</span></label>` +
    `<div class="err" role="alert"></div></div>` +
    `<div class="mf"><button type="button" class="btn" data-close>Abbrechen</button>` +
    `<button type="submit" class="btn pri">${t ? "Speichern" : "Anlegen"}</button></div></form>`
  );
}

const targetTexts = {
  php: ["Skript", "Ein Pfad unter public/ oder private/, etwa private/cron.php"],
  url: ["Pfad", "Ein Pfad dieser Website, etwa /wp-cron.php"],
};

// Opens the form for a new task or for `t`; `saved` runs once the server took it.
function taskDialog(base, t, saved) {
  openModal(taskForm(t), (m) => {
    const form = $("form", m);
    const el = form.elements;
    const sync = () => {
      const [label, hint] = targetTexts[el.kind.value];
      $("[data-label]", form).textContent = label;
      $("#task-hint", form).textContent = hint;
      const p = presets.find((x) => x.id === el.preset.value);
      $("[data-php]", form).hidden = el.kind.value !== "php";
      $("[data-day]", form).hidden = !p.day;
      $("[data-time]", form).hidden = !p.time;
      for (const free of form.querySelectorAll("[data-free]")) free.hidden = !p.free;
    };
    el.kind.addEventListener("change", sync);
    el.preset.addEventListener("change", sync);
    sync();
    el.target.focus();
    form.addEventListener("submit", async (ev) => {
      ev.preventDefault();
      const submit = $('button[type="submit"]', form);
      const p = presets.find((x) => x.id === el.preset.value);
      const kind = el.kind.value;
      const body = {
        kind,
        target: el.target.value.trim(),
        // One argument a line, blanks kept: they are the script's, not a shell's.
        args: kind === "php" ? el.args.value.split(/\r?\n/).filter((a) => a !== "") : [],
        schedule: p.make({ day: el.day.value, time: el.time.value, free: el.free.value }),
        enabled: el.enabled.checked,
      };
      // Emptied first, so an answer that repeats the last refusal is seen as new.
      $(".err", form).textContent = "";
      submit.disabled = true;
      let r;
      try {
        r = t
          ? await api("PUT", `${base}/${encodeURIComponent(t.id)}`, body)
          : await api("POST", base, body);
      } catch (e) {
        $(".err", form).textContent = e.message;
        submit.disabled = false;
        return;
      }
      closeModal();
      toast(`Aufgabe ${taskName(r && r.target ? r : body)} ${t ? "geändert" : "angelegt"}`);
      saved();
    });
  });
}

function logDialog(t, lines) {
  openModal(
    `<div class="mh"><h2>Ausgabe: ${esc(taskName(t))}</h2></div>` +
      `<div class="mb"><pre class="log"></pre></div>` +
      `<div class="mf"><button type="button" class="btn" data-close>Schließen</button></div>`,
    (m) => {
      const log = $(".log", m);
      log.textContent = lines.length ? lines.join("\n") : "Noch keine Ausgabe.";
      log.scrollTop = log.scrollHeight;
    },
  );
}

export async function tasksCard(section, d) {
  const base = `/api/domains/${encodeURIComponent(d.name)}/tasks`;
  section.setAttribute("aria-labelledby", "tasks-title");
  section.innerHTML = cardHead() + '<div class="empty">Lade …</div>';
  let tasks = [];

  // Reads the list afresh (the last and next runs are systemd's) and draws it; `focus` names
  // the control that gets the focus.
  const load = async (focus) => {
    let r;
    try {
      r = await api("GET", base);
    } catch (e) {
      section.innerHTML = cardHead() + errorCard(e);
      return;
    }
    tasks = (r && Array.isArray(r.tasks) && r.tasks) || [];
    section.innerHTML = cardHtml(d, tasks);
    bind();
    if (focus) $(focus, section)?.focus();
  };

  // One change of a task with its button disabled; a failure is shown in a bad toast.
  const act = async (button, change) => {
    button.disabled = true;
    try {
      await change();
    } catch (e) {
      toast(e.message, true);
      button.disabled = false;
      return;
    }
    await load();
  };

  const bind = () => {
    $('[data-act="add"]', section).addEventListener("click", () =>
      taskDialog(base, null, () => load('[data-act="add"]')),
    );
    for (const li of section.querySelectorAll("li[data-i]")) {
      const t = tasks[Number(li.dataset.i)];
      const url = `${base}/${encodeURIComponent(t.id)}`;
      const on = (name, handler) => {
        const button = $(`[data-act="${name}"]`, li);
        button.addEventListener("click", () => handler(button));
      };
      on("run", (button) =>
        act(button, async () => {
          await api("POST", url + "/run");
          toast(`Aufgabe ${taskName(t)} gestartet`);
        }),
      );
      on("log", async (button) => {
        button.disabled = true;
        try {
          const r = await api("GET", url + "/log");
          logDialog(t, (r && Array.isArray(r.lines) && r.lines) || []);
        } catch (e) {
          toast(e.message, true);
        }
        button.disabled = false;
      });
      on("toggle", (button) =>
        act(button, async () => {
          const { kind, target, args, schedule } = t;
          await api("PUT", url, { kind, target, args: args || [], schedule, enabled: !t.enabled });
          toast(`Aufgabe ${taskName(t)} ${t.enabled ? "ausgeschaltet" : "eingeschaltet"}`);
        }),
      );
      on("edit", () => taskDialog(base, t, () => load()));
      on("del", async (button) => {
        const ok = await confirmBox(
          "Aufgabe löschen",
          `Die Aufgabe <span class="mono">${esc(taskName(t))}</span> (${scheduleHtml(t.schedule)}) ` +
            `wird gelöscht; sie läuft danach nicht mehr.`,
          "Löschen",
          true,
        );
        if (!ok) return;
        await act(button, async () => {
          await api("DELETE", url);
          toast(`Aufgabe ${taskName(t)} gelöscht`);
        });
      });
    }
  };

  await load();
}

// The card "Protokolle" of the domain page: the last lines of the site's nginx and PHP logs,
// filtered in the browser, and while "Folgen" is on what is written to them after that.
import { api } from "./api.js";
import { esc } from "./format.js";
import { $ } from "./ui.js";

const logs = [
  ["access", "Zugriffe"],
  ["error", "Fehler"],
  ["php", "PHP"],
];
const counts = [500, 1000, 2000, 5000];
const followMs = 2000;

const de = (n) => n.toLocaleString("de-DE");

const rotatedNote = "Das Protokoll wurde rotiert: die Anzeige beginnt mit der neuen Datei von vorn.";

function options(list, selected) {
  return list
    .map(([value, label]) => `<option value="${esc(value)}"${value === selected ? " selected" : ""}>${esc(label)}</option>`)
    .join("");
}

function cardHtml() {
  const lines = counts.map((n) => [String(n), `${de(n)} Zeilen`]);
  return (
    `<div class="ch"><h3 id="logs-title">Protokolle</h3><div class="logbar">` +
    `<label><span class="sr">Protokoll</span><select name="log">${options(logs, "access")}</select></label>` +
    `<label><span class="sr">Anzahl der Zeilen</span><select name="lines">${options(lines, "500")}</select></label>` +
    `<label><span class="sr">Zeilen filtern</span><input name="filter" type="search" autocomplete="off" ` +
    `spellcheck="false" placeholder="Filter"></label>` +
    `<button type="button" class="btn" data-act="follow" aria-pressed="false">Folgen</button></div></div>` +
    `<div class="pad stack"><div class="err" role="alert"></div>` +
    `<pre class="log logview" tabindex="0" role="region" aria-label="Zeilen des Protokolls"></pre>` +
    `<div class="small muted" aria-live="polite"></div></div>`
  );
}

export async function logsCard(section, d) {
  const base = `/api/domains/${encodeURIComponent(d.name)}/logs/`;
  section.setAttribute("aria-labelledby", "logs-title");
  section.innerHTML = cardHtml();
  const logSelect = $('select[name="log"]', section);
  const linesSelect = $('select[name="lines"]', section);
  const filter = $('input[name="filter"]', section);
  const followButton = $('[data-act="follow"]', section);
  const err = $(".err", section);
  const view = $("pre", section);
  const status = $(".small.muted", section);

  // The lines shown (at most the chosen count, oldest first) and where the file's next line
  // starts; `known` once an answer gave them.
  let lines = [];
  let file = "";
  let offset = 0;
  let known = false;
  let following = false;
  let timer = null;
  // Bumped when the log or the count changes: an answer to an earlier question is dropped.
  let generation = 0;

  const limit = () => Number(linesSelect.value);
  // The note on a rotation exists only while it is said.
  const showNote = (text) => {
    $(".note", section)?.remove();
    if (text) err.insertAdjacentHTML("beforebegin", `<div class="note info">${esc(text)}</div>`);
  };
  const draw = (toBottom) => {
    const atBottom = view.scrollTop + view.clientHeight >= view.scrollHeight - 4;
    const needle = filter.value.toLowerCase();
    const shown = needle ? lines.filter((line) => line.toLowerCase().includes(needle)) : lines;
    view.textContent = shown.join("\n");
    if (!lines.length) status.textContent = "Keine Zeilen";
    else if (needle) status.textContent = `${de(shown.length)} von ${de(lines.length)} Zeilen`;
    else status.textContent = `${de(lines.length)} Zeilen`;
    // The newest line is at the bottom: keep it in sight unless the reader scrolled up.
    if (toBottom || atBottom) view.scrollTop = view.scrollHeight;
  };
  const take = (answer, fresh) => {
    const got = Array.isArray(answer.lines) ? answer.lines.map(String) : [];
    lines = fresh ? got : lines.concat(got);
    if (lines.length > limit()) lines = lines.slice(lines.length - limit());
    file = String(answer.file ?? "");
    offset = Number(answer.offset) || 0;
    known = true;
  };
  const live = () => section.isConnected;
  const schedule = () => {
    clearTimeout(timer);
    timer = following && live() ? setTimeout(follow, followMs) : null;
  };
  // The lines are marked busy while a question is open.
  let open = 0;
  const ask = async (query) => {
    const mine = generation;
    let answer;
    view.setAttribute("aria-busy", String(++open > 0));
    try {
      answer = await api("GET", base + logSelect.value + "?" + query);
    } catch (e) {
      if (mine !== generation || !live()) return null;
      err.textContent = e.message;
      return null;
    } finally {
      view.setAttribute("aria-busy", String(--open > 0));
    }
    if (mine !== generation || !live()) return null;
    err.textContent = "";
    return answer || {};
  };
  const restart = async () => {
    generation++;
    known = false;
    showNote("");
    const answer = await ask(`lines=${limit()}`);
    if (answer) {
      take(answer, true);
      draw(true);
    }
    schedule();
  };
  async function follow() {
    timer = null;
    if (!following || !live()) return;
    if (!known) {
      await restart();
      return;
    }
    const mine = generation;
    const answer = await ask(`lines=${limit()}&file=${encodeURIComponent(file)}&offset=${offset}`);
    if (mine !== generation) return;
    if (answer) {
      // A log that first appears comes as a rotation too; only a file replaced is said to be.
      const rotated = answer.rotated === true;
      if (rotated && file) showNote(rotatedNote);
      take(answer, rotated);
      draw(rotated);
    }
    schedule();
  }

  logSelect.addEventListener("change", restart);
  linesSelect.addEventListener("change", restart);
  filter.addEventListener("input", () => draw(false));
  followButton.addEventListener("click", () => {
    following = !following;
    followButton.setAttribute("aria-pressed", String(following));
    followButton.classList.toggle("pri", following);
    if (following) follow();
    else schedule();
  });
  // Leaving the page stops the questions at once; a card drawn again (the page's reload) stops at
  // its next turn, as it is no longer in the document.
  window.addEventListener("hashchange", () => {
    following = false;
    schedule();
  }, { once: true });
  await restart();
}

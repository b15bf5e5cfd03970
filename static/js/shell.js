// The application's state, the login form, the shell with its navigation and the router.
import { ApiError, api, whenUnauthorized } from "./api.js";
import { esc } from "./format.js";
import { $, closeModal, watchTables } from "./ui.js";
import { forgetJobs, jobsIndicator } from "./jobs.js";

export const state = { info: { name: "Panel" }, user: null, timer: null };

const nav = [
  { group: "ÜBERSICHT" },
  { key: "dashboard", label: "Dashboard" },
  { group: "HOSTING" },
  { key: "domains", label: "Domains & Websites" },
  { key: "databases", label: "Datenbanken" },
  { group: "SYSTEM" },
  { key: "services", label: "Dienste" },
  { key: "updates", label: "Updates" },
  { key: "backups", label: "Sicherungen" },
  { key: "account", label: "Konto" },
];

// The view function of each route key, called with the fragment's further segments, decoded. The
// entry module fills it in, as the views draw themselves through this module.
export const views = {};

export function stopTimer() {
  if (state.timer) clearInterval(state.timer);
  state.timer = null;
}

function brand() {
  return `<div class="brand"><span class="mark"></span><span>${esc(state.info.name)}</span></div>`;
}

export function showLogin() {
  stopTimer();
  closeModal();
  forgetJobs();
  state.user = null;
  document.title = state.info.name + " – Anmelden";
  const app = $("#app");
  app.className = "";
  app.innerHTML =
    `<div class="login"><form class="card">` +
    brand() +
    `<label class="field"><span>Benutzer</span>` +
    `<input name="user" type="text" autocomplete="username" required value="admin"></label>` +
    `<label class="field"><span>Passwort</span>` +
    `<input name="password" type="password" autocomplete="current-password" required></label>` +
    `<div class="err" role="alert"></div>` +
    `<button type="submit" class="btn pri">Anmelden</button>` +
    `<div class="small muted">Version ${esc(state.info.version)} · Stand ${esc(state.info.level)}</div>` +
    `</form></div>`;
  const form = $("form", app);
  form.elements.password.focus();
  // Set once the password was right for a login with two-factor login: the next submit sends
  // the same name and password again with the code.
  let pending = null;
  form.addEventListener("submit", async (ev) => {
    ev.preventDefault();
    const body = pending
      ? { ...pending, code: form.elements.code.value.trim() }
      : { user: form.elements.user.value, password: form.elements.password.value };
    try {
      const r = await api("POST", "/api/login", body);
      state.user = r.user;
      // replaceState sets the fragment without a second run of the router.
      if (location.hash === "" || location.hash === "#/") history.replaceState(null, "", "#/dashboard");
      route();
    } catch (e) {
      if (!pending && e.data && e.data.second_factor) {
        pending = body;
        askCode(form);
        return;
      }
      $(".err", form).textContent = e.message;
      if (pending) form.elements.code.select();
    }
  });
}

whenUnauthorized(showLogin);

// The login form's second step: the password fields give way to the code.
function askCode(form) {
  for (const field of form.querySelectorAll("label.field")) field.remove();
  $(".err", form).textContent = "";
  $(".err", form).insertAdjacentHTML(
    "beforebegin",
    `<label class="field"><span>Bestätigungscode</span>` +
      `<input name="code" type="text" autocomplete="one-time-code" spellcheck="false" autocapitalize="off" ` +
      `maxlength="32" required></label>` +
      `<div class="small muted">Sechs Ziffern aus der Authenticator-App oder ein Wiederherstellungscode</div>`,
  );
  form.elements.code.focus();
}

export function shell(active, html) {
  const app = $("#app");
  app.className = "";
  watchTables(document.body);
  const items = nav
    .map((row) => {
      if (row.group) return `<div class="grp">${esc(row.group)}</div>`;
      const on = row.key === active ? ' class="on" aria-current="page"' : "";
      return `<a href="#/${row.key}"${on}>${esc(row.label)}</a>`;
    })
    .join("");
  const here = nav.find((row) => row.key === active);
  const menuFocused = document.activeElement?.classList.contains("menu");
  app.innerHTML =
    `<div class="shell"><a class="skip" href="#main">Zum Inhalt springen</a>` +
    `<header class="top">${brand()}<span class="here">${esc(here ? here.label : "")}</span>` +
    `<button type="button" class="menu" aria-expanded="false" aria-controls="sidenav" aria-label="Menü">` +
    `<span></span><span></span><span></span></button></header>` +
    `<nav class="side" id="sidenav" aria-label="Hauptnavigation">` +
    brand() +
    items +
    `<div class="foot"><div>${esc(state.info.version)} · Stand ${esc(state.info.level)}</div>` +
    `<div>angemeldet: ${esc(state.user)}</div>` +
    `<button type="button" class="btn ghost sm" id="logout">Abmelden</button></div>` +
    `</nav><div class="scrim"></div><main id="main" tabindex="-1">${html}</main></div>`;
  bindShell($(".shell", app));
  if (menuFocused) $(".menu", app).focus();
  $("#main").prepend(jobsIndicator());
  // The phone's top bar, where there is one, names the running jobs beside its menu button.
  const menu = $(".shell > .top .menu", app);
  if (menu) menu.before(jobsIndicator());
  $("#logout").addEventListener("click", async () => {
    try {
      await api("POST", "/api/logout", {});
    } catch {
      // The form follows whatever the server said.
    }
    showLogin();
  });
}

// A window widened past the phone layout while the panel is open leaves no panel to close: the
// main area must not stay inert.
let closeMenu = () => {};
matchMedia("(max-width: 799.98px)").addEventListener("change", (ev) => {
  if (!ev.matches) closeMenu();
});

// The phone's navigation panel and the skip link. The panel is a disclosure: the menu button
// says whether it is open, focus goes into it and back to the button when it closes.
function bindShell(root) {
  const button = $(".menu", root);
  const side = $(".side", root);
  const main = $("main", root);
  const isOpen = () => root.classList.contains("nav-open");
  const setOpen = (open, refocus) => {
    root.classList.toggle("nav-open", open);
    button.setAttribute("aria-expanded", String(open));
    main.inert = open;
    if (open) ($("a.on", side) || $("a", side)).focus();
    else if (refocus) button.focus();
  };
  closeMenu = () => {
    if (isOpen()) setOpen(false, false);
  };
  button.addEventListener("click", () => setOpen(!isOpen(), true));
  $(".scrim", root).addEventListener("click", () => setOpen(false, true));
  root.addEventListener("keydown", (ev) => {
    if (ev.key === "Escape" && isOpen()) {
      ev.preventDefault();
      setOpen(false, true);
    }
  });
  // Choosing an entry closes the panel; the view drawn next hands the focus on to its own button.
  for (const link of side.querySelectorAll("a")) {
    link.addEventListener("click", () => {
      if (isOpen()) setOpen(false, true);
    });
  }
  // The fragment belongs to the router: the skip link moves the focus by itself.
  $(".skip", root).addEventListener("click", (ev) => {
    ev.preventDefault();
    main.focus();
  });
}

// A segment that is no valid encoding stays as it is: the view then names something that does
// not exist and says so.
function decodeSegment(segment) {
  try {
    return decodeURIComponent(segment);
  } catch {
    return segment;
  }
}

// The query after the path ("#/domains?q=…") is the view's own state, read by the view itself.
function routeSegments() {
  const [key, ...rest] = location.hash.replace(/^#\/?/, "").split("?")[0].split("/");
  return { key: key || "dashboard", rest: rest.map(decodeSegment) };
}

export async function route() {
  stopTimer();
  closeModal();
  if (!state.user) {
    showLogin();
    return;
  }
  const { key, rest } = routeSegments();
  const known = Object.hasOwn(views, key);
  const view = known ? views[key] : views.dashboard;
  const entry = nav.find((row) => row.key === key);
  document.title = state.info.name + " – " + (entry ? entry.label : "Dashboard");
  try {
    await (known ? view(...rest) : view());
  } catch (e) {
    if (!(e instanceof ApiError)) console.error(e);
  }
}

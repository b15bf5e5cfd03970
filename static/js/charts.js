// The dashboard's history: one SVG line chart per figure of GET /api/metrics, drawn here with
// attributes and classes only (the Content-Security-Policy refuses inline styles), a gap for each
// step without a sample, and the time and value of the step under the pointer or keyboard focus.
import { api } from "./api.js";
import { esc, fmtNumber } from "./format.js";

const RANGES = [
  ["1h", "1 Stunde"],
  ["24h", "24 Stunden"],
  ["7d", "7 Tage"],
  ["30d", "30 Tage"],
];

const percent = (v) => fmtNumber(v, 1) + " %";
// Bytes per second with one decimal (an axis' middle is often a half).
function rate(v) {
  const units = ["B/s", "KB/s", "MB/s", "GB/s"];
  let i = 0;
  while (v >= 1024 && i < units.length - 1) {
    v /= 1024;
    i++;
  }
  return fmtNumber(v, 1) + " " + units[i];
}
const FIGURES = [
  { key: "cpu", title: "CPU", fmt: percent, max: 100 },
  { key: "mem", title: "Arbeitsspeicher", fmt: percent, max: 100 },
  { key: "load", title: "Last", fmt: (v) => fmtNumber(v, 2) },
  { key: "disk", title: "Festplatte", fmt: percent, max: 100 },
  { key: "net_in", title: "Netzwerk ein", fmt: rate, nice: niceBytes },
  { key: "net_out", title: "Netzwerk aus", fmt: rate, nice: niceBytes },
  { key: "requests", title: "Anfragen/min", fmt: (v) => fmtNumber(v, 1) },
];

// The drawing's own units; the SVG scales to its column.
const W = 320;
const H = 150;
const LEFT = 56;
const RIGHT = 8;
const TOP = 10;
const BOTTOM = 22;
const plotW = W - LEFT - RIGHT;
const plotH = H - TOP - BOTTOM;

// 1, 2 or 5 times a power of ten, at least v.
function niceMax(v) {
  if (!(v > 0)) return 1;
  const p = 10 ** Math.floor(Math.log10(v));
  for (const m of [1, 2, 5, 10]) if (m * p >= v) return m * p;
  return 10 * p;
}

// The same in the unit rate() shows it in, so the axis reads 0, 2,5 and 5 MB/s.
function niceBytes(v) {
  let unit = 1;
  while (v / unit >= 1024 && unit < 1024 ** 3) unit *= 1024;
  return niceMax(v / unit) * unit;
}

function fmtTime(ms, step) {
  const d = new Date(ms);
  const time = d.toLocaleTimeString("de-DE", { hour: "2-digit", minute: "2-digit" });
  if (step < 1800) return time;
  return d.toLocaleDateString("de-DE", { day: "2-digit", month: "2-digit" }) + " " + time;
}

function fmtAxisTime(ms, step) {
  const d = new Date(ms);
  if (step < 1800) return d.toLocaleTimeString("de-DE", { hour: "2-digit", minute: "2-digit" });
  return d.toLocaleDateString("de-DE", { day: "2-digit", month: "2-digit" });
}

// The line as path segments, a new one after each null; a lone point is a dot.
function linePath(values, x, y) {
  let d = "";
  let open = false;
  values.forEach((v, i) => {
    if (v === null || v === undefined) {
      open = false;
      return;
    }
    const px = x(i).toFixed(1);
    const py = y(v).toFixed(1);
    d += open ? `L${px} ${py}` : `M${px} ${py}h0.01`;
    open = true;
  });
  return d;
}

// Where the figure's steps and values lie in the drawing.
function scaleOf(fig, data) {
  const values = (data.series && data.series[fig.key]) || [];
  const n = Math.max(values.length, 1);
  const seen = values.filter((v) => v !== null && v !== undefined);
  const max = fig.max ?? (fig.nice ?? niceMax)(Math.max(0, ...seen));
  return {
    values,
    n,
    seen,
    max,
    start: Date.parse(data.start),
    step: Number(data.step) || 60,
    x: (i) => LEFT + (n === 1 ? plotW : (i / (n - 1)) * plotW),
    y: (v) => TOP + plotH - (Math.min(Math.max(v, 0), max) / max) * plotH,
  };
}

function chartHtml(fig, data) {
  const { values, n, seen, max, start, step, x, y } = scaleOf(fig, data);
  let grid = "";
  for (const f of [0, 0.5, 1]) {
    const gy = y(max * f).toFixed(1);
    grid +=
      `<line class="grid" x1="${LEFT}" x2="${W - RIGHT}" y1="${gy}" y2="${gy}"/>` +
      `<text class="ax" x="${LEFT - 4}" y="${gy}" text-anchor="end" dominant-baseline="middle">` +
      `${esc(fig.fmt(max * f))}</text>`;
  }
  for (const [f, anchor] of [
    [0, "start"],
    [0.5, "middle"],
    [1, "end"],
  ]) {
    const i = Math.round((n - 1) * f);
    grid +=
      `<text class="ax" x="${x(i).toFixed(1)}" y="${H - 6}" text-anchor="${anchor}">` +
      `${esc(fmtAxisTime(start + i * step * 1000, step))}</text>`;
  }
  const last = seen.length ? fig.fmt(seen[seen.length - 1]) : "–";
  return (
    `<figure class="chart" data-key="${fig.key}">` +
    `<figcaption><span class="ct">${esc(fig.title)}</span>` +
    `<span class="cv" aria-live="polite">${esc(last)}</span></figcaption>` +
    `<svg viewBox="0 0 ${W} ${H}" role="img" tabindex="0" ` +
    `aria-label="${esc(fig.title)}: Verlauf, mit den Pfeiltasten durchgehen">` +
    grid +
    `<path class="line" d="${linePath(values, x, y)}"/>` +
    `<line class="cursor" x1="0" x2="0" y1="${TOP}" y2="${TOP + plotH}" visibility="hidden"/>` +
    `<circle class="dot" r="3" cx="0" cy="0" visibility="hidden"/>` +
    `<rect class="hit" x="${LEFT}" y="${TOP}" width="${plotW}" height="${plotH}"/>` +
    `</svg></figure>`
  );
}

// Pointer and keyboard: the step under the pointer (or chosen by the arrow keys) is marked and
// its time and value stand in the caption; leaving shows the newest value again.
function bindChart(figEl, fig, data) {
  const { values, n, start, step, x, y } = scaleOf(fig, data);
  if (!values.length) return;
  const svg = figEl.querySelector("svg");
  const cursor = svg.querySelector(".cursor");
  const dot = svg.querySelector(".dot");
  const readout = figEl.querySelector(".cv");
  const newest = readout.textContent;
  let index = n - 1;
  const show = (i) => {
    index = Math.min(Math.max(i, 0), n - 1);
    const px = x(index);
    const v = values[index];
    cursor.setAttribute("x1", px.toFixed(1));
    cursor.setAttribute("x2", px.toFixed(1));
    cursor.setAttribute("visibility", "visible");
    const when = fmtTime(start + index * step * 1000, step);
    if (v === null || v === undefined) {
      dot.setAttribute("visibility", "hidden");
      readout.textContent = `${when} · keine Daten`;
      return;
    }
    dot.setAttribute("cx", px.toFixed(1));
    dot.setAttribute("cy", y(v).toFixed(1));
    dot.setAttribute("visibility", "visible");
    readout.textContent = `${when} · ${fig.fmt(v)}`;
  };
  const hide = () => {
    cursor.setAttribute("visibility", "hidden");
    dot.setAttribute("visibility", "hidden");
    readout.textContent = newest;
  };
  svg.addEventListener("pointermove", (e) => {
    const box = svg.getBoundingClientRect();
    if (!box.width) return;
    const ux = ((e.clientX - box.left) / box.width) * W;
    show(Math.round(((ux - LEFT) / plotW) * (n - 1)));
  });
  svg.addEventListener("pointerleave", () => {
    if (document.activeElement !== svg) hide();
  });
  svg.addEventListener("focus", () => show(index));
  svg.addEventListener("blur", hide);
  svg.addEventListener("keydown", (e) => {
    const moves = { ArrowLeft: -1, ArrowRight: 1, Home: -n, End: n };
    if (!(e.key in moves)) return;
    e.preventDefault();
    show(index + moves[e.key]);
  });
}

// Draws the card into `box`; refresh() asks for the chosen range again (the dashboard's 15 s).
export function mountCharts(box) {
  let range = "24h";
  let asked = 0;
  box.innerHTML =
    `<div class="card"><div class="ch"><h2>Verlauf</h2>` +
    `<label class="range">Zeitraum <select id="chart-range">` +
    RANGES.map(
      ([value, label]) => `<option value="${value}"${value === range ? " selected" : ""}>${label}</option>`,
    ).join("") +
    `</select></label></div><div class="pad"><div class="charts"></div></div></div>`;
  const grid = box.querySelector(".charts");
  const refresh = async () => {
    const mine = ++asked;
    let data;
    try {
      data = await api("GET", `/api/metrics?range=${range}`);
    } catch (e) {
      if (mine === asked && box.isConnected && !grid.childElementCount)
        grid.innerHTML = `<div class="empty err">${esc(e.message)}</div>`;
      return;
    }
    // A later question (another range) answers for itself.
    if (mine !== asked || !box.isConnected || !data) return;
    // Redrawing replaces the charts: the one with keyboard focus gets it back.
    const active = grid.contains(document.activeElement) ? document.activeElement : null;
    const focused = active?.closest("figure")?.dataset.key;
    grid.innerHTML = FIGURES.map((fig) => chartHtml(fig, data)).join("");
    for (const fig of FIGURES) bindChart(grid.querySelector(`figure[data-key="${fig.key}"]`), fig, data);
    if (focused) grid.querySelector(`figure[data-key="${focused}"] svg`)?.focus();
  };
  box.querySelector("#chart-range").addEventListener("change", (e) => {
    range = e.target.value;
    refresh();
  });
  return { refresh };
}

// Escaping and the German formatting of figures, dates and durations.

const escapes = { "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;" };

export function esc(value) {
  if (value === undefined || value === null) return "";
  return String(value).replace(/[&<>"']/g, (c) => escapes[c]);
}

export function fmtBytes(n) {
  if (!n) return "0 B";
  const units = ["B", "KB", "MB", "GB", "TB"];
  let v = Number(n);
  let i = 0;
  while (v >= 1024 && i < 4) {
    v /= 1024;
    i++;
  }
  const text = i >= 3 ? (Math.round(v * 10) / 10).toFixed(1) : String(Math.round(v));
  return text.replace(".", ",") + " " + units[i];
}

export function pct(part, whole) {
  if (!whole) return 0;
  return Math.min(100, Math.round(((Number(part) || 0) / whole) * 100));
}

function isZeroTime(s) {
  return !s || String(s).startsWith("0001");
}

export function fmtDate(s) {
  if (isZeroTime(s)) return "–";
  const d = new Date(s);
  return (
    d.toLocaleDateString("de-DE") +
    " " +
    d.toLocaleTimeString("de-DE", { hour: "2-digit", minute: "2-digit" })
  );
}

export function fmtDay(s) {
  if (isZeroTime(s)) return "unbefristet";
  return new Date(s).toLocaleDateString("de-DE");
}

// Since when a certificate is in place: "seit 3. Januar 2027"; nothing for the zero time.
export function fmtSince(s) {
  if (isZeroTime(s)) return "";
  return "seit " + new Date(s).toLocaleDateString("de-DE", { day: "numeric", month: "long", year: "numeric" });
}

export function fmtUptime(s) {
  const sec = Number(s) || 0;
  const days = Math.floor(sec / 86400);
  const hours = Math.floor((sec % 86400) / 3600);
  if (days >= 1) return days + (days === 1 ? " Tag" : " Tage");
  return hours + " Std.";
}

// A figure in German notation ("1.234,5"), at most `digits` decimals.
export function fmtNumber(n, digits = 0) {
  return (Number(n) || 0).toLocaleString("de-DE", { maximumFractionDigits: digits });
}

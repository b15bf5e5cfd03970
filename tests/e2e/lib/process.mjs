// Figures of a running process from /proc, for the load tests and the benchmarks.
import { readFileSync } from 'node:fs';

function status(pid) { return readFileSync(`/proc/${pid}/status`, 'utf8'); }

function field(text, name) {
  const m = text.match(new RegExp(`^${name}:\\s+(\\d+)`, 'm'));
  if (!m) throw new Error(`no ${name} in /proc status`);
  return Number(m[1]);
}

// Resident and peak resident memory in MiB; the resident part split into anonymous memory and
// pages of mapped files (the program's code among them).
export function processMemory(pid) {
  const s = status(pid);
  const mib = (name) => field(s, name) / 1024;
  return { rss: mib('VmRSS'), peak: mib('VmHWM'), anon: mib('RssAnon'), file: mib('RssFile') };
}

export function processThreads(pid) { return field(status(pid), 'Threads'); }

// Whether a sanitizer's runtime is loaded: its shadow memory and quarantine are not the
// program's own, so memory figures of such a build say nothing about the program.
export function sanitized(pid) {
  return /lib[at]san/.test(readFileSync(`/proc/${pid}/maps`, 'utf8'));
}

// Lets exiting threads and the allocator finish their work before a figure is read.
export function settle(ms = 500) { return new Promise((r) => setTimeout(r, ms)); }

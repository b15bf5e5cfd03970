// The backup actions of a scripted agent (./scripted_agent.mjs) and its job.get, answering from
// a state the test changes as it goes:
//
//   state.setUp      false: no repository (status with nulls, every change refused as not set up)
//   state.busy       true: every change refused as busy
//   state.status     what backup.status answers while set up; backup.settings changes it
//   state.snapshots  what backup.snapshots answers; backup.restore knows these ids only
//   state.job        what the next job's record holds beside its id (status, error, result, log)
//   state.settingsRefusal  a text backup.settings refuses with, as the agent's own check would
//
//   const script = { 'domain.apply': …, ...backupActions(state) };
import { ok } from './scripted_agent.mjs';

export const NOT_SET_UP = 'Sicherungen sind noch nicht eingerichtet: als root `zorna backup init` ausführen';
export const BUSY = 'Es läuft bereits eine Sicherung oder Wiederherstellung';
export const DEFAULT_KEEP = { daily: 7, weekly: 4, monthly: 6 };
export const NOT_SET_UP_STATUS = {
  repository: null, schedule: null, keep: DEFAULT_KEEP, floor: DEFAULT_KEEP, last: null, next: null,
};

const refusal = (error, kind) => ({ ok: false, error, kind });

export function backupActions(state) {
  const jobs = new Map();
  const changing = (answer) => (p) => {
    if (!state.setUp) return refusal(NOT_SET_UP, 'conflict');
    if (state.busy) return refusal(BUSY, 'conflict');
    return answer(p);
  };
  const startJob = () => {
    const id = `backup-${jobs.size + 1}`;
    jobs.set(id, { id, type: 'x', title: 't', status: 'done', started: '2027-01-03T12:00:00Z', ended: '2027-01-03T12:00:09Z', ...state.job });
    return ok({ job: id });
  };
  return {
    'job.get': (p) => (jobs.has(p.id) ? ok(jobs.get(p.id)) : refusal('Job nicht gefunden (Agent neu gestartet?)')),
    'backup.status': () => ok(state.setUp ? state.status : NOT_SET_UP_STATUS),
    'backup.run': changing(startJob),
    'backup.restore': changing((p) => (state.snapshots.some((s) => s.id === p.snapshot)
      ? startJob() : refusal('Sicherung nicht gefunden', 'not_found'))),
    'backup.snapshots': () => (state.setUp ? ok({ snapshots: state.snapshots }) : refusal(NOT_SET_UP, 'conflict')),
    'backup.settings': changing((p) => {
      if (state.settingsRefusal) return refusal(state.settingsRefusal, 'refused');
      state.status = { ...state.status, schedule: p.schedule, keep: p.keep, next: p.schedule ? state.status.next : null };
      return ok(state.status);
    }),
  };
}

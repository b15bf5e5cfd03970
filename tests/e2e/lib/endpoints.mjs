// Helpers for the endpoint tests around a panel of the harness (./panel.mjs): the stored
// document, and stopping or replacing the agent behind a running serve.
import { before, after } from 'node:test';
import { readFileSync, writeFileSync } from 'node:fs';
import { startAgent } from './agent.mjs';
import { startPanel } from './panel.mjs';

export const ZERO_TIME = '0001-01-01T00:00:00Z';
export const AGENT_UNREACHABLE = 'Agent nicht erreichbar – läuft der Dienst zorna-agent?';

export function readStore(panel) { return JSON.parse(readFileSync(panel.storePath, 'utf8')); }

// The activity texts, newest first, as stored.
export function activityTexts(panel) { return (readStore(panel).activity ?? []).map((a) => a.text); }

// A logged-in client of the harness.
export async function loggedIn(panel, protocol) {
  const client = panel.client(protocol);
  await client.login();
  return client;
}

// A panel of its own and a logged-in client for the suite being declared (on `protocol`): its
// panel and api are there once the suite's `before` has run, and `after` stops the panel.
export function loggedInSuite(protocol) {
  const suite = { panel: null, api: null };
  before(async () => {
    suite.panel = await startPanel();
    suite.api = await loggedIn(suite.panel, protocol);
  });
  after(async () => {
    await suite.panel?.stop();
  });
  return suite;
}

export async function stopAgent(panel) { await panel.agent.stop(); }

// A fresh test-mode agent on the same socket; panel.stop() stops it too.
export async function restartAgent(panel) {
  await panel.agent.stop();
  panel.agent = await startAgent({ tree: panel.tree });
  if (!panel.stopsLatestAgent) {
    const stop = panel.stop.bind(panel);
    panel.stop = async () => {
      await panel.agent.stop();
      await stop();
    };
    panel.stopsLatestAgent = true;
  }
}

// Restarts serve alone after `edit` has changed the stored document; its clients are closed.
export async function restartServe(panel, edit) {
  await panel.stopServe();
  const doc = readStore(panel);
  edit(doc);
  writeFileSync(panel.storePath, JSON.stringify(doc, null, 2));
  await panel.startServe();
}

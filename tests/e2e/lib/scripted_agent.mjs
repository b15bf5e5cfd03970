// A scripted agent on the socket of a panel of the harness (./panel.mjs): it answers each
// request line with script[action](params) (or what the promise it returns resolves to, for a
// test that acts while the panel waits), records every request, and lets a test return what
// the test-mode agent never does (refusals of each kind, failed jobs).
//
//   const { panel, agent } = await panelWithScriptedAgent({ 'sftp.get': (p) => ok({...}) });
//   agent.requests        [{ action, params }…] in the order serve sent them
//   agent.of(action)      the requests for one action
//   await agent.close()   after panel.stop()
import net from 'node:net';
import { mkdirSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { startPanel } from './panel.mjs';

// The agent's success answer, with or without data.
export const ok = (data) => (data === undefined ? { ok: true } : { ok: true, data });

export function startScriptedAgent(socketPath, script) {
  const requests = [];
  const server = net.createServer((conn) => {
    let buf = '';
    conn.setEncoding('utf8');
    conn.on('data', async (d) => {
      if (buf.includes('\n')) return; // one request a connection
      buf += d;
      const nl = buf.indexOf('\n');
      if (nl < 0) return;
      const req = JSON.parse(buf.slice(0, nl));
      requests.push(req);
      const handler = script[req.action];
      const answer = await (handler ? handler(req.params) : { ok: false, error: `unbekannte Aktion: ${req.action}` });
      conn.end(`${JSON.stringify(answer)}\n`);
    });
    conn.on('error', () => {});
  });
  return new Promise((resolve) => {
    server.listen(socketPath, () => resolve({
      requests,
      of(action) { return requests.filter((r) => r.action === action); },
      close() { return new Promise((r) => server.close(r)); },
    }));
  });
}

// A panel without an agent of its own and the scripted agent on its socket.
export async function panelWithScriptedAgent(script) {
  const panel = await startPanel({ agent: false });
  mkdirSync(panel.env.PANEL_RUN, { recursive: true });
  const socket = join(panel.env.PANEL_RUN, 'agent.sock');
  rmSync(socket, { force: true });
  const agent = await startScriptedAgent(socket, script);
  return { panel, agent };
}

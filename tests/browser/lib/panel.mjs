// Starts a test-mode agent and the real `serve` on a free local port, with one login created
// beforehand through `admin passwd`, all in a temporary tree.
import { spawn, execFile } from 'node:child_process';
import { promisify } from 'node:util';
import { mkdirSync } from 'node:fs';
import net from 'node:net';
import { BIN, startAgent, tempTree, waitFor } from '../../e2e/lib/agent.mjs';

const run = promisify(execFile);

export const USER = 'admin';
export const PASSWORD = 'richtig-geheim-1';

export function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

export async function adminPasswd(env, name, password) {
  await run(BIN, ['admin', 'passwd', name, password], { env });
}

// A running panel. `url` ends with a slash; `log` collects the server's output.
export async function startPanel({ env: extraEnv = {} } = {}) {
  const tree = tempTree('zorna-browser-');
  mkdirSync(tree.env.PANEL_ETC, { recursive: true });
  const agent = await startAgent({ tree, env: extraEnv });
  const port = await freePort();
  const env = {
    ...agent.env,
    PANEL_LISTEN: `127.0.0.1:${port}`,
  };
  await adminPasswd(env, USER, PASSWORD);

  const child = spawn(BIN, ['serve'], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  const panel = {
    url: `https://127.0.0.1:${port}/`,
    port,
    env,
    agent,
    tree,
    child,
    log: '',
    exited: null,
    async stop() {
      if (this.exited === null) {
        child.kill('SIGKILL');
        await new Promise((r) => child.once('exit', r));
      }
      await agent.stop();
      tree.remove();
    },
  };
  child.stdout.on('data', (d) => { panel.log += d; });
  child.stderr.on('data', (d) => { panel.log += d; });
  child.on('exit', (code, signal) => { panel.exited = { code, signal }; });
  try {
    await waitFor(() => panel.exited !== null || panel.log.includes('läuft auf'), {
      timeoutMs: 20000, what: 'panel start',
    });
    if (panel.exited) throw new Error(`serve exited at start: ${panel.log}`);
    await waitFor(() => canConnect(port), { timeoutMs: 10000, what: 'panel port' });
  } catch (e) {
    await panel.stop();
    throw e;
  }
  return panel;
}

function canConnect(port) {
  return new Promise((resolve) => {
    const s = net.createConnection({ host: '127.0.0.1', port });
    s.on('connect', () => { s.destroy(); resolve(true); });
    s.on('error', () => resolve(false));
  });
}

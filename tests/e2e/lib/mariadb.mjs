// A MariaDB server of the test's own: a fresh data directory, no network, a socket and pid file
// in a temporary directory, and a general query log that shows every statement it was sent.
//
//   const db = await startMariaDB();
//   db.socket, db.dir
//   await db.sql('SELECT 1', { user, password, database })   rows as arrays of texts (root
//                                        over the socket when no user is given)
//   db.generalLog()                      the statements logged so far
//   await db.stop()                      stops the server by its pid and removes the directory
import { spawn, execFile } from 'node:child_process';
import { promisify } from 'node:util';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { waitFor } from './agent.mjs';

const run = promisify(execFile);

export async function startMariaDB() {
  const dir = mkdtempSync(join(tmpdir(), 'zorna-mariadb-'));
  const data = join(dir, 'data');
  const socket = join(dir, 'mysqld.sock');
  const logFile = join(dir, 'general.log');
  // Its own directory for temporary tables: /tmp is shared with every other test of the run.
  const tmp = join(dir, 'tmp');
  mkdirSync(tmp);
  try {
    await run('mariadb-install-db', [
      '--no-defaults', `--datadir=${data}`, `--tmpdir=${tmp}`, '--user=root', '--skip-test-db',
      '--auth-root-authentication-method=socket',
    ]);
  } catch (e) {
    rmSync(dir, { recursive: true, force: true });
    throw e;
  }
  const child = spawn('/usr/sbin/mariadbd', [
    '--no-defaults', `--datadir=${data}`, `--tmpdir=${tmp}`, `--socket=${socket}`, `--pid-file=${join(dir, 'mysqld.pid')}`,
    '--skip-networking', '--user=root', `--log-error=${join(dir, 'error.log')}`,
    '--general-log=1', `--general-log-file=${logFile}`, '--innodb-buffer-pool-size=32M',
  ], { stdio: ['ignore', 'pipe', 'pipe'] });
  let exited = null;
  let output = '';
  child.stdout.on('data', (d) => { output += d; });
  child.stderr.on('data', (d) => { output += d; });
  child.on('exit', (code, signal) => { exited = { code, signal }; });

  const db = {
    dir,
    socket,
    async sql(query, { user, password, database } = {}) {
      const args = ['--no-defaults', `--socket=${socket}`, '-N', '-B'];
      if (user) args.push(`--user=${user}`);
      if (password !== undefined) args.push(`--password=${password}`);
      if (database) args.push(`--database=${database}`);
      args.push('-e', query);
      const { stdout } = await run('mariadb', args);
      return stdout.split('\n').filter((l) => l !== '').map((l) => l.split('\t'));
    },
    generalLog() { return existsSync(logFile) ? readFileSync(logFile, 'utf8') : ''; },
    async stop() {
      if (exited === null) {
        child.kill('SIGTERM');
        const killer = setTimeout(() => child.kill('SIGKILL'), 30000);
        await new Promise((r) => (exited !== null ? r() : child.once('exit', r)));
        clearTimeout(killer);
      }
      rmSync(dir, { recursive: true, force: true });
    },
  };
  try {
    await waitFor(async () => {
      if (exited !== null) return true;
      if (!existsSync(socket)) return false;
      try {
        await db.sql('SELECT 1');
        return true;
      } catch {
        return false;
      }
    }, { timeoutMs: 60000, intervalMs: 200, what: 'mariadbd start' });
    if (exited !== null) throw new Error(`mariadbd exited at start: ${output}`);
  } catch (e) {
    await db.stop();
    throw e;
  }
  return db;
}

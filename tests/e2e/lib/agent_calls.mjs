// Records which actions serve asks its agent for: the agent's socket is moved aside and a
// pass-through takes its place on the path serve connects to.
//
//   const calls = await recordAgentCalls(panel);
//   calls.list            [{ action, params }…] in the order serve sent them
//   calls.hold(pred)      requests for which pred(call) is true wait until release()
//   calls.release()       sends the held requests on, and stops holding
//   await calls.remove()  puts the agent's socket back (before stopping or replacing the agent)
import net from 'node:net';
import { renameSync, rmSync } from 'node:fs';

export async function recordAgentCalls(panel) {
  const path = panel.agent.socket;
  const aside = `${path}.aside`;
  renameSync(path, aside); // the agent keeps listening on the renamed socket
  const sockets = new Set();
  let holding = null;
  let held = [];
  const calls = {
    list: [],
    hold(pred) { holding = pred; },
    release() { holding = null; for (const go of held.splice(0)) go(); },
    async remove() {
      calls.release();
      await new Promise((r) => server.close(r));
      for (const s of sockets) s.destroy();
      rmSync(path, { force: true });
      renameSync(aside, path);
    },
  };
  const server = net.createServer((from) => {
    sockets.add(from);
    from.on('close', () => sockets.delete(from));
    from.on('error', () => {});
    let buffered = Buffer.alloc(0);
    const onData = (d) => {
      buffered = Buffer.concat([buffered, d]);
      const end = buffered.indexOf(10);
      if (end < 0) return;
      from.off('data', onData);
      from.pause();
      let call;
      try { call = JSON.parse(buffered.subarray(0, end).toString('utf8')); } catch { call = { action: null }; }
      call = { action: call.action, params: call.params };
      calls.list.push(call);
      const go = () => {
        const to = net.createConnection(aside);
        sockets.add(to);
        to.on('close', () => { sockets.delete(to); from.destroy(); });
        to.on('error', () => from.destroy());
        to.write(buffered);
        from.pipe(to);
        to.pipe(from);
        from.resume();
      };
      if (holding && holding(call)) held.push(go); else go();
    };
    from.on('data', onData);
  });
  await new Promise((resolve, reject) => { server.once('error', reject); server.listen(path, resolve); });
  return calls;
}

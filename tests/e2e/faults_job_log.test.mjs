// The job log directory removed while a job runs: the job ends as usual with its whole log, the
// agent serves on, and later jobs run too, with their file again once the directory is back.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { APT_LIST_FIXTURE, finishedJob, startAgentWithStandIns, tempTree, waitFor } from './lib/agent.mjs';

const skip = process.getuid() !== 0 ? 'the agent runs its jobs for real only as root' : false;

test('a job log directory that disappears under a running job', { skip, timeout: 60000 }, async () => {
  const tree = tempTree();
  const release = join(tree.root, 'release');
  // Stand-ins: the package index update waits for the test, and writes on both sides of it.
  const agent = await startAgentWithStandIns(tree, {
    'apt-get': `echo "vorher $*"
case "$*" in *update) while [ ! -e ${release} ]; do sleep 0.01; done;; esac
echo "nachher $*"
`,
    apt: `tail -n +4 ${APT_LIST_FIXTURE}\n`,
  });
  const jobs = join(tree.env.PANEL_LOG, 'jobs');
  const get = async (id) => (await agent.call('job.get', { id })).data;
  const finished = (id) => finishedJob(agent, id);
  const LOG = '$ apt-get --error-on=any update\nvorher --error-on=any update\nnachher --error-on=any update\n'
    + '146 Pakete können aktualisiert werden.\n\nFertig.\n';
  try {
    const first = (await agent.call('apt.check')).data.job;
    await waitFor(async () => (await get(first)).log?.includes('vorher'), { what: 'first output' });
    assert.ok(existsSync(join(jobs, `${first}.log`)));
    rmSync(jobs, { recursive: true });
    writeFileSync(release, '');
    const done = await finished(first);
    assert.equal(done.status, 'done', done.error);
    assert.equal(done.log, LOG);
    assert.equal(done.result.packages.length, 146);
    assert.deepEqual((await agent.call('ping')).data, { version: '0.1.0' });

    // Without the directory a job keeps its log in memory only.
    const second = await finished((await agent.call('apt.check')).data.job);
    assert.equal(second.status, 'done', second.error);
    assert.equal(second.log, LOG);
    assert.equal(existsSync(jobs), false);

    // With it back, the next job's log is written to its file again.
    mkdirSync(jobs, { mode: 0o750 });
    const third = await finished((await agent.call('apt.check')).data.job);
    assert.equal(third.log, LOG);
    assert.equal(readFileSync(join(jobs, `${third.id}.log`), 'utf8'), LOG);
    assert.equal(agent.exited, null);
  } finally {
    writeFileSync(release, '');
    await agent.stop();
    tree.remove();
  }
});

// The panel for the browser tests: the black-box harness's real `serve` beside a test-mode
// agent, with one login created beforehand, all in a temporary tree.
import { startPanel as startBlackBoxPanel, USER, PASSWORD } from '../../e2e/lib/panel.mjs';
import { join } from 'node:path';
import { tempTree } from '../../e2e/lib/agent.mjs';

export { USER, PASSWORD };

// A running panel. `url` ends with a slash; `log` collects the server's output. With
// `agentState` the test-mode agent keeps a site's own state (its PHP values and tasks) in the
// tree, as it keeps it nowhere otherwise.
export function startPanel({ env = {}, agentState = false } = {}) {
  const tree = tempTree('zorna-browser-');
  if (agentState) env = { ...env, PANEL_AGENT_STATE: join(tree.root, 'state') };
  return startBlackBoxPanel({ env, tree }).then((panel) => {
    const stop = panel.stop.bind(panel);
    // The tree was handed in, so the harness keeps it; the browser tests want it gone.
    panel.stop = async () => { await stop(); panel.tree.remove(); };
    return panel;
  });
}

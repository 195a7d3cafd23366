'use strict';
// Heavy random loss for 10 s between one client and the real relay, in both directions at once,
// and in each direction alone on a link with a 20 ms round trip, while both clients stream to
// each other: the session holds (no reconnect, no session ended at the relay), frames keep
// arriving both ways during the loss, and flow again as soon as it ends. The cases run side by
// side, each with its own relay.

const { describe, it } = require('node:test');
const assert = require('node:assert/strict');
const { notBuilt } = require('./helpers/relay.js');
const { proxiedPair, sessionHistory } = require('./helpers/fault_fixture.js');
const { acrossFault, figuresOf, describeFigures } = require('./helpers/fault_scenario.js');

const LOSS_MS = 10000;
const RECOVERY_BOUND_MS = 3000;
// Probes sent after the fault that must arrive before the run ends: 1.5 s of the stream, so that
// its last second comes after the flow has found its pace again.
const AFTER_COUNT = 750;

const cases = [
  { name: '20 % loss each way', direction: 'both', loss: 0.2, seed: 20 },
  { name: '30 % loss each way', direction: 'both', loss: 0.3, seed: 30 },
  { name: '20 % loss from client to relay only', direction: 'toRelay', loss: 0.2, seed: 21, delayMs: 10 },
  { name: '20 % loss from relay to client only', direction: 'toClient', loss: 0.2, seed: 22, delayMs: 10 },
];

describe('random loss for 10 s', { concurrency: true }, () => {
  for (const { name, direction, loss, seed, delayMs = 0 } of cases) {
    it(`${name}: the session is kept, neither direction goes silent, frames flow after`, { skip: notBuilt, timeout: 60000 }, async (t) => {
      const pair = await proxiedPair((stop) => t.after(stop), { seed });
      await pair.proxy.configure('both', { delayMs });
      const run = await acrossFault(pair, {
        apply: (proxy) => proxy.configure(direction, { loss }),
        lift: (proxy) => proxy.configure(direction, { loss: 0 }),
        faultMs: LOSS_MS,
        recoveryTimeoutMs: RECOVERY_BOUND_MS + 2000,
        afterCount: AFTER_COUNT,
      });
      const figures = figuresOf(run);
      t.diagnostic(describeFigures(figures));
      const history = await sessionHistory(pair);
      const shown = JSON.stringify({ figures, history, proxy: await pair.proxy.counters() });

      assert.ok(history.kept(), `session not kept: ${shown}`);
      for (const [flow, f] of Object.entries(figures)) {
        // Each flow crosses the proxy once, in its own direction: (1 - loss) of it could arrive.
        assert.equal(f.silentSecondsDuring, 0, `${flow} went silent during the loss: ${shown}`);
        assert.ok(f.during.ratio > (1 - loss) / 2, `${flow} delivered ${f.during.ratio} during the loss: ${shown}`);
        assert.ok(f.recoveryMs !== null && f.recoveryMs < RECOVERY_BOUND_MS, `${flow} back after ${f.recoveryMs} ms: ${shown}`);
        assert.ok(f.lastSecond.ratio > 0.9, `${flow} delivered ${f.lastSecond.ratio} in the last second: ${shown}`);
      }
    });
  }
});

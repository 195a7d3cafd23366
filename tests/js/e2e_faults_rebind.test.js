'use strict';
// A NAT in front of the client rebinds: from one moment on, the client's packets reach the relay
// from a new source port, and what the relay still sends to the old one is dropped. The relay
// follows the client to its new address; the session is kept and frames flow both ways.

const test = require('node:test');
const assert = require('node:assert/strict');
const { notBuilt } = require('./helpers/relay.js');
const { proxiedPair, sessionHistory } = require('./helpers/fault_fixture.js');
const { acrossFault, figuresOf, describeFigures } = require('./helpers/fault_scenario.js');

test('after a NAT rebinding the session is kept and frames flow both ways', { skip: notBuilt, timeout: 30000 }, async (t) => {
  const pair = await proxiedPair((stop) => t.after(stop), { seed: 7 });
  const portBefore = (await pair.proxy.counters()).upstreamPorts[0];
  const run = await acrossFault(pair, {
    apply: (proxy) => proxy.rebind(),
    // The rebinding is over at once; what follows is judged as after any fault.
    lift: (proxy) => proxy.configure('both', {}),
    faultMs: 0,
    afterCount: 750,
  });
  const figures = figuresOf(run);
  t.diagnostic(describeFigures(figures));
  const history = await sessionHistory(pair);
  const counters = await pair.proxy.counters();
  const shown = JSON.stringify({ figures, history, counters });

  assert.equal(counters.rebinds, 1);
  assert.notEqual(counters.upstreamPorts[0], portBefore);
  assert.ok(history.kept(), `session not kept: ${shown}`);
  for (const [flow, f] of Object.entries(figures)) {
    assert.ok(f.recoveryMs !== null && f.recoveryMs < 3000, `${flow} back after ${f.recoveryMs} ms: ${shown}`);
    assert.ok(f.lastSecond.ratio > 0.9, `${flow} delivered ${f.lastSecond.ratio} in the last second: ${shown}`);
  }
});

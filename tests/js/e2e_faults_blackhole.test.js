'use strict';
// Blackholes between one client and the real relay (nothing passes either way), while both
// clients stream to each other. Shorter than the 30 s idle time-out, the session is kept and
// frames flow again soon after the blackhole ends; longer, the client gives the session up,
// connects again and registers again, and frames flow once more. The cases run side by side,
// each with its own relay.

const { describe, it } = require('node:test');
const assert = require('node:assert/strict');
const { ConnectionStatus } = require('../../lib/index.js');
const { notBuilt } = require('./helpers/relay.js');
const { proxiedPair, sessionHistory } = require('./helpers/fault_fixture.js');
const { acrossFault, figuresOf, describeFigures } = require('./helpers/fault_scenario.js');
const { formatMac } = require('../../examples/lib/ethernet.js');

const RECOVERY_BOUND_MS = 3000;
// Probes sent after the fault that must arrive before the run ends: 1.5 s of the stream, so that
// its last second comes after the flow has found its pace again.
const AFTER_COUNT = 750;
const blackhole = (on) => (proxy) => proxy.configure('both', { blackhole: on });

describe('blackholes', { concurrency: true }, () => {
  for (const seconds of [2, 5, 20]) {
    it(`of ${seconds} s: the session is kept and frames flow again soon after`, { skip: notBuilt, timeout: 60000 }, async (t) => {
      const pair = await proxiedPair((stop) => t.after(stop), { seed: seconds });
      const run = await acrossFault(pair, {
        apply: blackhole(true),
        lift: blackhole(false),
        faultMs: seconds * 1000,
        recoveryTimeoutMs: RECOVERY_BOUND_MS + 2000,
        afterCount: AFTER_COUNT,
      });
      const figures = figuresOf(run);
      t.diagnostic(describeFigures(figures));
      const history = await sessionHistory(pair);
      const shown = JSON.stringify({ figures, history, proxy: await pair.proxy.counters() });

      assert.ok(history.kept(), `session not kept: ${shown}`);
      for (const [flow, f] of Object.entries(figures)) {
        assert.ok(f.recoveryMs !== null && f.recoveryMs < RECOVERY_BOUND_MS, `${flow} back after ${f.recoveryMs} ms: ${shown}`);
        assert.ok(f.lastSecond.ratio > 0.9, `${flow} delivered ${f.lastSecond.ratio} in the last second: ${shown}`);
      }
    });
  }

  it('longer than the idle time-out: the client connects and registers again, and frames flow', { skip: notBuilt, timeout: 90000 }, async (t) => {
    const pair = await proxiedPair((stop) => t.after(stop), { seed: 33 });
    const run = await acrossFault(pair, {
      apply: blackhole(true), lift: blackhole(false), faultMs: 33000,
      // After the lift: the next connection attempt's handshake, then registration.
      recoveryTimeoutMs: 30000,
    });
    const figures = figuresOf(run);
    t.diagnostic(describeFigures(figures));
    const history = await sessionHistory(pair);
    const shown = JSON.stringify({ figures, history });

    assert.ok(history.attempts >= 2, `no new connection attempt: ${shown}`);
    assert.equal(await pair.proxied.call('status'), ConnectionStatus.Connected);
    assert.match(await pair.proxied.call('assignedIp'), /^10\.0\.0\.\d+$/);
    // The client learns of the end from a receive or from a send, whichever comes first.
    assert.match(pair.proxied.log(), /\[WebTransport\] Connection lost: |Failed to send datagram: /);
    const mac = formatMac(pair.proxiedMac);
    const assignments = pair.relay.stderr().split('\n').filter((l) => l.includes(`assigned ${mac} -> `));
    assert.ok(assignments.length >= 2, `the relay assigned ${mac} ${assignments.length} time(s)`);
    assert.ok(run.recovered, `frames did not flow again both ways: ${shown}`);
  });
});

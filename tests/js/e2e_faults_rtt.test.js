'use strict';
// A link with a real round-trip time and a little loss: 10 ms of delay and 1 % or 3 % loss each
// way between one client and the real relay, and 1514-byte Ethernet frames at 1,000 per second
// from that client to another through the relay's switch, for 10 s. Delivery must keep going to
// the end and come close to what the loss allows. The cases run side by side.

const { describe, it } = require('node:test');
const assert = require('node:assert/strict');
const { notBuilt } = require('./helpers/relay.js');
const { proxiedPair, sessionHistory } = require('./helpers/fault_fixture.js');
const { streamThroughFaults } = require('./helpers/fault_scenario.js');
const { delivery } = require('./helpers/traffic_stats.js');

const SECONDS = 10;

describe('20 ms round trip with loss, 1514-byte frames at 1,000/s', { concurrency: true }, () => {
  for (const { loss, seed } of [{ loss: 0.01, seed: 101 }, { loss: 0.03, seed: 103 }]) {
    it(`${loss * 100} % loss each way: frames keep arriving to the end, most of them`, { skip: notBuilt, timeout: 60000 }, async (t) => {
      // The receiver reassembles every frame from two chunks and would log each one at info.
      const pair = await proxiedPair((stop) => t.after(stop), { seed, directLogLevel: 'warn' });
      const run = await streamThroughFaults(pair, {
        faults: (proxy) => proxy.configure('both', { delayMs: 10, loss }),
        size: 1514,
        rate: 1000,
        seconds: SECONDS,
      });
      const lastSentMs = run.sentAtMs[run.sentAtMs.length - 1];
      const overall = delivery(run.sentAtMs, run.arrivals, run.startMs, lastSentMs + 1);
      const lastSecond = delivery(run.sentAtMs, run.arrivals, lastSentMs - 1000, lastSentMs + 1);
      const history = await sessionHistory(pair);
      const shown = JSON.stringify({ overall, lastSecond, refused: run.refused, history, proxy: await pair.proxy.counters() });

      t.diagnostic(`delivered ${overall.delivered} of ${overall.sent}, ${lastSecond.delivered} of ${lastSecond.sent} in the last second; `
        + `p50 ${overall.p50Ms.toFixed(1)} ms, p99 ${overall.p99Ms.toFixed(1)} ms`);
      assert.equal(overall.sent, SECONDS * 1000);
      // Two chunks cross the lossy hop, so about (1 - loss)^2 could arrive.
      assert.ok(overall.ratio >= 0.7, `delivered ${overall.ratio}: ${shown}`);
      assert.ok(lastSecond.ratio >= 0.5, `delivered ${lastSecond.ratio} in the last second: ${shown}`);
      assert.ok(history.kept(), `session not kept: ${shown}`);
    });
  }
});

'use strict';
// The figures the fault tests and the fault benchmark judge by, on made-up sends and arrivals.

const test = require('node:test');
const assert = require('node:assert/strict');
const { quantile, firstArrivalSentFrom, silentWindows, delivery } = require('./helpers/traffic_stats.js');

// Ten probes sent 100 ms apart from t = 1000; the odd ones arrive, each 5 ms after it left,
// and probe 3 twice, the second time 300 ms late.
const sentAtMs = Array.from({ length: 10 }, (_, i) => 1000 + 100 * i);
const arrivals = { atMs: [], ageMs: [], seq: [] };
for (const seq of [1, 3, 5, 7, 9]) {
  arrivals.atMs.push(sentAtMs[seq] + 5);
  arrivals.ageMs.push(5);
  arrivals.seq.push(seq);
}
arrivals.atMs.push(sentAtMs[3] + 300);
arrivals.ageMs.push(300);
arrivals.seq.push(3);

test('quantiles by nearest rank', () => {
  assert.equal(quantile([5, 1, 4, 2, 3], 0.5), 3);
  assert.equal(quantile([5, 1, 4, 2, 3], 0.99), 5);
  assert.equal(quantile([7], 0), 7);
  assert.ok(Number.isNaN(quantile([], 0.5)));
});

test('delivery counts each sequence number once, in the window by send time', () => {
  const all = delivery(sentAtMs, arrivals, 1000, 2000);
  assert.deepEqual([all.sent, all.delivered, all.ratio], [10, 5, 0.5]);
  assert.equal(all.p50Ms, 5);
  assert.equal(all.lateRatio, 0);
  const late = delivery(sentAtMs, arrivals, 1000, 2000, { lateMs: 4 });
  assert.equal(late.lateRatio, 1);
  const some = delivery(sentAtMs, arrivals, 1250, 1550);
  assert.deepEqual([some.sent, some.delivered], [3, 2]);
  assert.ok(Number.isNaN(delivery(sentAtMs, arrivals, 5000, 6000).ratio));
});

test('the first arrival of what was sent from a moment on', () => {
  assert.equal(firstArrivalSentFrom(arrivals, 1250), sentAtMs[3] + 5);
  assert.equal(firstArrivalSentFrom(arrivals, 1901), null);
});

test('silent windows are named by their start from the beginning', () => {
  assert.deepEqual(silentWindows(arrivals, 1000, 2000, 200), []);
  // The late copy of probe 3 (at 1600) fills the window at 600.
  assert.deepEqual(silentWindows(arrivals, 1000, 2000, 100), [0, 200, 400, 800]);
  assert.deepEqual(silentWindows(arrivals, 2000, 4000), [0, 1000]);
});

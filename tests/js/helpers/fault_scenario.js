'use strict';
// Traffic across one fault, on a proxied pair (fault_fixture.js): streams start and flow, the
// fault is applied through the proxy, held, and lifted; then the run waits until traffic sent
// after the lift arrives, or gives up. What was sent and what arrived comes back for the figures.
//
// Flows: 'bothWays' streams the proxied client to the direct one ('up') and the direct one to the
// proxied one ('down'), independently, so that each direction is seen on its own; 'roundTrip'
// has the direct client echo what the proxied one streams ('roundTrip', both proxy directions).

const { waitFor } = require('./relay.js');
const { delivery, firstArrivalSentFrom, silentWindows } = require('./traffic_stats.js');

const LANDING_MS = 300;
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function flowsOf(pair, flows) {
  const { proxied, direct } = pair;
  if (flows === 'roundTrip') {
    return [{ name: 'roundTrip', sender: proxied, to: pair.directMac, receiver: proxied, kind: 'echo' }];
  }
  return [
    { name: 'up', sender: proxied, to: pair.directMac, receiver: direct, kind: 'data' },
    { name: 'down', sender: direct, to: pair.proxiedMac, receiver: proxied, kind: 'data' },
  ];
}

async function allArrived(flows, sentFromMs, count) {
  const counts = await Promise.all(flows.map((f) => f.receiver.call('countArrived', f.kind, sentFromMs)));
  return counts.every((c) => c >= count);
}

// apply(proxy) and lift(proxy) resolve with the proxy's time of the change (its configure and
// rebind calls do). afterCount: probes sent after the lift that must arrive on every flow.
async function acrossFault(pair, {
  flows = 'bothWays', size = 500, rate = 500, apply, lift, faultMs,
  warmupCount = 100, afterCount = 250, recoveryTimeoutMs = 5000, setupTimeoutMs = 10000,
}) {
  const list = flowsOf(pair, flows);
  await pair.direct.call('setEcho', flows === 'roundTrip');
  for (const flow of list) await flow.sender.call('startStream', { to: flow.to, size, rate });
  await waitFor(() => allArrived(list, -Infinity, warmupCount), { timeoutMs: setupTimeoutMs, intervalMs: 20, what: 'traffic before the fault' });
  const faultFromMs = await apply(pair.proxy);
  await sleep(faultMs);
  const faultToMs = await lift(pair.proxy);
  const recovered = await waitFor(() => allArrived(list, faultToMs, afterCount),
    { timeoutMs: recoveryTimeoutMs, intervalMs: 20, what: 'traffic after the fault' }).then(() => true, () => false);
  const sent = [];
  for (const flow of list) sent.push(await flow.sender.call('stopStream'));
  // The last probes get a moment to land before the books close.
  await sleep(LANDING_MS);
  const results = {};
  for (const [i, flow] of list.entries()) {
    const arrived = (await flow.receiver.call('arrivals'))[flow.kind];
    results[flow.name] = { sentAtMs: sent[i].sentAtMs, refused: sent[i].refused, arrivals: arrived };
  }
  return { faultFromMs, faultToMs, recovered, flows: results };
}

// Per flow: delivery during the fault, after it, and in the stream's last second, the seconds of the fault in which nothing
// arrived, and how long after the lift the first probe sent after it arrived (null: none did).
function figuresOf(run) {
  const { faultFromMs, faultToMs } = run;
  const figures = {};
  for (const [name, { sentAtMs, arrivals }] of Object.entries(run.flows)) {
    const lastSent = sentAtMs[sentAtMs.length - 1];
    const first = firstArrivalSentFrom(arrivals, faultToMs);
    figures[name] = {
      during: delivery(sentAtMs, arrivals, faultFromMs, faultToMs),
      after: delivery(sentAtMs, arrivals, faultToMs, lastSent + 1),
      // The stream's last second: whether the flow, once back, stays back (and not only its
      // first frames), with time to have found its pace again.
      lastSecond: delivery(sentAtMs, arrivals, lastSent - 1000, lastSent + 1),
      silentSecondsDuring: silentWindows(arrivals, faultFromMs, faultToMs).length,
      recoveryMs: first === null ? null : first - faultToMs,
    };
  }
  return figures;
}

// One stream from the proxied client to the direct one under faults set before it starts (for
// instance delay and loss for a whole run): what it sent and what arrived.
async function streamThroughFaults(pair, { faults, size = 1514, rate = 1000, seconds = 10 }) {
  await faults(pair.proxy);
  const startMs = await pair.proxied.call('startStream', { to: pair.directMac, size, rate, seconds });
  await waitFor(async () => (await pair.proxied.call('streamProgress')).done,
    { timeoutMs: seconds * 1000 + 10000, intervalMs: 50, what: 'the end of the stream' });
  const sent = await pair.proxied.call('stopStream');
  await sleep(LANDING_MS);
  const arrivals = (await pair.direct.call('arrivals')).data;
  return { startMs, sentAtMs: sent.sentAtMs, refused: sent.refused, arrivals };
}

// One line per flow for a test's diagnostics.
function describeFigures(figures) {
  const percent = (ratio) => (Number.isNaN(ratio) ? '-' : `${(100 * ratio).toFixed(1)} %`);
  return Object.entries(figures).map(([name, f]) => `${name}: ${percent(f.during.ratio)} delivered during, `
    + `${f.silentSecondsDuring} silent s, back after ${f.recoveryMs === null ? 'never' : `${Math.round(f.recoveryMs)} ms`}, `
    + `${percent(f.after.ratio)} delivered after (${percent(f.lastSecond.ratio)} in the last second)`).join('; ');
}

module.exports = { acrossFault, figuresOf, describeFigures, streamThroughFaults, sleep };

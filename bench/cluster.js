'use strict';
// What the hop between relays costs: one client streams 1514-byte frames to another, either
// both on one relay (the yardstick) or on two relays of one LAN joined by a NATS cluster of
// three nodes on loopback. Each row starts its relays and clients afresh and reports the
// receiver's frames/s, the loss, the one-way latency, and the CPU per frame of the relays and
// of the NATS servers; the difference between the rows is the NATS hop's.
//
//   npm run bench -- --mode cluster
//   node bench/cluster.js [--runs 3] [--seconds 4] [--rates 5000,20000] [--size 1514]
//                         [--nats-nodes 3] [--json]
//
// Rows: `one relay` and `two relays` at each offered rate (frames/s). The receiver counts each
// sequence number once; latency is from the sender's send() to the receiver's arrival, both on
// the machine's monotonic clock.

const { ConnectionStatus } = require('../lib/index.js');
const { startRelay, waitFor } = require('../tests/js/helpers/relay.js');
const { startTrafficPeer } = require('../tests/js/helpers/fault_fixture.js');
const { startNatsCluster, natsMissing } = require('../tests/js/helpers/nats_cluster.js');
const { delivery } = require('../tests/js/helpers/traffic_stats.js');
const { monotonicMs } = require('../tests/js/helpers/monotonic_clock.js');
const { processCpuSecondsFine } = require('./lib/measure.js');
const { medianOfRuns } = require('./lib/statistics.js');

function argument(name, fallback) {
  const i = process.argv.indexOf(`--${name}`);
  return i >= 0 ? process.argv[i + 1] : fallback;
}

const runs = Number(argument('runs', 3));
const seconds = Number(argument('seconds', 4));
const rates = String(argument('rates', '5000,20000')).split(',').map(Number);
const size = Number(argument('size', 1514));
const natsNodes = Number(argument('nats-nodes', 3));
const asJson = process.argv.includes('--json');
const LAN = 'bench';

const sleep = (ms) => new Promise((resolve) => { setTimeout(resolve, ms); });

async function registered(peer, what) {
  await waitFor(async () => (await peer.call('status')) === ConnectionStatus.Connected, { timeoutMs: 20000, intervalMs: 10, what });
}

// One stream from a sender to a receiver, on one relay or across two.
async function runOnce(nats, { across, rate }) {
  const stops = [];
  try {
    const flags = ['--log-level', 'error', '--flood-rate', '0'];
    const cluster = ['--cluster', nats.urls(), '--lan', LAN, '--lease-replicas', String(Math.min(3, natsNodes))];
    const first = await startRelay([...flags, ...(across ? cluster : [])]);
    stops.push(() => first.stop());
    const second = across ? await startRelay([...flags, ...cluster]) : first;
    if (across) stops.push(() => second.stop());
    const [sender, receiver] = await Promise.all([
      startTrafficPeer(first.url('/'), first.certHash, { logLevel: 'warn' }),
      startTrafficPeer(second.url('/'), second.certHash, { logLevel: 'warn' }),
    ]);
    stops.push(() => sender.stop(), () => receiver.stop());
    await Promise.all([registered(sender, 'the sender'), registered(receiver, 'the receiver')]);
    const receiverMac = await receiver.call('macBytes');
    // Until the first relay knows where the receiver is: announced within a moment.
    if (across) await sleep(300);

    const relayPids = across ? [first.pid, second.pid] : [first.pid];
    const natsPids = across ? nats.nodes.map((n) => n.child.pid) : [];
    const cpu = (pids) => pids.reduce((sum, pid) => sum + processCpuSecondsFine(pid), 0);
    const relayCpu0 = cpu(relayPids);
    const natsCpu0 = cpu(natsPids);
    const startMs = await sender.call('startStream', { to: receiverMac, size, rate, seconds });
    await waitFor(async () => (await sender.call('streamProgress')).done, { timeoutMs: seconds * 1000 + 10000, intervalMs: 50, what: 'the stream' });
    const endMs = monotonicMs();
    await sleep(300);
    const relayCpu = cpu(relayPids) - relayCpu0;
    const natsCpu = cpu(natsPids) - natsCpu0;
    const { sentAtMs } = await sender.call('stopStream');
    const { data } = await receiver.call('arrivals');
    const pair = delivery(Array.from(sentAtMs), data, startMs, Infinity, { lateMs: 200 });
    const delivered = pair.sent * pair.ratio;
    return {
      sent: pair.sent,
      framesPerSecond: delivered / ((endMs - startMs) / 1000),
      lossPercent: (1 - pair.ratio) * 100,
      p50Ms: pair.p50Ms,
      p99Ms: pair.p99Ms,
      relayCpuMicrosPerFrame: (relayCpu / delivered) * 1e6,
      natsCpuMicrosPerFrame: (natsCpu / delivered) * 1e6,
    };
  } finally {
    for (const stop of stops.reverse()) await stop().catch(() => {});
  }
}

const fixed = (v, digits = 1) => (Number.isFinite(v) ? v.toFixed(digits) : 'n/a');

async function main() {
  if (natsMissing) throw new Error(natsMissing);
  const nats = await startNatsCluster({ size: natsNodes });
  const results = {};
  try {
    // Rows take turns run by run, so that the machine's load falls on all of them alike.
    for (let run = 0; run < runs; run++) {
      for (const rate of rates) {
        for (const across of [false, true]) {
          const key = `${across ? 'two relays' : 'one relay'} @ ${rate}/s`;
          (results[key] ??= []).push(await runOnce(nats, { across, rate }));
        }
      }
    }
  } finally {
    await nats.stop();
  }
  if (asJson) {
    process.stdout.write(`${JSON.stringify({ seconds, rates, size, runs: results })}\n`);
    return;
  }
  console.log(`${size}-byte frames, ${seconds} s per run, median of ${runs} run(s); two relays on a ${natsNodes}-node NATS cluster on loopback`);
  console.log('row                  | frames/s | loss % | p50 ms | p99 ms | relay CPU µs/frame | NATS CPU µs/frame');
  for (const [key, list] of Object.entries(results)) {
    const m = medianOfRuns(list);
    console.log(`${key.padEnd(20)} | ${fixed(m.framesPerSecond, 0).padStart(8)} | ${fixed(m.lossPercent, 2).padStart(6)} | ${fixed(m.p50Ms, 2).padStart(6)} | ${fixed(m.p99Ms, 2).padStart(6)} | ${fixed(m.relayCpuMicrosPerFrame, 1).padStart(18)} | ${fixed(m.natsCpuMicrosPerFrame, 1).padStart(17)}`);
  }
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});

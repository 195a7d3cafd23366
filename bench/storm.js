'use strict';
// What a broadcast storm costs a bystander pair: one session (torvane-test-peer) floods
// broadcast frames as fast as its connection takes them while one client streams probe frames to
// another at a fixed rate through the same relay. Each row starts a relay with its own flags
// (or another relay executable) and the three clients afresh, and reports the pair's delivery
// and one-way latency during the flood, what the flooder offered its connection (datagrams
// taken without a drop on its side; several small ones share a QUIC packet, and what waits too
// long is dropped before it is sent) and the relay's CPU.
//
//   npm run bench:storm
//   node bench/storm.js [--runs 3] [--seconds 5] [--rate 1000] [--size 500] [--flood-size 100]
//                       [--rows limited,unlimited,quiet] [--relay PATH] [--json]
//
// Rows (--rows, comma-separated; default all):
//   limited     the relay's defaults: storm control at 1,000 flooded frames/s per session
//   unlimited   --flood-rate 0: every flooded frame is switched
//   quiet       no flood: the pair alone, the yardstick
// --relay: the relay executable for every row (to compare another build); the `limited` and
// `unlimited` rows then pass no flags of their own.

const path = require('node:path');
const { ConnectionStatus } = require('../lib/index.js');
const { startRelay, waitFor, relayPath } = require('../tests/js/helpers/relay.js');
const { startPeer } = require('../tests/js/helpers/relay_peer.js');
const { startTrafficPeer } = require('../tests/js/helpers/fault_fixture.js');
const { delivery } = require('../tests/js/helpers/traffic_stats.js');
const { monotonicMs } = require('../tests/js/helpers/monotonic_clock.js');
const { processCpuSecondsFine } = require('./lib/measure.js');
const { medianOfRuns } = require('./lib/statistics.js');

function argument(name, fallback) {
  const i = process.argv.indexOf(`--${name}`);
  return i >= 0 ? process.argv[i + 1] : fallback;
}

const runs = Number(argument('runs', 3));
const seconds = Number(argument('seconds', 5));
const rate = Number(argument('rate', 1000));
const size = Number(argument('size', 500));
const floodSize = Number(argument('flood-size', 100));
const otherRelay = argument('relay', null);
const asJson = process.argv.includes('--json');
const FLOODER_MAC = '52:54:00:ee:ee:01';
// The flood runs this long before the pair's stream starts, so that the stream meets it at
// full strength, and goes on past the stream's end.
const LEAD_MS = 500;

const ROWS = {
  limited: { flags: [], flood: true, what: 'storm control at its default' },
  unlimited: { flags: ['--flood-rate', '0'], flood: true, what: 'storm control off' },
  quiet: { flags: [], flood: false, what: 'no flood' },
};

const sleep = (ms) => new Promise((resolve) => { setTimeout(resolve, ms); });

async function registered(peer, what) {
  await waitFor(async () => (await peer.call('status')) === ConnectionStatus.Connected, { timeoutMs: 15000, intervalMs: 10, what });
}

async function runOnce(row) {
  const stops = [];
  try {
    const flags = otherRelay ? [] : row.flags;
    const relay = await startRelay(['--log-level', 'error', ...flags], { executable: otherRelay ?? relayPath });
    stops.push(() => relay.stop());
    const [sender, receiver] = await Promise.all([
      startTrafficPeer(relay.url('/'), relay.certHash, { logLevel: 'warn' }),
      startTrafficPeer(relay.url('/'), relay.certHash, { logLevel: 'warn' }),
    ]);
    stops.push(() => sender.stop(), () => receiver.stop());
    await Promise.all([registered(sender, 'the sender'), registered(receiver, 'the receiver')]);
    const receiverMac = await receiver.call('macBytes');

    let flooder = null;
    if (row.flood) {
      flooder = await startPeer(relay);
      stops.push(() => flooder.stop());
      flooder.command(`register ${FLOODER_MAC}`);
      await flooder.waitForEvent((e) => e.event === 'assigned', { what: "the flooder's Assigned" });
      flooder.command(`flood ${(LEAD_MS * 2) / 1000 + seconds} ff:ff:ff:ff:ff:ff ${FLOODER_MAC} ${floodSize}`);
      await sleep(LEAD_MS);
    }

    const cpuBefore = processCpuSecondsFine(relay.pid);
    const startMs = await sender.call('startStream', { to: receiverMac, size, rate, seconds });
    await waitFor(async () => (await sender.call('streamProgress')).done, { timeoutMs: seconds * 1000 + 10000, intervalMs: 50, what: 'the stream' });
    const endMs = monotonicMs();
    const relayCpuSeconds = processCpuSecondsFine(relay.pid) - cpuBefore;
    // Frames still on their way get a moment, far longer than any that counts as delivered.
    await sleep(500);
    const { sentAtMs } = await sender.call('stopStream');
    const { data } = await receiver.call('arrivals');
    const pair = delivery(Array.from(sentAtMs), data, startMs, Infinity, { lateMs: 200 });

    let flood = { frames: 0, seconds: 0 };
    if (flooder) {
      const done = await flooder.waitForEvent((e) => e.event === 'flooded', { timeoutMs: 15000, what: 'the end of the flood' });
      flood = { frames: done.frames, seconds: done.seconds };
    }
    return {
      pairSent: pair.sent,
      pairLossPercent: (1 - pair.ratio) * 100,
      pairP50Ms: pair.p50Ms,
      pairP99Ms: pair.p99Ms,
      floodFramesPerSecond: flood.seconds > 0 ? flood.frames / flood.seconds : 0,
      relayCpuPercent: (relayCpuSeconds / ((endMs - startMs) / 1000)) * 100,
    };
  } finally {
    for (const stop of stops.reverse()) await stop().catch(() => {});
  }
}

const fixed = (v, digits = 1) => (Number.isFinite(v) ? v.toFixed(digits) : 'n/a');

async function main() {
  const ids = argument('rows', Object.keys(ROWS).join(',')).split(',');
  for (const id of ids) if (!ROWS[id]) throw new Error(`unknown row ${id}; rows: ${Object.keys(ROWS).join(', ')}`);
  const results = {};
  // Rows take turns run by run, so that the machine's load falls on all of them alike.
  for (let run = 0; run < runs; run++) {
    for (const id of ids) (results[id] ??= []).push(await runOnce(ROWS[id]));
  }
  if (asJson) {
    process.stdout.write(`${JSON.stringify({ seconds, rate, size, floodSize, relay: otherRelay ?? relayPath, runs: results })}\n`);
    return;
  }
  console.log(`pair: ${rate} frames/s of ${size} bytes for ${seconds} s; flood: ${floodSize}-byte broadcast frames; median of ${runs} run(s); relay ${path.relative(process.cwd(), otherRelay ?? relayPath)}`);
  console.log('row        | pair loss % | pair p50 ms | pair p99 ms | flood offered/s | relay CPU %');
  for (const id of ids) {
    const m = medianOfRuns(results[id]);
    console.log(`${id.padEnd(10)} | ${fixed(m.pairLossPercent, 2).padStart(11)} | ${fixed(m.pairP50Ms, 2).padStart(11)} | ${fixed(m.pairP99Ms, 2).padStart(11)} | ${fixed(m.floodFramesPerSecond, 0).padStart(16)} | ${fixed(m.relayCpuPercent, 0).padStart(11)}`);
  }
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});

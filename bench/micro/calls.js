'use strict';
// What a call into the add-on costs the JavaScript thread, in ns: send() of 64, 950, 1514 and
// 9000 B and status(), on a client connected to a relay in switch mode, weighed against two
// Node-API methods that do nothing (build/torvane-bench-noop.node). Each figure is the median
// over batches of back-to-back calls; between batches the client's worker gets time to drain
// what was queued, so that send() is timed accepting frames, not refusing them.
//
//   npm run bench -- --mode micro [--batches 30] [--calls 2000] [--json]

const path = require('node:path');
const { WebTransportClient, ConnectionStatus } = require('../..');
const { startRelay, waitFor, buildDir } = require('../../tests/js/helpers/relay');
const { median } = require('../lib/statistics');
const { benchFrame } = require('../lib/bench_frames');

function numberOption(name, fallback) {
  const i = process.argv.indexOf(`--${name}`);
  return i >= 0 ? Number(process.argv[i + 1]) : fallback;
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// `call` runs `calls` times per batch; returns ns per call (median over batches) and how many
// calls returned true.
async function timeCalls(call, { batches, calls, pauseMs }) {
  const perCall = [];
  let truthy = 0;
  for (let b = 0; b < batches; b++) {
    const start = process.hrtime.bigint();
    for (let i = 0; i < calls; i++) if (call()) truthy++;
    perCall.push(Number(process.hrtime.bigint() - start) / calls);
    if (pauseMs > 0) await sleep(pauseMs);
  }
  return { nsPerCall: Number(median(perCall).toFixed(1)), returnedTrue: truthy / (batches * calls) };
}

async function main() {
  const batches = numberOption('batches', 30);
  const calls = numberOption('calls', 2000);
  const json = process.argv.includes('--json');
  const noop = require(path.join(buildDir, 'torvane-bench-noop.node'));
  const relay = await startRelay(['--log-level', 'warn']);
  const client = new WebTransportClient(relay.url('/'), relay.certHash);
  try {
    await waitFor(() => client.status() === ConnectionStatus.Connected, { what: 'registration' });
    const source = client.macBytes();
    // A unicast MAC no session holds: the relay has nobody to give these frames to.
    const nobody = [0x02, 0, 0, 0, 0, 0x01];
    const frameOf = (size) => benchFrame({ size, source, destination: nobody });
    const buffer950 = frameOf(950);
    const cases = [
      { name: 'no-op method, no arguments read', call: () => noop.nothing() === undefined },
      { name: 'no-op method reading a 950-B Buffer', call: () => noop.bufferLength(buffer950) },
      { name: 'status()', call: () => client.status() === ConnectionStatus.Connected },
      ...[64, 950, 1514, 9000].map((size) => {
        const frame = frameOf(size);
        return { name: `send(), ${size} B`, call: () => client.send(frame), pauseMs: 20 };
      }),
    ];
    const results = [];
    for (const { name, call, pauseMs = 0 } of cases) {
      for (let i = 0; i < 1000; i++) call(); // warm the JIT and the caches
      if (pauseMs) await sleep(pauseMs);
      results.push({ name, ...(await timeCalls(call, { batches, calls, pauseMs })) });
    }
    if (json) {
      console.log(JSON.stringify({ batches, calls, results }, null, 2));
    } else {
      console.log(`Calls from JavaScript, median of ${batches} batches of ${calls} calls\n`);
      console.log('| call | ns per call | returned true |\n|---|---|---|');
      for (const r of results) console.log(`| ${r.name} | ${r.nsPerCall} | ${(100 * r.returnedTrue).toFixed(1)} % |`);
    }
  } finally {
    client.shutdown();
    await relay.stop();
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});

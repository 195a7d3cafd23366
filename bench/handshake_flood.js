'use strict';
// How soon a fresh client gets in while handshakes that never finish flood the relay: the relay,
// torvane-test-flood sending RATE real clients' Initials a second from 256 forged loopback
// addresses, and add-on clients connecting one after another once the flood has run for a while.
// Prints each client's time to Connected, and the median; a second row with the relay's Retry
// turned off shows what the flood does without it.
//
//   npm run bench:handshakes
//   node bench/handshake_flood.js [--rate 400] [--clients 3] [--json]

const { WebTransportClient, ConnectionStatus } = require('../lib/index.js');
const { startRelay, waitFor } = require('../tests/js/helpers/relay.js');
const { startFlood } = require('../tests/js/helpers/relay_tools.js');

const GIVE_UP_MS = 25000;
const WARM_UP_MS = 3000;

function argument(name, fallback) {
  const i = process.argv.indexOf(`--${name}`);
  return i >= 0 ? process.argv[i + 1] : fallback;
}

async function connectTimes(relay, clients) {
  const times = [];
  for (let i = 0; i < clients; ++i) {
    const started = Date.now();
    const client = new WebTransportClient(relay.url('/'), relay.certHash);
    try {
      await waitFor(() => client.status() === ConnectionStatus.Connected, { timeoutMs: GIVE_UP_MS });
      times.push(Date.now() - started);
    } catch {
      times.push(null); // not within GIVE_UP_MS
    } finally {
      client.shutdown();
    }
  }
  return times;
}

async function row(name, flags, rate, clients) {
  const relay = await startRelay(flags);
  try {
    const flood = await startFlood(relay, { rate, seconds: (WARM_UP_MS + clients * GIVE_UP_MS) / 1000 });
    try {
      await new Promise((resolve) => { setTimeout(resolve, WARM_UP_MS); });
      return { name, rate, times: await connectTimes(relay, clients) };
    } finally {
      await flood.stop();
    }
  } finally {
    await relay.stop();
  }
}

function median(times) {
  const sorted = times.map((t) => (t === null ? Infinity : t)).sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

(async () => {
  const rate = Number(argument('rate', '400'));
  const clients = Number(argument('clients', '3'));
  const rows = [
    await row('Retry under pressure (defaults)', [], rate, clients),
    await row('no Retry (--retry-threshold 4096)', ['--retry-threshold', '4096', '--handshake-timeout', '10'], rate, clients),
  ];
  if (process.argv.includes('--json')) {
    console.log(JSON.stringify(rows, null, 2));
    return;
  }
  console.log(`fresh clients' time to Connected under ${rate} stuck handshakes/s (ms; - = not within ${GIVE_UP_MS} ms)`);
  for (const { name, times } of rows) {
    const m = median(times);
    console.log(`${name.padEnd(36)} ${times.map((t) => (t === null ? '-' : t)).join(', ').padEnd(24)} median ${m === Infinity ? '-' : m}`);
  }
})().catch((error) => {
  console.error(error);
  process.exit(1);
});

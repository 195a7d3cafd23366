'use strict';
// `npm run bench`: our client and relay side by side with a learning-switch relay on `ws` over
// WebSocket and over WebSocket with TLS, two VM processes each, in one run (see README,
// "Benchmarks"). Prints a markdown table of medians, or everything as JSON with --json.
//
//   npm run bench                               # three runs of every phase
//   npm run bench -- --runs 1                   # a quick look
//   npm run bench -- --sizes 1514 --seconds 2 --json
//   npm run bench -- --transports ours,ours-poll,ours-spin   # notified receivers against polling ones
//   npm run bench -- --mode echo [--size N --seconds S --rate R]   # the paced echo (bench/echo.js)
//   npm run bench -- --mode micro               # ns per send() and status() (bench/micro/calls.js)
//   npm run bench -- --mode impaired            # over a lossy 20 ms path between namespaces (root)
//   npm run bench -- --mode tcp                 # iperf3 and ping between namespaces via torvane-tap (root)
//   npm run bench -- --mode cluster             # one relay against two on NATS (bench/cluster.js)

const { sideBySide } = require('./lib/side_by_side');
const { mediansByTransport, ratiosOfRuns, table } = require('./lib/report');
const { measureTcp, tcpTable } = require('./tcp/measure');

function option(name, fallback) {
  const i = process.argv.indexOf(`--${name}`);
  return i >= 0 && i + 1 < process.argv.length ? process.argv[i + 1] : fallback;
}
const numberOption = (name, fallback) => Number(option(name, fallback));
const listOption = (name, fallback) => String(option(name, fallback)).split(',').filter(Boolean);

function settingsFromArguments() {
  const settings = {
    runs: numberOption('runs', 3),
    transports: listOption('transports', 'ws,wss,ours'),
    sizes: listOption('sizes', '64,1514,9000').map(Number),
    seconds: numberOption('seconds', 3),
    idleSeconds: numberOption('idle-seconds', 5),
    pingSeconds: numberOption('ping-seconds', 3),
    pingSize: numberOption('ping-size', 64),
    wsBufferBytes: numberOption('ws-buffer', 1024 * 1024),
    // iperf3 between namespaces after the side-by-side phases, where root allows; 0 leaves it out.
    tcpSeconds: numberOption('tcp-seconds', 5),
  };
  for (const t of settings.transports) {
    if (!['ws', 'wss', 'ours', 'ours-poll', 'ours-spin'].includes(t)) {
      throw new Error(`unknown transport "${t}" (ws, wss, ours, ours-poll, ours-spin)`);
    }
  }
  for (const [key, value] of Object.entries(settings)) {
    const values = Array.isArray(value) ? value : [value];
    if (values.some((v) => typeof v === 'number' && !(v >= 0))) throw new Error(`--${key}: not a number ≥ 0`);
  }
  if (settings.runs < 1) throw new Error('--runs must be at least 1');
  return settings;
}

async function main() {
  const mode = option('mode', 'side-by-side');
  if (mode === 'echo') return require('./echo');
  if (mode === 'micro') return require('./micro/calls');
  if (mode === 'impaired') return require('./impaired/run');
  if (mode === 'tcp') return require('./tcp/run');
  if (mode === 'cluster') return require('./cluster');
  if (mode !== 'side-by-side') throw new Error(`unknown mode "${mode}" (side-by-side, echo, micro, impaired, tcp, cluster)`);
  const settings = settingsFromArguments();
  const json = process.argv.includes('--json');
  const started = new Date().toISOString();
  const runs = await sideBySide(settings, { log: (line) => process.stderr.write(`${line}\n`) });
  const medians = mediansByTransport(runs);
  const ratios = ratiosOfRuns(runs, settings.sizes);
  const tcpSettings = { runs: settings.runs, seconds: settings.tcpSeconds };
  const tcp = settings.tcpSeconds > 0
    ? await measureTcp({ ...tcpSettings, log: (line) => process.stderr.write(`${line}\n`) })
    : { skipped: '--tcp-seconds 0' };
  if (json) {
    console.log(JSON.stringify({ started, settings, medians, ratios, runs, tcp }, null, 2));
  } else {
    console.log(`Side by side, median of ${settings.runs} run${settings.runs > 1 ? 's' : ''} (${started}); ` +
      `unpaced ${settings.seconds} s per size, sender gated by send() / ${settings.wsBufferBytes} B of WebSocket buffer.\n`);
    console.log(table(medians, settings, ratios));
    console.log(`\n${tcpTable(tcp, tcpSettings)}`);
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});

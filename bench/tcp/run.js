'use strict';
// `npm run bench -- --mode tcp`: iperf3 and ping between two namespaces through torvane-tap and
// the relay (bench/tcp/measure.js). Needs root; without it prints why and does nothing.
//
//   npm run bench -- --mode tcp [--runs 3] [--seconds 5] [--json]

const { measureTcp, tcpTable } = require('./measure');

function option(name, fallback) {
  const i = process.argv.indexOf(`--${name}`);
  return i >= 0 && i + 1 < process.argv.length ? process.argv[i + 1] : fallback;
}

async function main() {
  const settings = { runs: Number(option('runs', 3)), seconds: Number(option('seconds', 5)) };
  if (!(settings.runs >= 1) || !(settings.seconds > 0)) throw new Error('--runs must be at least 1 and --seconds above 0');
  const started = new Date().toISOString();
  const report = await measureTcp({ ...settings, log: (line) => process.stderr.write(`${line}\n`) });
  if (process.argv.includes('--json')) console.log(JSON.stringify({ started, ...settings, ...report }, null, 2));
  else console.log(`${tcpTable(report, settings)} (${started})`);
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});

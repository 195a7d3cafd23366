'use strict';
// How the link fares through faults: one client behind the test tree's UDP fault proxy, a second
// straight to the relay, faults started mid-session. Each row starts a relay, the proxy and both
// clients afresh, and prints what happened: was the session kept, what share of frames arrived
// during and after the fault, how soon frames flowed again once it ended, how old they were.
//
//   npm run bench:faults
//   node bench/faults.js --rows loss20,blackhole5,rtt1 --runs 3 --seconds 10 [--parallel 2] [--json]
//
// Rows (--rows, comma-separated; default all):
//   loss10 loss20 loss30   random loss each way; round trips of 500-byte frames at 500/s,
//                          echoed by the direct client
//   burst10 burst100       Gilbert bursts of mean length 10 or 100 packets, 10 % mean loss, each way
//   blackhole2 blackhole5 blackhole10 blackhole20 blackhole40
//                          nothing passes either way for that many seconds (idle time-out: 30 s)
//   rebind                 the proxy forwards from a new source port; "delivered" and "flow
//                          again" count from the rebind
//   rtt1 rtt3              10 ms delay and 1 % or 3 % loss each way, 1514-byte frames at
//                          1,000/s one way through the relay's switch
//   rtt1-200 rtt3-200      the same at 200/s
// --seconds: how long loss, bursts, the time after a rebind and streams last (default 10);
// --runs: runs per row (default 1); --parallel: runs at once (default 1: figures are steadier
// alone); --json: every run's figures instead of the table.

const { proxiedPair, sessionHistory } = require('../tests/js/helpers/fault_fixture');
const { acrossFault, figuresOf, streamThroughFaults } = require('../tests/js/helpers/fault_scenario');
const { delivery, firstArrivalSentFrom } = require('../tests/js/helpers/traffic_stats');

const LATE_MS = 200;

function argument(name, fallback) {
  const i = process.argv.indexOf(`--${name}`);
  return i >= 0 ? process.argv[i + 1] : fallback;
}

const both = (settings) => (proxy) => proxy.configure('both', settings);

// Faults held for a while, with round trips measured across them. Frames flow again when the
// first probe sent after the fault's end (or, for a change that is over at once, its start)
// comes back.
function acrossRow(id, fault, apply, lift, faultSeconds, { recoveryTimeoutMs = 10000, flowAgainFrom = 'end' } = {}) {
  return {
    id,
    fault,
    recoveryTimeoutMs,
    run: async (pair, seconds) => {
      const run = await acrossFault(pair, {
        flows: 'roundTrip', apply, lift, faultMs: (faultSeconds ?? seconds) * 1000, recoveryTimeoutMs,
      });
      const f = figuresOf(run).roundTrip;
      const { arrivals } = run.flows.roundTrip;
      const from = flowAgainFrom === 'end' ? run.faultToMs : run.faultFromMs;
      const first = firstArrivalSentFrom(arrivals, from);
      let late = 0;
      let oldestMs = 0;
      for (let i = 0; i < arrivals.ageMs.length; i++) {
        if (arrivals.ageMs[i] > LATE_MS) late++;
        oldestMs = Math.max(oldestMs, arrivals.ageMs[i]);
      }
      return {
        delivered: f.during.ratio,
        p50Ms: f.during.p50Ms,
        p99Ms: f.during.p99Ms,
        recoveryMs: first === null ? null : first - from,
        deliveredAfter: f.after.ratio,
        lateFrames: late,
        oldestMs,
      };
    },
  };
}

// A stream through faults that last the whole run, measured one way.
function streamRow(id, fault, faults, rate) {
  return {
    id,
    fault,
    directLogLevel: 'warn',
    run: async (pair, seconds) => {
      const run = await streamThroughFaults(pair, { faults, size: 1514, rate, seconds });
      const last = run.sentAtMs[run.sentAtMs.length - 1];
      const overall = delivery(run.sentAtMs, run.arrivals, run.startMs, last + 1, { lateMs: LATE_MS });
      const lastSecond = delivery(run.sentAtMs, run.arrivals, last - 1000, last + 1);
      return {
        delivered: overall.ratio,
        p50Ms: overall.p50Ms,
        p99Ms: overall.p99Ms,
        lateRatio: overall.lateRatio,
        deliveredLastSecond: lastSecond.ratio,
      };
    },
  };
}

// Changes nothing; resolves with the proxy's time, like every control call.
const proxyNow = (proxy) => proxy.configure('both', {});
const blackhole = (s) => acrossRow(`blackhole${s}`, `blackhole ${s} s`, both({ blackhole: true }), both({ blackhole: false }), s,
  { recoveryTimeoutMs: 45000 });

const ROWS = [
  ...[10, 20, 30].map((p) => acrossRow(`loss${p}`, `${p} % loss each way`, both({ loss: p / 100 }), both({ loss: 0 }))),
  ...[10, 100].map((b) => acrossRow(`burst${b}`, `bursts of ${b}, 10 % loss, each way`,
    both({ burst: { meanBurst: b, meanLoss: 0.1 } }), both({ burst: null }))),
  ...[2, 5, 10, 20, 40].map(blackhole),
  // "During" is the time after the rebind.
  acrossRow('rebind', 'NAT rebind (new source port)', (proxy) => proxy.rebind(), proxyNow, undefined, { flowAgainFrom: 'start' }),
  ...[1, 3].flatMap((p) => [
    streamRow(`rtt${p}`, `${p} % loss each way, 20 ms RTT, 1514 B at 1,000/s`, both({ delayMs: 10, loss: p / 100 }), 1000),
    streamRow(`rtt${p}-200`, `${p} % loss each way, 20 ms RTT, 1514 B at 200/s`, both({ delayMs: 10, loss: p / 100 }), 200),
  ]),
];

async function runOnce(row, seconds, seed) {
  const stops = [];
  try {
    const pair = await proxiedPair((stop) => stops.push(stop), { seed, directLogLevel: row.directLogLevel ?? 'info' });
    const figures = await row.run(pair, seconds);
    const history = await sessionHistory(pair);
    return { kept: history.kept(), attempts: history.attempts, ...figures };
  } finally {
    for (const stop of stops.reverse()) await stop();
  }
}

// Runs `jobs` with at most `parallel` at a time, results in order.
async function inParallel(jobs, parallel) {
  const results = new Array(jobs.length);
  let next = 0;
  const worker = async () => {
    while (next < jobs.length) {
      const i = next++;
      results[i] = await jobs[i]();
    }
  };
  await Promise.all(Array.from({ length: Math.max(1, parallel) }, worker));
  return results;
}

const percent = (r) => (r === undefined || Number.isNaN(r) ? '–' : `${(100 * r).toFixed(1)} %`);
const millis = (ms) => (ms === undefined || ms === null || Number.isNaN(ms) ? '–' : `${ms < 10 ? ms.toFixed(1) : Math.round(ms)} ms`);

// "a" for one run, "a–b" for the range of several; runs without a value are counted apart.
function range(values, format) {
  const known = values.filter((v) => v !== undefined && v !== null && !Number.isNaN(v));
  if (known.length === 0) return format(values[0]);
  const low = Math.min(...known);
  const high = Math.max(...known);
  const missing = known.length < values.length ? ` (none in ${values.length - known.length} of ${values.length})` : '';
  return (low === high ? format(low) : `${format(low)}–${format(high)}`) + missing;
}

function table(results) {
  const header = ['fault', 'session kept', 'delivered', 'p50', 'p99', 'late > 200 ms', 'frames flow again after', 'delivered after'];
  const lines = [`| ${header.join(' | ')} |`, `|${header.map(() => '---').join('|')}|`];
  for (const { row, runs } of results) {
    const pick = (key) => runs.map((r) => r[key]);
    const late = runs[0].lateRatio !== undefined
      ? range(pick('lateRatio'), percent)
      : `${range(pick('lateFrames'), String)} (oldest ${range(pick('oldestMs'), millis)})`;
    const after = runs[0].recoveryMs !== undefined
      ? range(pick('recoveryMs'), millis).replace(/^–$/, `not within ${row.recoveryTimeoutMs / 1000} s`)
      : `(last second: ${range(pick('deliveredLastSecond'), percent)})`;
    lines.push(`| ${[
      row.fault,
      `${runs.filter((r) => r.kept).length}/${runs.length}`,
      range(pick('delivered'), percent),
      range(pick('p50Ms'), millis),
      range(pick('p99Ms'), millis),
      late,
      after,
      runs[0].deliveredAfter !== undefined ? range(pick('deliveredAfter'), percent) : '–',
    ].join(' | ')} |`);
  }
  return lines.join('\n');
}

async function main() {
  const ids = argument('rows', ROWS.map((r) => r.id).join(',')).split(',');
  const unknown = ids.filter((id) => !ROWS.some((r) => r.id === id));
  if (unknown.length > 0) {
    console.error(`unknown rows: ${unknown.join(', ')}; rows are ${ROWS.map((r) => r.id).join(' ')}`);
    process.exit(2);
  }
  const rows = ids.map((id) => ROWS.find((r) => r.id === id));
  const seconds = Number(argument('seconds', 10));
  const runs = Number(argument('runs', 1));
  const parallel = Number(argument('parallel', 1));
  const jobs = rows.flatMap((row, r) => Array.from({ length: runs }, (_, n) => () => runOnce(row, seconds, 1000 + r * 100 + n)));
  const flat = await inParallel(jobs, parallel);
  const results = rows.map((row, r) => ({ row, runs: flat.slice(r * runs, (r + 1) * runs) }));
  if (process.argv.includes('--json')) {
    console.log(JSON.stringify(results.map(({ row, runs: list }) => ({ row: row.id, fault: row.fault, runs: list })), null, 2));
  } else {
    console.log(`${seconds} s of loss and streams, ${runs} run(s) per row; round trips of 500-byte frames at 500/s, `
      + 'rtt rows one way; "delivered" is during the fault');
    console.log(table(results));
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});

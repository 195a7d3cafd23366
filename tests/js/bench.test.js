'use strict';
// The benchmarks still run and report what the README says they report: a short, slow run of
// each (the side-by-side run with one run, one size and a fraction of a second per phase), its
// JSON read back. No speed is judged here; speed is for `npm run bench` to show.

const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { execFile } = require('node:child_process');
const fs = require('node:fs');
const { notBuilt, root, buildDir } = require('./helpers/relay.js');

const noopAddon = path.join(buildDir, 'torvane-bench-noop.node');
const noopNotBuilt = notBuilt || (fs.existsSync(noopAddon) ? false : `no ${noopAddon}`);

function runBenchmark(file, args = ['--size', '1514', '--seconds', '0.5', '--rate', '1000'], timeout = 25000) {
  return new Promise((resolve, reject) => {
    execFile(process.execPath, [path.join(root, 'bench', file), ...args],
      { cwd: root, timeout }, (error, stdout, stderr) => {
        if (error) reject(new Error(`${file} failed: ${error.message}\n${stderr}`));
        else resolve(JSON.parse(stdout));
      });
  });
}

const cases = [
  { file: 'echo.js', cpuFields: ['nodeCpuMicrosPerDatagram', 'clientWorkerCpuMicrosPerDatagram', 'relayCpuMicrosPerDatagram'] },
  { file: 'websocket.js', cpuFields: ['nodeCpuMicrosPerMessage', 'serverCpuMicrosPerMessage'] },
];

for (const { file, cpuFields } of cases) {
  test(`bench/${file} sends the offered frames, gets echoes back and reports its figures`, { skip: notBuilt, timeout: 30000 }, async () => {
    const result = await runBenchmark(file);
    assert.equal(result.frameBytes, 1514);
    // 1,000 frames/s for half a second; the last turn of the send loop may end just short.
    assert.ok(result.framesSent > 450 && result.framesSent <= 500, `sent ${result.framesSent}`);
    assert.ok(result.framesEchoed > 0 && result.framesEchoed <= result.framesSent, `echoed ${result.framesEchoed}`);
    assert.ok(result.lossPercent >= 0 && result.lossPercent < 100);
    assert.ok(result.framesPerSecond > 0);
    for (const field of cpuFields) assert.ok(Number.isFinite(result[field]) && result[field] >= 0, `${field}: ${result[field]}`);
  });
}

test('bench/faults.js runs the rows asked for and reports each run', { skip: notBuilt, timeout: 60000 }, async () => {
  const rows = ['loss10', 'rebind', 'rtt1-200'];
  const stdout = await new Promise((resolve, reject) => {
    execFile(process.execPath, [path.join(root, 'bench', 'faults.js'), '--rows', rows.join(','), '--seconds', '1', '--parallel', '3', '--json'],
      { cwd: root, timeout: 55000 }, (error, out, stderr) => {
        if (error) reject(new Error(`faults.js failed: ${error.message}\n${stderr}`));
        else resolve(out);
      });
  });
  const results = JSON.parse(stdout);
  assert.deepEqual(results.map((r) => r.row), rows);
  for (const { row, runs } of results) {
    assert.equal(runs.length, 1, row);
    const [run] = runs;
    assert.equal(typeof run.kept, 'boolean', row);
    assert.ok(run.attempts >= 1, `${row}: ${run.attempts} attempts`);
    assert.ok(run.delivered >= 0 && run.delivered <= 1, `${row}: delivered ${run.delivered}`);
  }
  assert.ok('recoveryMs' in results[0].runs[0] && 'deliveredLastSecond' in results[2].runs[0]);
});

test('bench/storm.js measures the pair with and without a flood and reports each run', { skip: notBuilt, timeout: 60000 }, async () => {
  const stdout = await new Promise((resolve, reject) => {
    execFile(process.execPath, [path.join(root, 'bench', 'storm.js'), '--runs', '1', '--seconds', '0.5', '--rate', '200', '--json'],
      { cwd: root, timeout: 55000 }, (error, out, stderr) => {
        if (error) reject(new Error(`storm.js failed: ${error.message}\n${stderr}`));
        else resolve(out);
      });
  });
  const report = JSON.parse(stdout);
  assert.deepEqual(Object.keys(report.runs), ['limited', 'unlimited', 'quiet']);
  for (const [row, [run]] of Object.entries(report.runs)) {
    assert.equal(run.pairSent, 100, row);
    assert.ok(run.pairLossPercent >= 0 && run.pairLossPercent <= 100, `${row}: loss ${run.pairLossPercent}`);
    assert.ok(run.relayCpuPercent >= 0, `${row}: relay CPU ${run.relayCpuPercent}`);
    if (row === 'quiet') assert.equal(run.floodFramesPerSecond, 0);
    else assert.ok(run.floodFramesPerSecond > 0, `${row}: the flood offered nothing`);
  }
});

const positive = (value, what) => assert.ok(Number.isFinite(value) && value > 0, `${what}: ${value}`);
const atLeastZero = (value, what) => assert.ok(Number.isFinite(value) && value >= 0, `${what}: ${value}`);

test('the side-by-side run measures every phase on all three transports and tabulates the medians', { skip: notBuilt, timeout: 90000 }, async () => {
  const report = await runBenchmark('run.js', ['--runs', '1', '--sizes', '1514', '--seconds', '0.3',
    '--idle-seconds', '0.2', '--ping-seconds', '0.3', '--tcp-seconds', '0', '--json'], 80000);
  assert.deepEqual(report.runs.map((r) => r.transport).sort(), ['ours', 'ws', 'wss']);
  assert.deepEqual(report.tcp, { skipped: '--tcp-seconds 0' });
  for (const transport of ['ws', 'wss', 'ours']) {
    const m = report.medians[transport];
    const where = (field) => `${transport} ${field}`;
    atLeastZero(m.idle.firstClientCpuMs, where('idle CPU'));
    atLeastZero(m.idle.secondClientCpuMs, where('idle CPU'));
    atLeastZero(m.idle.receiverReadyJsThreadCpuMsMax, where('idle JavaScript thread CPU, receivers ready'));
    positive(m.pingPong.pings, where('pings'));
    assert.ok(m.pingPong.lost < m.pingPong.pings, where('every ping lost'));
    positive(m.pingPong.oneWayP50Us, where('one-way p50'));
    assert.ok(m.pingPong.oneWayP99Us >= m.pingPong.oneWayP50Us, where('p99 below p50'));
    const cell = m.throughput['1514'];
    assert.equal(cell.frameBytes, 1514);
    positive(cell.accepted, where('accepted'));
    positive(cell.received, where('received'));
    assert.ok(cell.received <= cell.accepted, where('more received than accepted'));
    assert.ok(cell.lossPercent >= 0 && cell.lossPercent < 100, where(`loss ${cell.lossPercent}`));
    positive(cell.framesPerSecond, where('frames/s'));
    assert.ok(Math.abs(cell.mbitPerSecond - (cell.framesPerSecond * 1514 * 8) / 1e6) < 1e-6, where('Mbit/s'));
    for (const role of ['sender', 'receiver', 'relay']) atLeastZero(cell.cpuMsPer1000Frames[role], where(`${role} CPU`));
  }
  // TCP carries every accepted frame, in order.
  for (const transport of ['ws', 'wss']) {
    assert.equal(report.medians[transport].throughput['1514'].lossPercent, 0, `${transport} lost frames`);
    assert.equal(report.medians[transport].throughput['1514'].outOfOrder, 0, `${transport} reordered frames`);
  }
  positive(report.ratios.throughput['1514'].framesPerSecond, 'frames/s ratio');
  positive(report.ratios.oneWayP50, 'latency ratio');

  const { table } = require('../../bench/lib/report.js');
  const lines = table(report.medians, report.settings).split('\n');
  assert.match(lines[0], /\| WebSocket \| WebSocket \+ TLS \| ours \| ours \/ best \|/);
  for (const row of ['1514-B frames received/s', '1514-B CPU per 1000 frames', 'one-way latency p50 / p99', 'idle connected client',
    'idle, receivers ready']) {
    const line = lines.find((l) => l.startsWith(`| ${row}`));
    assert.ok(line, `no row "${row}"`);
    assert.equal(line.split('|').length, 7, line);
    assert.doesNotMatch(line, /NaN|undefined/, line);
  }
});

test('the call micro-benchmark times send() and status() against the no-op methods', { skip: noopNotBuilt, timeout: 30000 }, async () => {
  const report = await runBenchmark('run.js', ['--mode', 'micro', '--batches', '2', '--calls', '200', '--json']);
  assert.deepEqual(report.results.map((r) => r.name), [
    'no-op method, no arguments read', 'no-op method reading a 950-B Buffer', 'status()',
    'send(), 64 B', 'send(), 950 B', 'send(), 1514 B', 'send(), 9000 B',
  ]);
  for (const r of report.results) {
    positive(r.nsPerCall, r.name);
    assert.ok(r.returnedTrue > 0 && r.returnedTrue <= 1, `${r.name} returned true ${r.returnedTrue}`);
  }
});

const forwarder = path.join(buildDir, 'torvane-bench-tun-forwarder');
const impairedUnavailable = notBuilt
  || (process.getuid?.() !== 0 && 'needs root for network namespaces')
  || (!fs.existsSync('/dev/net/tun') && 'no /dev/net/tun')
  || (!fs.existsSync(forwarder) && `no ${forwarder}`);

test('over the impaired path every transport delivers at 0 % loss, no sooner than the path\'s delay', { skip: impairedUnavailable, timeout: 90000 }, async () => {
  const report = await runBenchmark('run.js', ['--mode', 'impaired', '--runs', '1', '--seconds', '0.5',
    '--losses', '0', '--delay-ms', '10', '--json'], 80000);
  for (const transport of ['ws', 'wss', 'ours']) {
    const m = report.medians['0'][transport];
    assert.ok(m, `${transport} was not measured: ${JSON.stringify(report.results)}`);
    assert.equal(m.offered, 500);
    assert.equal(m.deliveredPercent, 100, `${transport} delivered ${m.deliveredPercent} %`);
    // Sender to relay and relay to receiver: the path's 10 ms twice, at the least.
    assert.ok(m.oneWayP50Ms >= 20, `${transport} p50 ${m.oneWayP50Ms} ms`);
    assert.ok(m.oneWayP999Ms >= m.oneWayP99Ms && m.oneWayP99Ms >= m.oneWayP50Ms, `${transport} percentiles out of order`);
    atLeastZero(m.laterThan200MsPercent, `${transport} late share`);
  }
  // Both ways of the forwarder carried packets and dropped none.
  const carried = JSON.parse(report.forwarder);
  for (const way of ['aToB', 'bToA']) {
    positive(carried[way].written, `${way} written`);
    assert.equal(carried[way].dropped, 0, `${way} dropped`);
  }
});

const tcpUnavailable = notBuilt
  || (process.getuid?.() !== 0 && 'needs root for network namespaces')
  || (!fs.existsSync('/dev/net/tun') && 'no /dev/net/tun')
  || (!fs.existsSync('/usr/bin/iperf3') && 'no iperf3 (npm run bench -- --mode tcp installs it)');

test('real TCP between namespaces: iperf3 one stream and four, and ping, through the relay', { skip: tcpUnavailable, timeout: 60000 }, async () => {
  const report = await runBenchmark('run.js', ['--mode', 'tcp', '--runs', '1', '--seconds', '1', '--json'], 50000);
  assert.equal(report.results.length, 1);
  for (const streams of ['oneStream', 'fourStreams']) {
    const m = report.median[streams];
    positive(m.sentMbitPerSecond, `${streams} sent`);
    positive(m.receivedMbitPerSecond, `${streams} received`);
    assert.ok(Number.isInteger(m.retransmits) && m.retransmits >= 0, `${streams} retransmits: ${m.retransmits}`);
  }
  const { ping } = report.median;
  assert.equal(ping.lossPercent, 0);
  assert.ok(ping.minMs > 0 && ping.minMs <= ping.avgMs && ping.avgMs <= ping.maxMs, JSON.stringify(ping));
});

test('the cluster benchmark reports a pair on one relay and across two on NATS', { skip: notBuilt || require('./helpers/nats_cluster.js').natsMissing, timeout: 60000 }, async () => {
  const report = await runBenchmark('run.js', ['--mode', 'cluster', '--runs', '1', '--seconds', '0.5', '--rates', '1000', '--nats-nodes', '1', '--json'], 50000);
  assert.deepEqual(Object.keys(report.runs), ['one relay @ 1000/s', 'two relays @ 1000/s']);
  for (const [row, [run]] of Object.entries(report.runs)) {
    assert.ok(run.sent > 400 && run.sent <= 500, `${row}: sent ${run.sent}`);
    assert.ok(run.framesPerSecond > 0 && run.lossPercent >= 0 && run.lossPercent < 100, row);
    assert.ok(run.p50Ms > 0 && run.p99Ms >= run.p50Ms, row);
    assert.ok(Number.isFinite(run.relayCpuMicrosPerFrame) && run.relayCpuMicrosPerFrame > 0, row);
  }
  assert.ok(report.runs['two relays @ 1000/s'][0].natsCpuMicrosPerFrame > 0, 'the NATS server worked');
});

test('the side-by-side ratios are taken within each run, then their median', () => {
  const { ratiosOfRuns } = require('../../bench/lib/report.js');
  // A noisy run slows every transport alike: ours is ahead in two runs of three, and the median
  // of the per-run ratios says so, where the ratio of the medians (300 / 200) would not.
  const figures = [[100, 300], [200, 100], [300, 400]];
  const runs = figures.flatMap(([ws, ours], i) => [
    { run: i + 1, transport: 'ws', throughput: { 1514: { framesPerSecond: ws } } },
    { run: i + 1, transport: 'ours', throughput: { 1514: { framesPerSecond: ours } } },
  ]);
  const ratio = ratiosOfRuns(runs, [1514]).throughput[1514].framesPerSecond;
  assert.ok(Math.abs(ratio - 400 / 300) < 1e-9, `ratio ${ratio}`);
});

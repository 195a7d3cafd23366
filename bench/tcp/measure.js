'use strict';
// Real TCP through the relay: two network namespaces, each attached by torvane-tap to one relay
// on 127.0.0.1, and iperf3 between them: throughput and retransmissions with one stream and with
// four, and the ping round trip. Needs root and iperf3 (installed through scripts/bootstrap when
// missing). Every namespace and process is removed or stopped, by pid, however a run ends.

const { spawn, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const readline = require('node:readline');
const { startRelay, stopProcess, closedOf, buildDir } = require('../../tests/js/helpers/relay');
const { medianOfRuns } = require('../lib/statistics');

const IP = '/usr/sbin/ip';
const PING = '/usr/bin/ping';
const IPERF = '/usr/bin/iperf3';
const tapPath = path.join(buildDir, 'torvane-tap');
const INTERFACE = 'tvb0';
const IPERF_PORT = '5201';

const ip = (...args) => execFileSync(IP, args, { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'], timeout: 10000 });

function unavailable() {
  if (process.getuid() !== 0) return 'it needs root (network namespaces, TAP interfaces)';
  if (!fs.existsSync('/dev/net/tun')) return 'there is no /dev/net/tun';
  for (const file of [IP, PING, tapPath, path.join(buildDir, 'torvane-relay')]) {
    if (!fs.existsSync(file)) return `there is no ${file}`;
  }
  return null;
}

// Installs iperf3 the way the build's own packages are installed, if it is missing.
function ensureIperf() {
  if (fs.existsSync(IPERF)) return;
  execFileSync('bash', [path.resolve(__dirname, '..', '..', 'scripts', 'bootstrap'), 'iperf3'], { stdio: 'inherit' });
}

// A process in a namespace, awaited within a bound and killed by its pid past it.
async function runIn(ns, args, timeoutMs) {
  const child = spawn(IP, ['netns', 'exec', ns, ...args], { stdio: ['ignore', 'pipe', 'pipe'] });
  let stdout = '';
  let stderr = '';
  child.stdout.on('data', (d) => { stdout += d; });
  child.stderr.on('data', (d) => { stderr += d; });
  const timer = setTimeout(() => child.kill('SIGKILL'), timeoutMs);
  const code = await closedOf(child);
  clearTimeout(timer);
  if (code !== 0) throw new Error(`${args.join(' ')} in ${ns} exited with ${code}: ${stderr}${stdout}`);
  return stdout;
}

function attach(relay, ns) {
  const child = spawn(tapPath, [relay.url('/'), '--cert-hash', relay.certHash, '--netns', ns, '--name', INTERFACE,
    '--set-address', '--json'], { stdio: ['ignore', 'pipe', 'pipe'] });
  const closed = closedOf(child);
  let stderr = '';
  child.stderr.on('data', (d) => { stderr += d; });
  const assignment = new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`torvane-tap printed nothing: ${stderr}`)), 15000);
    closed.then((code) => { clearTimeout(timer); reject(new Error(`torvane-tap exited with ${code}: ${stderr}`)); });
    readline.createInterface({ input: child.stdout }).once('line', (line) => { clearTimeout(timer); resolve(JSON.parse(line)); });
  });
  return { child, assignment };
}

async function iperf(client, server, streams, seconds) {
  const listener = spawn(IP, ['netns', 'exec', server.ns, IPERF, '-s', '-1', '--forceflush', '-B', server.address, '-p', IPERF_PORT],
    { stdio: ['ignore', 'pipe', 'pipe'] });
  const closed = closedOf(listener);
  try {
    await new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error('iperf3 did not listen')), 10000);
      listener.stdout.on('data', (d) => { if (/listening/i.test(String(d))) { clearTimeout(timer); resolve(); } });
    });
    const report = JSON.parse(await runIn(client.ns, [IPERF, '-c', server.address, '-p', IPERF_PORT, '-J',
      '-t', String(seconds), '-P', String(streams)], (seconds + 20) * 1000));
    await Promise.race([closed, new Promise((r) => setTimeout(r, 5000))]);
    return {
      sentMbitPerSecond: report.end.sum_sent.bits_per_second / 1e6,
      receivedMbitPerSecond: report.end.sum_received.bits_per_second / 1e6,
      retransmits: report.end.sum_sent.retransmits,
    };
  } finally {
    await stopProcess(listener);
  }
}

async function ping(from, to) {
  const output = await runIn(from.ns, [PING, '-c', '50', '-i', '0.02', '-W', '5', to.address], 30000);
  const rtt = /= ([\d.]+)\/([\d.]+)\/([\d.]+)\/([\d.]+) ms/.exec(output);
  const loss = / ([\d.]+)% packet loss/.exec(output);
  return { minMs: Number(rtt[1]), avgMs: Number(rtt[2]), maxMs: Number(rtt[3]), lossPercent: Number(loss[1]) };
}

async function oneRun(seconds) {
  const tag = `tvb${process.pid}`;
  const namespaces = [];
  const taps = [];
  let relay = null;
  try {
    relay = await startRelay([]);
    const sides = [];
    for (const suffix of ['a', 'b']) {
      const ns = `${tag}${suffix}`;
      ip('netns', 'add', ns);
      namespaces.push(ns);
      ip('-n', ns, 'link', 'set', 'lo', 'up');
      const tap = attach(relay, ns);
      taps.push(tap.child);
      sides.push({ ns, address: (await tap.assignment).address });
    }
    const [a, b] = sides;
    const rtt = await ping(a, b);  // also fills both neighbour caches before iperf3 starts
    return { oneStream: await iperf(a, b, 1, seconds), fourStreams: await iperf(a, b, 4, seconds), ping: rtt };
  } finally {
    for (const tap of taps) await stopProcess(tap);
    if (relay) await relay.stop();
    for (const ns of namespaces) {
      try { ip('netns', 'del', ns); } catch { /* already gone */ }
    }
  }
}

const fixed = (n, digits = 1) => (Number.isFinite(n) ? n.toFixed(digits) : '–');

// Median of `runs` runs of `seconds` each: { median, results }, or { skipped } saying why not.
async function measureTcp({ runs, seconds, log = () => {} }) {
  const why = unavailable();
  if (why) return { skipped: why };
  ensureIperf();
  const results = [];
  for (let i = 0; i < runs; ++i) {
    log(`tcp run ${i + 1}/${runs}`);
    results.push(await oneRun(seconds));
  }
  return { median: medianOfRuns(results), results };
}

function tcpTable(report, { runs, seconds }) {
  if (report.skipped) return `TCP between namespaces skipped: ${report.skipped}.`;
  const { median } = report;
  const lines = [`TCP between two namespaces through torvane-tap and the relay, iperf3 ${seconds} s, median of ${runs}.`, '',
    '| streams | sent Mbit/s | received Mbit/s | retransmits |', '|---|---|---|---|'];
  for (const [label, m] of [['1', median.oneStream], ['4', median.fourStreams]]) {
    lines.push(`| ${label} | ${fixed(m.sentMbitPerSecond)} | ${fixed(m.receivedMbitPerSecond)} | ${fixed(m.retransmits, 0)} |`);
  }
  const p = median.ping;
  lines.push('', `ping RTT min/avg/max ${fixed(p.minMs, 3)} / ${fixed(p.avgMs, 3)} / ${fixed(p.maxMs, 3)} ms, ${fixed(p.lossPercent, 0)}% lost`);
  return lines.join('\n');
}

module.exports = { measureTcp, tcpTable };

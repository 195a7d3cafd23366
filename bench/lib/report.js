'use strict';
// The side-by-side run's medians, the ratios of ours to the best WebSocket and the markdown table.
// A ratio is taken within each run, where the machine's noise fell on every transport alike, and
// the median of those is reported: a ratio of medians could divide figures of different runs.

const { TRANSPORTS } = require('./relays');
const { medianOfRuns } = require('./statistics');

const WEBSOCKETS = ['ws', 'wss'];

function mediansByTransport(runs) {
  const out = {};
  for (const transport of new Set(runs.map((r) => r.transport))) {
    out[transport] = medianOfRuns(runs.filter((r) => r.transport === transport));
  }
  return out;
}

const dig = (object, keys) => keys.reduce((o, k) => (o == null ? undefined : o[k]), object);

// Ours divided by the best WebSocket's figure: the highest where more is better, the lowest
// where less is.
function ratio(medians, keys, moreIsBetter) {
  const ours = dig(medians.ours, keys);
  const theirs = WEBSOCKETS.map((t) => dig(medians[t], keys)).filter(Number.isFinite);
  if (!Number.isFinite(ours) || theirs.length === 0) return NaN;
  const best = moreIsBetter ? Math.max(...theirs) : Math.min(...theirs);
  return best > 0 ? ours / best : NaN;
}

// The figures of one run, or the medians of several, compared.
function ratios(medians, sizes) {
  const out = {
    oneWayP50: ratio(medians, ['pingPong', 'oneWayP50Us'], false),
    oneWayP99: ratio(medians, ['pingPong', 'oneWayP99Us'], false),
    idleClientCpu: ratio(medians, ['idle', 'clientCpuMsMax'], false),
    throughput: {},
  };
  for (const size of sizes) {
    const at = ['throughput', String(size)];
    out.throughput[size] = {
      framesPerSecond: ratio(medians, [...at, 'framesPerSecond'], true),
      senderCpu: ratio(medians, [...at, 'cpuMsPer1000Frames', 'sender'], false),
      receiverCpu: ratio(medians, [...at, 'cpuMsPer1000Frames', 'receiver'], false),
      relayCpu: ratio(medians, [...at, 'cpuMsPer1000Frames', 'relay'], false),
    };
  }
  return out;
}

// The median over the runs of each run's ratios.
function ratiosOfRuns(runs, sizes) {
  const numbers = [...new Set(runs.map((r) => r.run))];
  return medianOfRuns(numbers.map((n) => ratios(mediansByTransport(runs.filter((r) => r.run === n)), sizes)));
}

const grouped = (n, digits = 0) => (Number.isFinite(n)
  ? n.toLocaleString('en-US', { minimumFractionDigits: digits, maximumFractionDigits: digits })
  : '–');
const fixed = (n, digits = 2) => (Number.isFinite(n) ? n.toFixed(digits) : '–');
const significant = (n) => (Number.isFinite(n) ? Number(n.toPrecision(n >= 100 ? 4 : 2)).toLocaleString('en-US') : '–');

function lossText(cell) {
  // Enough digits that neither a trace of loss nor a trace of delivery rounds away.
  const loss = cell.lossPercent;
  const digits = loss < 1 || loss > 99 ? 3 : 1;
  const parts = [loss === 0 ? '0 loss' : `${fixed(loss, digits)} % lost`];
  if (cell.outOfOrder > 0) parts.push(`${grouped(cell.outOfOrder)} out of order`);
  return parts.join(', ');
}

function throughputCell(cell) {
  if (!cell) return '–';
  const rate = cell.mbitPerSecond >= 1000 ? `${fixed(cell.mbitPerSecond / 1000, 2)} Gbit/s` : `${significant(cell.mbitPerSecond)} Mbit/s`;
  return `${grouped(cell.framesPerSecond)} (${rate}), ${lossText(cell)}`;
}

function table(medians, settings, r = ratios(medians, settings.sizes)) {
  const present = [...WEBSOCKETS, 'ours', 'ours-poll', 'ours-spin'].filter((t) => medians[t]);
  const rows = [];
  const row = (label, cellOf, ratioText) => {
    rows.push(`| ${label} | ${present.map((t) => cellOf(medians[t])).join(' | ')} | ${ratioText} |`);
  };
  for (const size of settings.sizes) {
    const at = (m) => m.throughput?.[size];
    row(`${size}-B frames received/s`, (m) => throughputCell(at(m)), fixed(r.throughput[size].framesPerSecond));
    row(`${size}-B CPU per 1000 frames: sender / receiver / relay`,
      (m) => (at(m) ? `${['sender', 'receiver', 'relay'].map((p) => significant(at(m).cpuMsPer1000Frames[p])).join(' / ')} ms` : '–'),
      ['senderCpu', 'receiverCpu', 'relayCpu'].map((k) => fixed(r.throughput[size][k])).join(' / '));
  }
  if (settings.pingSeconds > 0) {
    row(`one-way latency p50 / p99 (ping-pong, ${settings.pingSize} B)`,
      (m) => `${grouped(m.pingPong?.oneWayP50Us)} / ${grouped(m.pingPong?.oneWayP99Us)} µs`,
      `${fixed(r.oneWayP50)} / ${fixed(r.oneWayP99)}`);
  }
  if (settings.idleSeconds > 0) {
    row(`idle connected client, CPU in ${settings.idleSeconds} s (each of two)`,
      (m) => `${fixed(m.idle?.firstClientCpuMs)} / ${fixed(m.idle?.secondClientCpuMs)} ms`,
      fixed(r.idleClientCpu));
    row(`idle, receivers ready: JavaScript thread CPU in ${settings.idleSeconds} s (the busier)`,
      (m) => `${fixed(m.idle?.receiverReadyJsThreadCpuMsMax)} ms`, '');
  }
  const names = present.map((t) => TRANSPORTS[t]);
  return [
    `| | ${names.join(' | ')} | ours / best |`,
    `|---|${present.map(() => '---|').join('')}---|`,
    ...rows,
  ].join('\n');
}

module.exports = { mediansByTransport, ratios, ratiosOfRuns, table };

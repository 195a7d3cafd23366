'use strict';
// A WebTransportClient in a process of its own that makes and measures traffic: it streams probe
// frames to a MAC at a fixed rate, echoes probes back when asked, records when each probe arrived
// and how old it was, and watches its own status every few milliseconds. Driven over IPC like
// client_child.js (client_process.js with this file as the entry), which it also stands in for:
// any other method name is called on the client. argv: url, certificate hash ('' for none).

const { WebTransportClient } = require('../../../lib/index.js');
const { probeFrame, stampProbe, readProbe, echoOf, KIND_DATA } = require('./probe_frame.js');
const { monotonicMs } = require('./monotonic_clock.js');

const [url, certHash] = process.argv.slice(2);
const client = new WebTransportClient(url, certHash === '' ? undefined : certHash);

// The add-on offers no wake-up on receipt: look every millisecond.
const TICK_MS = 1;
const STATUS_EVERY_MS = 5;

let stream = null;
let echo = false;
let stopped = false;
const arrivals = { data: newArrivals(), echo: newArrivals() };
const statusLog = [];
let lastStatusAt = 0;

function newArrivals() {
  return { atMs: [], ageMs: [], seq: [] };
}

function watchStatus(now) {
  if (now - lastStatusAt < STATUS_EVERY_MS) return;
  lastStatusAt = now;
  const status = client.status();
  const attempts = client.connectionAttempts();
  const last = statusLog[statusLog.length - 1];
  if (!last || last.status !== status || last.attempts !== attempts) statusLog.push({ atMs: now, status, attempts });
}

function sendDue(now) {
  if (!stream) return;
  const due = Math.min(stream.total, Math.floor(((now - stream.startMs) * stream.rate) / 1000) + 1);
  while (stream.sentAtMs.length < due) {
    const seq = stream.sentAtMs.length;
    const at = monotonicMs();
    stampProbe(stream.frame, seq, at);
    if (!client.send(stream.frame)) stream.refused++;
    stream.sentAtMs.push(at);
  }
  if (stream.sentAtMs.length >= stream.total) stream.done = true;
}

function receive() {
  for (const frame of client.recvAll()) {
    const probe = readProbe(frame);
    if (!probe) continue;
    const now = monotonicMs();
    const into = probe.kind === KIND_DATA ? arrivals.data : arrivals.echo;
    into.atMs.push(now);
    into.ageMs.push(now - probe.sentMs);
    into.seq.push(probe.seq);
    if (echo && probe.kind === KIND_DATA) client.send(echoOf(frame));
  }
}

function tick() {
  if (stopped) return;
  const now = monotonicMs();
  watchStatus(now);
  sendDue(now);
  receive();
  setTimeout(tick, TICK_MS);
}

const packed = (list) => ({ atMs: Float64Array.from(list.atMs), ageMs: Float64Array.from(list.ageMs), seq: Uint32Array.from(list.seq) });

const methods = {
  // Streams `size`-byte probes to `to` (six numbers) at `rate` per second, for `seconds` or until
  // stopStream. Returns the monotonic start time.
  startStream({ to, size, rate, seconds = Infinity }) {
    const startMs = monotonicMs();
    const total = Number.isFinite(seconds) ? Math.round(seconds * rate) : Infinity;
    stream = { frame: probeFrame(to, client.macBytes(), size), rate, startMs, total, sentAtMs: [], refused: 0, done: false };
    return startMs;
  },
  // What the stream sent: when each sequence number left, and how many sends were refused.
  stopStream() {
    if (!stream) return null;
    const result = { sentAtMs: Float64Array.from(stream.sentAtMs), refused: stream.refused };
    stream = null;
    return result;
  },
  streamProgress: () => (stream ? { sent: stream.sentAtMs.length, refused: stream.refused, done: stream.done } : null),
  setEcho(on) {
    echo = Boolean(on);
    return echo;
  },
  // Probes received so far: streamed to us ('data', age = one-way delay) and our own coming back
  // ('echo', age = round trip).
  arrivals: () => ({ data: packed(arrivals.data), echo: packed(arrivals.echo) }),
  // How many probes of a kind ('data' or 'echo') sent at or after sentFromMs have arrived: cheap
  // enough to poll while waiting for traffic to flow.
  countArrived(kind, sentFromMs = -Infinity) {
    const { atMs, ageMs } = arrivals[kind];
    let count = 0;
    for (let i = atMs.length - 1; i >= 0 && atMs[i] >= sentFromMs; i--) if (atMs[i] - ageMs[i] >= sentFromMs) count++;
    return count;
  },
  // Every change of status or connection attempt count, as seen by polling.
  statusLog: () => statusLog.slice(),
  shutdown() {
    stopped = true;
    client.shutdown();
    return true;
  },
};

process.on('message', ({ id, method, args }) => {
  try {
    const result = methods[method] ? methods[method](...args) : client[method](...args);
    process.send({ id, result });
  } catch (error) {
    process.send({ id, error: error.message });
  }
});
process.on('disconnect', () => process.exit(0));
tick();
process.send({ ready: true });

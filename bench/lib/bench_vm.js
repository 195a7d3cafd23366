'use strict';
// One benchmark "VM": a Node process of its own with one link to a relay, driven over IPC by the
// orchestrator (vm_process.js). It generates and counts the load itself, so that what it
// measures costs the same on every transport. argv[2]: the link's options as JSON.

const { openLink } = require('./vm_links');
const { jsThreadCpuSeconds } = require('./measure');
const { Kind, benchFrame, stamp, isBenchFrame, sequenceOf, sentAt, kindOf } = require('./bench_frames');

const now = () => process.hrtime.bigint();
const cpuMicros = () => { const u = process.cpuUsage(); return u.user + u.system; };
const turn = () => new Promise((r) => setImmediate(r));
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

let link;
let peerMac;
let onLoad = () => {};
let onPing = null;
let onPong = () => {};

function dispatch(frame) {
  if (!isBenchFrame(frame)) return;
  const kind = kindOf(frame);
  if (kind === Kind.Load) onLoad(frame);
  else if (kind === Kind.Ping && onPing) onPing(frame);
  else if (kind === Kind.Pong) onPong(frame);
}

// Connected and nothing sent: whatever the process spends is the link's own upkeep, with nobody
// receiving ('off') or with the receiver ready as for ping-pong ('spin': a polled link spins, a
// notified one waits for its callback).
async function idle({ seconds, receiving = 'off' }) {
  link.receiving(receiving);
  const cpu0 = cpuMicros();
  const js0 = jsThreadCpuSeconds();
  await sleep(seconds * 1000);
  const result = { cpuMs: (cpuMicros() - cpu0) / 1000, jsThreadCpuMs: (jsThreadCpuSeconds() - js0) * 1000 };
  link.receiving('off');
  return result;
}

// The answering side of ping-pong: each ping's one-way time is taken here, and a pong stamped
// afresh goes back at once.
let pingDelaysNs = [];
function answerPings({ size }) {
  const pong = benchFrame({ size, source: link.mac, destination: peerMac, kind: Kind.Pong });
  pingDelaysNs = [];
  onPing = (frame) => {
    const t = now();
    pingDelaysNs.push(Number(t - sentAt(frame)));
    stamp(pong, sequenceOf(frame), now());
    link.trySend(pong);
  };
  link.receiving('spin');
  return {};
}

function stopAnswering() {
  onPing = null;
  link.receiving('off');
  return { delaysNs: pingDelaysNs };
}

// One frame in flight: the next ping leaves when the last pong is back, or when it is given up
// as lost after `lossTimeoutMs`.
async function pingPong({ size, seconds, lossTimeoutMs = 200, maxPings = 1e6 }) {
  const ping = benchFrame({ size, source: link.mac, destination: peerMac, kind: Kind.Ping });
  const delaysNs = [];
  const roundTripsNs = [];
  let lost = 0;
  let sequence = 0;
  let waiting = null;
  onPong = (frame) => {
    if (waiting && sequenceOf(frame) === waiting.sequence) {
      const t = now();
      delaysNs.push(Number(t - sentAt(frame)));
      roundTripsNs.push(Number(t - waiting.at));
      waiting.resolve(true);
    }
  };
  link.receiving('spin');
  const end = now() + BigInt(Math.round(seconds * 1e9));
  while (now() < end && sequence < maxPings) {
    const answered = new Promise((resolve) => {
      waiting = { sequence, at: now(), resolve };
    });
    stamp(ping, sequence, waiting.at);
    if (!link.trySend(ping)) { await turn(); continue; }
    let timer;
    const timeout = new Promise((resolve) => { timer = setTimeout(resolve, lossTimeoutMs, false); });
    if (!(await Promise.race([answered, timeout]))) lost++;
    clearTimeout(timer);
    sequence++;
  }
  waiting = null;
  onPong = () => {};
  link.receiving('off');
  return { pings: sequence, lost, delaysNs, roundTripsNs };
}

// The receiving side of a throughput run. A bitmap of sequence numbers tells loss, duplicates
// and frames that arrived after a later one.
// Only frames of `size` bytes count: frames of an earlier phase still on their way (another
// size) must not pass for this one's. With `keepDelays` each frame's one-way time is kept too
// (for paced loads, not floods).
let counting = null;
function startCounting({ size, keepDelays = false }) {
  counting = {
    seen: new Uint8Array(1 << 20), received: 0, duplicates: 0, outOfOrder: 0, next: 0,
    firstAt: 0n, lastAt: 0n, cpu0: cpuMicros(), delaysNs: keepDelays ? [] : null,
  };
  onLoad = (frame) => {
    if (frame.length !== size) return;
    const c = counting;
    const s = sequenceOf(frame);
    if (s >= c.seen.length) {
      let length = c.seen.length;
      while (length <= s) length *= 2;
      const grown = new Uint8Array(length);
      grown.set(c.seen);
      c.seen = grown;
    }
    if (c.seen[s]) { c.duplicates++; return; }
    c.seen[s] = 1;
    c.received++;
    if (s < c.next) c.outOfOrder++;
    else c.next = s + 1;
    const t = now();
    if (c.delaysNs) c.delaysNs.push(Number(t - sentAt(frame)));
    if (c.firstAt === 0n) c.firstAt = t;
    c.lastAt = t;
  };
  link.receiving('drain');
  return {};
}

// Waits for the frames the sender says were accepted, until none has come for `quietMs`.
async function stopCounting({ accepted, quietMs = 500, maxWaitMs = 15000 }) {
  const c = counting;
  const deadline = Date.now() + maxWaitMs;
  let lastCount = -1;
  let lastChange = Date.now();
  while (c.received < accepted && Date.now() < deadline) {
    if (c.received !== lastCount) { lastCount = c.received; lastChange = Date.now(); }
    if (Date.now() - lastChange > quietMs) break;
    await sleep(5);
  }
  const cpuMs = (cpuMicros() - c.cpu0) / 1000;
  link.receiving('off');
  onLoad = () => {};
  counting = null;
  let beyond = 0;
  for (let s = accepted; s < c.seen.length; s++) beyond += c.seen[s];
  return {
    received: c.received, duplicates: c.duplicates, outOfOrder: c.outOfOrder, beyondAccepted: beyond,
    firstAt: String(c.firstAt), lastAt: String(c.lastAt), cpuMs, delaysNs: c.delaysNs ?? undefined,
  };
}

// Unpaced load: send() as fast as it says yes; a no is waited out for one turn of the event loop
// (where the link gets to write), never dropped, so every accepted frame should arrive.
async function sendUnpaced({ size, seconds, maxFrames = 2 ** 31 }) {
  const frame = benchFrame({ size, source: link.mac, destination: peerMac });
  const cpu0 = cpuMicros();
  const start = now();
  const end = start + BigInt(Math.round(seconds * 1e9));
  let accepted = 0;
  let refusals = 0;
  let t = start;
  // Between batches the event loop gets a turn now and then, so that IPC and a WebSocket's
  // writes are not starved by the loop itself.
  for (let batch = 1; t < end && accepted < maxFrames; batch++) {
    let refused = false;
    for (let i = 0; i < 64; i++) {
      stamp(frame, accepted, t);
      if (!link.trySend(frame)) { refused = true; break; }
      accepted++;
    }
    if (refused) refusals++;
    if (refused || batch % 16 === 0) await turn();
    t = now();
  }
  return { accepted, refusals, startAt: String(start), endAt: String(now()), cpuMs: (cpuMicros() - cpu0) / 1000 };
}

// Paced load: `rate` frames per second on a steady clock, for `seconds`. A frame the link
// refuses is counted and not retried, as a NIC that is full drops it.
async function sendPaced({ size, rate, seconds }) {
  const frame = benchFrame({ size, source: link.mac, destination: peerMac });
  const total = Math.round(rate * seconds);
  const start = now();
  let offered = 0;
  let accepted = 0;
  while (offered < total) {
    const due = Math.min(total, Math.floor((Number(now() - start) / 1e9) * rate) + 1);
    for (; offered < due; offered++) {
      stamp(frame, offered);
      if (link.trySend(frame)) accepted++;
    }
    await sleep(1);
  }
  return { offered, accepted, startAt: String(start), endAt: String(now()) };
}

const commands = {
  setPeer: ({ mac }) => { peerMac = mac; return {}; },
  idle, answerPings, stopAnswering, pingPong, startCounting, stopCounting, sendUnpaced, sendPaced,
};

async function main() {
  link = await openLink(JSON.parse(process.argv[2]));
  link.onFrame(dispatch);
  process.on('message', async ({ id, command, args }) => {
    if (command === 'quit') { link.close(); process.exit(0); }
    try {
      process.send({ id, result: await commands[command](args ?? {}) });
    } catch (error) {
      process.send({ id, error: error.stack });
    }
  });
  process.on('disconnect', () => { link.close(); process.exit(0); });
  process.send({ ready: true, mac: link.mac });
}

main().catch((error) => {
  process.send({ failed: error.stack });
  process.exit(1);
});

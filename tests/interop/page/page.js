'use strict';
// Speaks the relay's datagram protocol from a browser page: registers with its own MAC, sends a
// whole and a chunked frame, and checks the frames another client sends to it. Every step is
// reported to the page's own HTTP server, which is where the test reads the results.
//
// Query parameters: port and hash (hex SHA-256) of the relay, mac of this page (aa:bb:…), and
// mode: "exchange" (the default) or "refuse" (the handshake is expected to fail; controlPort and
// controlHash then name a relay that must be accepted first).

const CONTROL = 0x00;
const FRAME = 0x01;
const CHUNK = 0x02;
const MAX_WHOLE_FRAME = 950;
const CHUNK_PAYLOAD = 900;
const CHUNK_HEADER = 5;
const STEP_TIMEOUT_MS = 10000;
// What the page closes its session with, for the relay's log to show.
const CLOSE_CODE = 7;
const CLOSE_REASON = 'page done';

const params = new URLSearchParams(location.search);
const relayUrl = `https://127.0.0.1:${params.get('port')}/`;
const certificateHash = hexToBytes(params.get('hash') || '');
const ownMac = (params.get('mac') || '').split(':').map((pair) => parseInt(pair, 16));
const mode = params.get('mode') || 'exchange';

function hexToBytes(hex) {
  const bytes = new Uint8Array(hex.length / 2);
  for (let i = 0; i < bytes.length; i += 1) bytes[i] = parseInt(hex.substr(i * 2, 2), 16);
  return bytes;
}

function show(text) {
  document.getElementById('status').textContent = text;
}

// Reports go out one after another, so the server sees them in the order they happened.
let reports = Promise.resolve();
function report(step, ok, detail = '') {
  const query = new URLSearchParams({ step, ok: ok ? '1' : '0', detail: String(detail) });
  reports = reports.then(() => fetch(`/report?${query}`)).catch(() => {});
  return reports;
}

function within(promise, ms, what) {
  let timer;
  const timeout = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`timed out after ${ms} ms waiting for ${what}`)), ms);
  });
  return Promise.race([promise, timeout]).finally(() => clearTimeout(timer));
}

async function fetchBytes(name) {
  const response = await fetch(`/frame?name=${encodeURIComponent(name)}`);
  if (!response.ok) throw new Error(`frame ${name}: HTTP ${response.status}`);
  return new Uint8Array(await response.arrayBuffer());
}

function concat(...parts) {
  const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const part of parts) {
    out.set(part, at);
    at += part.length;
  }
  return out;
}

function controlDatagram(message) {
  return concat(Uint8Array.of(CONTROL), new TextEncoder().encode(JSON.stringify(message)));
}

// A frame of up to 950 bytes is one datagram; a longer one is cut into 900-byte chunks under one
// frame id, written big-endian.
let nextFrameId = 0x1234;
function frameDatagrams(frame) {
  if (frame.length <= MAX_WHOLE_FRAME) return [concat(Uint8Array.of(FRAME), frame)];
  const id = nextFrameId;
  nextFrameId = (nextFrameId + 1) & 0xffff;
  const count = Math.ceil(frame.length / CHUNK_PAYLOAD);
  const datagrams = [];
  for (let index = 0; index < count; index += 1) {
    const header = Uint8Array.of(CHUNK, id >> 8, id & 0xff, index, count);
    datagrams.push(concat(header, frame.subarray(index * CHUNK_PAYLOAD, (index + 1) * CHUNK_PAYLOAD)));
  }
  return datagrams;
}

// Everything the relay sends, sorted by kind. Chunks are collected per frame id until every index
// has arrived; duplicates and indexes past the count are ignored.
class Inbox {
  constructor() {
    this.controls = [];
    this.frames = [];
    this.partial = new Map();
    this.waiters = [];
  }

  take(datagram) {
    if (datagram.length === 0) return;
    const body = datagram.subarray(1);
    if (datagram[0] === CONTROL) {
      try {
        this.controls.push(JSON.parse(new TextDecoder().decode(body)));
      } catch (error) {
        this.controls.push({ unparsable: String(error) });
      }
    } else if (datagram[0] === FRAME) {
      this.frames.push({ bytes: body.slice(), via: 'whole', chunks: 1 });
    } else if (datagram[0] === CHUNK && datagram.length >= CHUNK_HEADER) {
      this.takeChunk(datagram);
    }
    this.wake();
  }

  takeChunk(datagram) {
    const id = (datagram[1] << 8) | datagram[2];
    const index = datagram[3];
    const count = datagram[4];
    if (count === 0 || index >= count) return;
    let entry = this.partial.get(id);
    if (!entry || entry.count !== count) {
      entry = { count, parts: new Array(count), received: 0 };
      this.partial.set(id, entry);
    }
    if (entry.parts[index]) return;
    entry.parts[index] = datagram.slice(CHUNK_HEADER);
    entry.received += 1;
    if (entry.received === count) {
      this.partial.delete(id);
      this.frames.push({ bytes: concat(...entry.parts), via: 'chunks', chunks: count });
    }
  }

  wake() {
    this.waiters = this.waiters.filter((waiter) => !waiter());
  }

  // Resolves with the first value `find` returns that is not undefined, now or on a later arrival.
  until(find) {
    return new Promise((resolve) => {
      const check = () => {
        const found = find(this);
        if (found === undefined) return false;
        resolve(found);
        return true;
      };
      if (!check()) this.waiters.push(check);
    });
  }
}

function sameBytes(a, b) {
  if (a.length !== b.length) return false;
  for (let i = 0; i < a.length; i += 1) if (a[i] !== b[i]) return false;
  return true;
}

function firstDifference(a, b) {
  const n = Math.min(a.length, b.length);
  for (let i = 0; i < n; i += 1) if (a[i] !== b[i]) return i;
  return n;
}

function openSession(url = relayUrl, hash = certificateHash) {
  const transport = new WebTransport(url, {
    serverCertificateHashes: [{ algorithm: 'sha-256', value: hash }],
  });
  // A refused or ended session also rejects `closed`; nobody else listens to it.
  transport.closed.catch(() => {});
  return transport;
}

async function readInto(transport, inbox) {
  const reader = transport.datagrams.readable.getReader();
  for (;;) {
    const { value, done } = await reader.read();
    if (done) return;
    inbox.take(value);
  }
}

async function expectFrame(inbox, name, via) {
  const expected = await fetchBytes(name);
  try {
    const got = await within(
      inbox.until((box) => box.frames.find((f) => f.bytes.length === expected.length && f.via === via)),
      STEP_TIMEOUT_MS,
      `a ${expected.length}-byte frame by ${via}`,
    );
    const ok = sameBytes(got.bytes, expected);
    await report(`received-${name}`, ok, ok
      ? `${got.bytes.length} bytes in ${got.chunks} datagram(s)`
      : `${got.bytes.length} bytes differ from byte ${firstDifference(got.bytes, expected)}`);
  } catch (error) {
    const seen = inbox.frames.map((f) => `${f.bytes.length}/${f.via}`).join(',');
    await report(`received-${name}`, false, `${error.message}; frames seen: [${seen}]`);
  }
}

async function exchange() {
  const transport = openSession();
  try {
    await within(transport.ready, STEP_TIMEOUT_MS, 'the session');
  } catch (error) {
    await report('ready', false, `${error.name}: ${error.message}`);
    return;
  }
  await report('ready', true, `maxDatagramSize ${transport.datagrams.maxDatagramSize}`);

  const inbox = new Inbox();
  let closing = false;
  // Closing the session from here ends the datagram stream with an error; only an earlier end
  // is a failure.
  const reading = readInto(transport, inbox).catch((error) => {
    if (!closing) return report('read', false, error.message);
    return undefined;
  });
  const writer = transport.datagrams.writable.getWriter();

  await writer.write(controlDatagram({ type: 'Register', mac: ownMac }));
  try {
    const assigned = await within(
      inbox.until((box) => box.controls.find((m) => m.type === 'Assigned')),
      STEP_TIMEOUT_MS,
      'Assigned',
    );
    const ip = assigned.ip;
    const valid = Array.isArray(ip) && ip.length === 4 && ip.every((n) => Number.isInteger(n) && n >= 0 && n <= 255);
    await report('assigned', valid, valid ? ip.join('.') : JSON.stringify(assigned));
  } catch (error) {
    await report('assigned', false, error.message);
    return;
  }
  await writer.write(controlDatagram({ type: 'Heartbeat' }));

  const whole = await fetchBytes('page-whole');
  const chunked = await fetchBytes('page-chunked');
  const datagrams = [...frameDatagrams(whole), ...frameDatagrams(chunked)];
  for (const datagram of datagrams) await writer.write(datagram);
  await report('sent', true, `${whole.length} + ${chunked.length} bytes in ${datagrams.length} datagrams`);

  await expectFrame(inbox, 'node-whole', 'whole');
  await expectFrame(inbox, 'node-chunked', 'chunks');

  closing = true;
  transport.close({ closeCode: CLOSE_CODE, reason: CLOSE_REASON });
  await within(reading, 3000, 'the end of the datagram stream').catch(() => {});
}

// A relay whose certificate differs only in what is under test must be accepted first, so that
// the refusal that follows is down to that difference.
async function refuse() {
  if (params.has('controlPort')) {
    const control = openSession(`https://127.0.0.1:${params.get('controlPort')}/`, hexToBytes(params.get('controlHash')));
    try {
      await within(control.ready, STEP_TIMEOUT_MS, 'the control session');
      await report('control-ready', true);
      control.close();
    } catch (error) {
      await report('control-ready', false, `${error.name}: ${error.message}`);
    }
  }
  const transport = openSession();
  try {
    await within(transport.ready, STEP_TIMEOUT_MS, 'the session');
    await report('refused', false, 'the session opened');
    transport.close();
  } catch (error) {
    await report('refused', true, `${error.name}: ${error.message}`);
  }
}

async function main() {
  show(`running ${mode}`);
  await report('loaded', typeof WebTransport === 'function', `isSecureContext ${isSecureContext}`);
  if (typeof WebTransport !== 'function') return;
  if (mode === 'refuse') await refuse();
  else await exchange();
}

main()
  .catch((error) => report('error', false, `${error.name}: ${error.message}`))
  .finally(() => {
    show('done');
    report('done', true);
  });

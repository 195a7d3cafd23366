'use strict';
// A real browser against our relay: headless Chromium opens a WebTransport session pinned by
// certificate hash, registers and swaps frames, whole and chunked, with a Node client through the
// relay's switch. A second run checks that Chromium refuses a certificate valid for 15 days, as
// our own client does. The page reports every step to a local HTTP server; the test asserts them.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { startChromium, findChromium } = require('./helpers/chromium.js');
const { startPageServer } = require('./helpers/page_server.js');

const chromiumPath = findChromium();
let skip = false;
if (!chromiumPath) {
  skip = process.env.CHROMIUM
    ? `CHROMIUM=${process.env.CHROMIUM} is not an executable file`
    : 'Chromium is not installed (apt-get install chromium, or set CHROMIUM to its path)';
}

// The add-on and the relay helpers are loaded only when the test runs, so that a machine without
// Chromium skips cleanly.
function project() {
  const { WebTransportClient, ConnectionStatus } = require('../../lib/index.js');
  const { startRelay, waitFor } = require('../js/helpers/relay.js');
  const { makeCertificate } = require('../js/helpers/certs.js');
  const { ethernetFrame, receiveFrames, BROADCAST } = require('../js/helpers/frames.js');
  return { WebTransportClient, ConnectionStatus, startRelay, waitFor, makeCertificate, ethernetFrame, receiveFrames, BROADCAST };
}

const STEP_TIMEOUT_MS = 15000;
const BROWSER_TIMEOUT_MS = 30000;

// A locally administered MAC of the page's own, different from the Node client's.
function pageMacFor(nodeMac) {
  const mac = [0x52, 0x54, 0x00, 0xb0, 0x0e, 0x01];
  if (mac.every((b, i) => b === nodeMac[i])) mac[5] = 0x02;
  return mac;
}

const macText = (mac) => mac.map((b) => b.toString(16).padStart(2, '0')).join(':');

function netLogPath(name) {
  const dir = process.env.TORVANE_CHROMIUM_NETLOG_DIR;
  if (!dir) return undefined;
  fs.mkdirSync(dir, { recursive: true });
  return path.join(dir, `${name}.json`);
}

// Waits for a step the page reports, and fails with what the page and the browser said so far when
// the browser ends first or the step never comes.
async function step(server, browser, name) {
  const found = await Promise.race([
    server.waitForStep(name, STEP_TIMEOUT_MS),
    browser.exited.then((code) => {
      throw new Error(`Chromium ended (${code}) before step "${name}"`);
    }),
  ]).catch((error) => {
    throw new Error(`${error.message}\nreports: ${server.describe()}\nchromium stderr: ${browser.stderrTail()}`);
  });
  return found;
}

test('Chromium swaps whole and chunked frames with a Node client through the relay', { skip, timeout: 40000 }, async () => {
  const p = project();
  let relay;
  let client;
  let server;
  let browser;
  try {
    relay = await p.startRelay([]);
    client = new p.WebTransportClient(relay.url('/'), relay.certHash);
    await p.waitFor(() => client.status() === p.ConnectionStatus.Connected, { timeoutMs: 10000, what: 'the Node client to register' });
    const nodeMac = client.macBytes();
    const pageMac = pageMacFor(nodeMac);

    // Broadcast from the page (one whole, one cut into two chunks by the page), unicast back to the
    // page's MAC from Node (one whole, one the client cuts into four chunks).
    const frames = {
      'page-whole': p.ethernetFrame(p.BROADCAST, pageMac, 700, 1),
      'page-chunked': p.ethernetFrame(p.BROADCAST, pageMac, 1800, 2),
      'node-whole': p.ethernetFrame(pageMac, nodeMac, 500, 3),
      'node-chunked': p.ethernetFrame(pageMac, nodeMac, 3000, 4),
    };
    server = await startPageServer(frames);
    browser = startChromium(chromiumPath, server.url({ port: relay.port, hash: relay.certHash, mac: macText(pageMac) }), {
      timeoutMs: BROWSER_TIMEOUT_MS,
      netLog: netLogPath('exchange'),
    });

    const loaded = await step(server, browser, 'loaded');
    assert.equal(loaded.ok, true, `WebTransport is available in the page: ${loaded.detail}`);
    const ready = await step(server, browser, 'ready');
    assert.equal(ready.ok, true, `the session opens: ${ready.detail}`);
    const assigned = await step(server, browser, 'assigned');
    assert.equal(assigned.ok, true, `Assigned carries an address: ${assigned.detail}`);
    assert.match(assigned.detail, /^10\.0\.0\.\d+$/);
    assert.notEqual(assigned.detail, client.assignedIp(), 'the page and the Node client get different addresses');

    const sent = await step(server, browser, 'sent');
    assert.equal(sent.ok, true, sent.detail);
    assert.match(sent.detail, /^700 \+ 1800 bytes in 3 datagrams$/, 'one whole frame and two 900-byte chunks');
    const received = await p.receiveFrames(client, 2, { timeoutMs: 10000 });
    const bySize = new Map(received.map((f) => [f.length, f]));
    assert.ok(bySize.get(700)?.equals(frames['page-whole']), 'the whole frame arrives byte for byte');
    assert.ok(bySize.get(1800)?.equals(frames['page-chunked']), 'the chunked frame arrives byte for byte');

    // The relay has learnt the page's MAC from its broadcasts, so these go to the page alone.
    assert.equal(client.send(frames['node-whole']), true);
    assert.equal(client.send(frames['node-chunked']), true);
    for (const name of ['node-whole', 'node-chunked']) {
      const got = await step(server, browser, `received-${name}`);
      assert.equal(got.ok, true, `${name}: ${got.detail}`);
    }
    const done = await step(server, browser, 'done');
    assert.equal(done.ok, true);
    assert.deepEqual(server.failures(), [], 'no step failed');

    // The relay read the page's close capsule, and nothing the browser sent was an error to it.
    await p.waitFor(() => /closed: client closed the session \(code 7: page done\)/.test(relay.stderr()), {
      timeoutMs: 3000,
      what: "the relay to log the page's close",
    }).catch((error) => {
      throw new Error(`${error.message}; the relay logged:\n${relay.stderr()}`);
    });
    assert.doesNotMatch(relay.stderr(), / (error|warning) /, relay.stderr());
    const everything = [...received, ...client.recvAll()].map((f) => f.length).sort((a, b) => a - b);
    assert.deepEqual(everything, [700, 1800], 'nothing but the two broadcast frames reaches the Node client');
  } finally {
    if (browser) await browser.stop();
    if (server) await server.close();
    if (client) client.shutdown();
    if (relay) await relay.stop();
  }
});

test('Chromium refuses a pinned certificate valid for 15 days, as the Node client does', { skip, timeout: 40000 }, async () => {
  const p = project();
  // The same tool makes a 14-day certificate that Chromium accepts, so that the one difference is
  // the length of the validity period.
  const fifteenDays = p.makeCertificate({ days: 15 });
  const fourteenDays = p.makeCertificate({ days: 14 });
  const relays = [];
  let client;
  let server;
  let browser;
  let watch;
  try {
    const refusedRelay = await p.startRelay(fifteenDays.relayArgs);
    relays.push(refusedRelay);
    const controlRelay = await p.startRelay(fourteenDays.relayArgs);
    relays.push(controlRelay);
    assert.equal(refusedRelay.certHash, fifteenDays.hash, 'the relay serves the certificate it was given');
    client = new p.WebTransportClient(refusedRelay.url('/'), refusedRelay.certHash);
    const statuses = new Set([client.status()]);
    watch = setInterval(() => statuses.add(client.status()), 5);

    server = await startPageServer({});
    const query = {
      mode: 'refuse',
      port: refusedRelay.port,
      hash: refusedRelay.certHash,
      controlPort: controlRelay.port,
      controlHash: controlRelay.certHash,
    };
    // Developer mode turns off the penalty Chromium otherwise puts on a failed handshake.
    browser = startChromium(chromiumPath, server.url(query), {
      timeoutMs: BROWSER_TIMEOUT_MS,
      extraArgs: ['--webtransport-developer-mode'],
      netLog: netLogPath('refuse'),
    });
    const control = await step(server, browser, 'control-ready');
    assert.equal(control.ok, true, `a 14-day certificate is accepted: ${control.detail}`);
    const refused = await step(server, browser, 'refused');
    assert.equal(refused.ok, true, `ready rejects: ${refused.detail}`);
    assert.match(refused.detail, /^WebTransportError: /);
    await step(server, browser, 'done');
    assert.doesNotMatch(refusedRelay.stderr(), /session \d+ opened/, 'no session reached the relay');

    await p.waitFor(() => client.connectionAttempts() >= 1, { timeoutMs: 5000, what: 'a connection attempt' });
    statuses.add(client.status());
    assert.deepEqual([...statuses], [p.ConnectionStatus.Disconnected], 'the Node client never gets past Disconnected');
    assert.equal(client.isConnected(), false);
  } finally {
    clearInterval(watch);
    if (browser) await browser.stop();
    if (server) await server.close();
    if (client) client.shutdown();
    await Promise.all(relays.map((relay) => relay.stop()));
    fifteenDays.remove();
    fourteenDays.remove();
  }
});

test("Chromium's page is let in by an origin list that names it and refused by one that does not", { skip, timeout: 40000 }, async () => {
  const p = project();
  const relays = [];
  let server;
  let browser;
  try {
    server = await startPageServer({});
    // What Chromium sends as the page's origin.
    const pageOrigin = `http://127.0.0.1:${server.port}`;
    const allowing = await p.startRelay(['--allow-origin', 'https://vm.example', '--allow-origin', pageOrigin]);
    relays.push(allowing);
    const refusing = await p.startRelay(['--allow-origin', 'https://vm.example']);
    relays.push(refusing);
    browser = startChromium(chromiumPath, server.url({
      mode: 'refuse',
      port: refusing.port,
      hash: refusing.certHash,
      controlPort: allowing.port,
      controlHash: allowing.certHash,
    }), { timeoutMs: BROWSER_TIMEOUT_MS, extraArgs: ['--webtransport-developer-mode'], netLog: netLogPath('origin') });
    const control = await step(server, browser, 'control-ready');
    assert.equal(control.ok, true, `the listed origin is let in: ${control.detail}`);
    const refused = await step(server, browser, 'refused');
    assert.equal(refused.ok, true, `ready rejects: ${refused.detail}`);
    await step(server, browser, 'done');
    assert.match(refusing.stderr(), new RegExp(`refused with 403: origin ${pageOrigin} not allowed`));
    assert.doesNotMatch(refusing.stderr(), /session \d+ opened/);
    assert.match(allowing.stderr(), /session \d+ opened/);
  } finally {
    if (browser) await browser.stop();
    if (server) await server.close();
    await Promise.all(relays.map((relay) => relay.stop()));
  }
});

'use strict';
// Who gets into the real relay process, tried with attacking tools of our own: a flood of
// handshakes that never finish from forged addresses does not keep a fresh client out; one
// address holds no more connections and sessions than its bounds; tokens and the origin list are
// enforced once given, and the add-on still connects; a request head above the bound is refused
// alone, and the connection's other sessions go on.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');
const { WebTransportClient, ConnectionStatus } = require('../../lib/index.js');
const { startRelay, waitFor, notBuilt } = require('./helpers/relay.js');
const { startPeer, peerNotBuilt } = require('./helpers/relay_peer.js');
const { startFlood, sendRequests, toolsNotBuilt } = require('./helpers/relay_tools.js');

const skip = notBuilt || peerNotBuilt || toolsNotBuilt;

function addOnClient(t, url, certHash) {
  const client = new WebTransportClient(url, certHash);
  t.after(() => client.shutdown());
  return client;
}

const connected = (client, timeoutMs = 15000) => waitFor(
  () => client.status() === ConnectionStatus.Connected, { timeoutMs, what: 'the client to connect' },
);

// One sample of the relay's metrics page (started with --metrics 0).
function metric(relay, name) {
  return new Promise((resolve, reject) => {
    http.get({ host: '127.0.0.1', port: relay.metricsPort, path: '/metrics', timeout: 5000 }, (response) => {
      let body = '';
      response.setEncoding('utf8');
      response.on('data', (d) => { body += d; });
      response.on('end', () => {
        const line = body.split('\n').find((l) => l.startsWith(`torvane_relay_${name} `));
        resolve(line === undefined ? undefined : Number(line.split(' ')[1]));
      });
    }).on('error', reject);
  });
}

const responses = (events) => events.filter((e) => e.event === 'response').map((e) => [e.index, e.status]);
const assignedIndexes = (events) => events.filter((e) => e.event === 'assigned').map((e) => e.index);

test('a fresh client gets in while 400 handshakes a second from forged addresses never finish', { skip, timeout: 60000 }, async (t) => {
  const relay = await startRelay(['--metrics', '0']);
  t.after(() => relay.stop());
  // Far longer than the client needs to connect.
  const flood = await startFlood(relay, { rate: 400, seconds: 5 });
  t.after(() => flood.stop());
  // The flood has filled the places Retry leaves to unvalidated clients.
  await waitFor(() => relay.stderr().includes('asking new clients to validate their address (Retry)'), {
    timeoutMs: 10000, what: 'handshake pressure',
  });
  const started = Date.now();
  const client = addOnClient(t, relay.url('/'), relay.certHash);
  await connected(client);
  const tookMs = Date.now() - started;
  t.diagnostic(`connected in ${tookMs} ms under the flood`);
  assert.equal(client.connectionAttempts(), 1, 'the first attempt got in');
  const done = await flood.waitForEvent((e) => e.event === 'done', { timeoutMs: 20000, what: 'the end of the flood' });
  assert.ok(done.sent >= 1900, JSON.stringify(done));
  // Past the few places Retry leaves to unvalidated clients, the forged sources heard only Retries.
  assert.ok(done.retries > done.sent * 0.8, JSON.stringify(done));
  assert.ok(await metric(relay, 'retries_sent_total') >= done.retries, 'the Retries are counted');
});

test('one address holds no more connections and sessions than its bounds', { skip, timeout: 60000 }, async (t) => {
  const cases = [
    { flags: ['--max-connections-per-address', '2'], refusal: /transport error 0x2\): too many connections from this address/, log: 'QUIC server: refusing a connection from 127.0.0.1' },
    { flags: ['--max-sessions-per-address', '2'], refusal: /relay answered status 429/, log: 'refused with 429: the address holds 2 sessions' },
  ];
  for (const { flags, refusal, log } of cases) {
    const relay = await startRelay(flags);
    t.after(() => relay.stop());
    const first = await startPeer(relay);
    t.after(() => first.stop());
    const second = await startPeer(relay);
    t.after(() => second.stop());
    await assert.rejects(startPeer(relay), refusal, flags.join(' '));
    assert.ok(relay.stderr().includes(log), `${flags.join(' ')}: ${relay.stderr()}`);
    // The two in place are untouched, and a place that frees is taken again.
    first.command('register 52:54:00:10:00:01');
    await first.waitForEvent((e) => e.event === 'assigned', { what: 'the first peer registered' });
    await second.stop();
    const again = await waitFor(async () => {
      try {
        return await startPeer(relay);
      } catch {
        return null;
      }
    }, { timeoutMs: 10000, intervalMs: 100, what: `a place after one left (${flags.join(' ')})` });
    t.after(() => again.stop());
  }
});

test('an origin not on the list is refused with 403; listed ones and the add-on connect', { skip, timeout: 60000 }, async (t) => {
  const relay = await startRelay(['--allow-origin', 'https://vm.example', '--allow-origin', 'http://127.0.0.1:8000']);
  t.after(() => relay.stop());
  const events = await sendRequests(relay, [
    ['/', 'https://evil.example'],
    ['/', 'https://vm.example'],
    ['/', 'HTTP://127.0.0.1:8000'],
    ['/', 'http://127.0.0.1:8001'],
  ]);
  assert.deepEqual(responses(events), [[0, 403], [1, 200], [2, 200], [3, 403]]);
  assert.deepEqual(assignedIndexes(events), [1, 2]);
  assert.ok(relay.stderr().includes('refused with 403: origin https://evil.example not allowed'));
  // The add-on sends no origin: it is not a browser page.
  await connected(addOnClient(t, relay.url('/'), relay.certHash));
});

test('with tokens given, a request needs one of them in its query; none is ever logged', { skip, timeout: 60000 }, async (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'relay-tokens-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const file = path.join(dir, 'tokens');
  fs.writeFileSync(file, '# lab tokens\nfile-token-5d1e0c\n');
  const relay = await startRelay(['--token-file', file, '--metrics', '0'], { env: { TORVANE_RELAY_TOKENS: 'env-token-77ab, other-token-9f' } });
  t.after(() => relay.stop());
  const events = await sendRequests(relay, [
    ['/'],
    ['/?token=wrong-token-0000'],
    ['/?token=file-token-5d1e0c'],
    ['/?x=1&token=env-token-77ab'],
    ['/?token=file-token-5d1e0'],
  ]);
  assert.deepEqual(responses(events), [[0, 401], [1, 403], [2, 200], [3, 200], [4, 403]]);
  assert.equal(await metric(relay, 'sessions_refused_total{cause="no_token"}'), 1);
  assert.equal(await metric(relay, 'sessions_refused_total{cause="wrong_token"}'), 2);
  // The add-on passes its URL unchanged, token and all.
  await connected(addOnClient(t, relay.url('/?token=other-token-9f'), relay.certHash));
  const refused = addOnClient(t, relay.url('/?token=nope'), relay.certHash);
  await waitFor(() => refused.connectionAttempts() >= 1 && relay.stderr().includes('refused with 403: unknown token'), { what: "the add-on's refusal" });
  assert.notEqual(refused.status(), ConnectionStatus.Connected);
  for (const secret of ['file-token-5d1e0c', 'env-token-77ab', 'other-token-9f', 'wrong-token-0000', 'nope']) {
    assert.equal(relay.stderr().includes(secret), false, `${secret} logged`);
  }
  assert.ok(relay.stderr().includes('a token asked for in the URL\'s query (3 known)'));
});

test('a request head above the bound is refused alone; the connection and its sessions go on', { skip, timeout: 60000 }, async (t) => {
  const relay = await startRelay();
  t.after(() => relay.stop());
  const events = await sendRequests(relay, [
    ['/'],
    ['/', '', 40000], // a HEADERS frame announcing more than 16 KiB
    ['/', '', 20000], // a smaller frame whose fields decode to more
    ['/'],
  ]);
  assert.deepEqual(responses(events), [[0, 200], [1, 431], [2, 431], [3, 200]]);
  assert.deepEqual(assignedIndexes(events), [0, 3]);
  assert.equal(events.at(-1).connection, 'open');
  assert.ok(relay.stderr().includes('refused with 431: request headers too large'));
});

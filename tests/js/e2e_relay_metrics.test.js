'use strict';
// The relay's metrics, scraped over HTTP from the real relay process: its counters and gauges
// move with what it does (a client registers, a Register is refused, a session ends), the page
// is the Prometheus text format, and an address it cannot serve on stops it with the reason.

const test = require('node:test');
const assert = require('node:assert/strict');
const http = require('node:http');
const net = require('node:net');
const { spawnSync } = require('node:child_process');
const { WebTransportClient, ConnectionStatus } = require('../../lib/index.js');
const { startRelay, waitFor, notBuilt, relayPath } = require('./helpers/relay.js');
const { startPeer, peerNotBuilt } = require('./helpers/relay_peer.js');

const PEER_MAC = '52:54:00:77:77:01';

function get(port, path) {
  return new Promise((resolve, reject) => {
    const request = http.get({ host: '127.0.0.1', port, path, timeout: 5000, agent: false }, (response) => {
      let body = '';
      response.setEncoding('utf8');
      response.on('data', (d) => { body += d; });
      response.on('end', () => resolve({ status: response.statusCode, type: response.headers['content-type'], body }));
    });
    request.on('timeout', () => request.destroy(new Error(`no answer from ${path} within 5 s`)));
    request.on('error', reject);
  });
}

// The page's samples as a map from `name` or `name{labels}` to their value.
async function scrape(relay) {
  const page = await get(relay.metricsPort, '/metrics');
  assert.equal(page.status, 200);
  const samples = new Map();
  for (const line of page.body.split('\n')) {
    if (line === '' || line.startsWith('#')) continue;
    const match = /^([a-zA-Z_:][a-zA-Z0-9_:]*(?:\{[^}]*\})?) (\S+)$/.exec(line);
    assert.ok(match, `not a sample line: ${line}`);
    samples.set(match[1], Number(match[2]));
  }
  return { samples, page };
}

const relayValue = (samples, name) => {
  const value = samples.get(`torvane_relay_${name}`);
  assert.notEqual(value, undefined, `no sample torvane_relay_${name}`);
  return value;
};

test('the relay serves its counters at /metrics and they follow what it does', { skip: notBuilt || peerNotBuilt, timeout: 60000 }, async (t) => {
  const relay = await startRelay(['--metrics', '127.0.0.1:0']);
  t.after(() => relay.stop());
  assert.ok(Number.isInteger(relay.metricsPort) && relay.metricsPort > 0, relay.firstLine);
  const logLine = `metrics at http://127.0.0.1:${relay.metricsPort}/metrics`;
  await waitFor(() => relay.stderr().includes(logLine), { what: logLine });

  const { samples: before, page } = await scrape(relay);
  assert.match(page.type, /^text\/plain/);
  assert.match(page.body, /# TYPE torvane_relay_drops_total counter/);
  for (const name of ['sessions', 'connections', 'addresses_in_use', 'registrations_total', 'datagrams_in_total']) {
    assert.equal(relayValue(before, name), 0, name);
  }
  assert.equal(relayValue(before, 'addresses'), 253);

  // A client of the add-on registers, and a peer of our own registers a MAC of its choosing.
  const client = new WebTransportClient(relay.url('/'), relay.certHash);
  t.after(() => client.shutdown());
  await waitFor(() => client.status() === ConnectionStatus.Connected, { timeoutMs: 15000, what: 'registration' });
  const peer = await startPeer(relay);
  t.after(() => peer.stop());
  peer.command(`register ${PEER_MAC}`);
  await peer.waitForEvent((e) => e.event === 'assigned', { what: "the peer's Assigned" });

  const { samples: registered } = await scrape(relay);
  assert.equal(relayValue(registered, 'registrations_total'), 2);
  assert.equal(relayValue(registered, 'sessions_opened_total'), 2);
  assert.equal(relayValue(registered, 'sessions'), 2);
  assert.equal(relayValue(registered, 'addresses_in_use'), 2);
  assert.equal(relayValue(registered, 'macs_known'), 2);
  assert.equal(relayValue(registered, 'connections'), 2);
  assert.equal(relayValue(registered, 'handshakes'), 0);
  assert.ok(relayValue(registered, 'datagrams_in_total') >= 2);
  assert.ok(relayValue(registered, 'bytes_in_total') > relayValue(registered, 'datagrams_in_total'));
  assert.ok(relayValue(registered, 'datagrams_out_total') >= 2, 'the Assigned answers');
  assert.ok(relayValue(registered, 'bytes_out_total') > 0);

  // A refused Register counts under its cause, and under no other.
  peer.command('register ff:ff:ff:ff:ff:ff');
  await waitFor(() => relay.stderr().includes('Register for ff:ff:ff:ff:ff:ff refused: not a unicast MAC'), { what: 'the refusal' });
  const { samples: refused } = await scrape(relay);
  const drops = [...refused].filter(([name]) => name.startsWith('torvane_relay_drops_total{'));
  assert.deepEqual(drops.filter(([, value]) => value !== 0), [['torvane_relay_drops_total{cause="register_not_unicast"}', 1]]);
  assert.ok(drops.length >= 10, 'every cause has its sample, zero or not');
  assert.equal(relayValue(refused, 'registrations_total'), 2);

  // The peer leaves: its session and its address are no longer held, the counts stay.
  await peer.stop();
  const left = await waitFor(async () => {
    const { samples } = await scrape(relay);
    return relayValue(samples, 'sessions') === 1 ? samples : null;
  }, { intervalMs: 50, what: 'the peer session to end' });
  assert.equal(relayValue(left, 'sessions_closed_total'), 1);
  assert.equal(relayValue(left, 'addresses_in_use'), 1);
  assert.equal(relayValue(left, 'registrations_total'), 2);

  assert.equal((await get(relay.metricsPort, '/')).status, 404, 'only /metrics is served');
});

test('metrics are off unless asked for', { skip: notBuilt }, async () => {
  const relay = await startRelay();
  assert.deepEqual(Object.keys(JSON.parse(relay.firstLine)), ['port', 'certHash']);
  assert.equal(await relay.stop(), 0);
  assert.match(relay.stderr(), /listening on/);
  assert.doesNotMatch(relay.stderr(), /metrics at/);
});

test('a metrics address the relay cannot serve on stops it with the reason', { skip: notBuilt }, async (t) => {
  const holder = net.createServer();
  await new Promise((resolve) => holder.listen(0, '127.0.0.1', resolve));
  t.after(() => holder.close());
  const taken = holder.address().port;
  const cases = [
    { args: ['--metrics', 'nowhere'], code: 2, reason: 'metrics address "nowhere" is not ADDRESS:PORT' },
    { args: ['--metrics', '70000'], code: 2, reason: 'has no port from 0 to 65535' },
    { args: ['--metrics', String(taken)], code: 1, reason: `cannot serve metrics on 127.0.0.1:${taken}: Address already in use` },
    { args: ['--metrics', '192.0.2.1:9464'], code: 1, reason: 'cannot serve metrics on 192.0.2.1:9464: Cannot assign requested address' },
  ];
  for (const { args, code, reason } of cases) {
    const run = spawnSync(relayPath, ['--listen', '127.0.0.1:0', ...args], { encoding: 'utf8', timeout: 10000 });
    assert.equal(run.status, code, `${args.join(' ')}: ${run.stderr}`);
    assert.ok(run.stderr.includes(reason), `${args.join(' ')}: ${run.stderr}`);
    assert.equal(run.stdout, '', 'no JSON line: the relay never served');
  }
});

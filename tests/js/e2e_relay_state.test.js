'use strict';
// A relay with a state folder restarted on its port: it presents the same certificate, so its
// pinned clients come back; it answers their old connection's packets with a stateless reset,
// so they notice at once rather than at their idle time-out; and each gets the address it had,
// whatever order they come back in. Figures measured here are printed as test diagnostics.

const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { startRelay, waitFor, notBuilt, relayPath } = require('./helpers/relay.js');
const {
  twoClientsOfAStatefulRelay, registeredClient, isConnected,
} = require('./helpers/stateful_relay.js');

const IDLE_TIMEOUT_MS = 30000;
// Well under the idle time-out: the first backoff step (2 s) and a handshake, with room to spare.
const BACK_WITHIN_MS = 10000;

// One frame from the client: the packet a restarted relay answers with a reset. A VM sends
// such frames all the time; an idle client sends its keep-alive within 10 s instead.
const nudge = (client) => client.call('send', Buffer.alloc(60, 0xff));

async function backWithItsAddress(t, { client, mac, ip }, relay, since) {
  await waitFor(async () => (await isConnected(client)) && (await client.call('connectionAttempts')) >= 2,
    { timeoutMs: BACK_WITHIN_MS, intervalMs: 10, what: `${mac} connected again` });
  const took = Date.now() - since;
  assert.equal(await client.call('assignedIp'), ip, `${mac} keeps its address`);
  assert.ok(relay.stderr().includes(`assigned ${mac} -> ${ip}`));
  return took;
}

test('a relay SIGKILLed and restarted with its state folder: clients reset at once, same addresses', { skip: notBuilt, timeout: 60000 }, async (t) => {
  const { first, a, b, restart } = await twoClientsOfAStatefulRelay(t);
  assert.deepEqual([a.ip, b.ip].sort(), ['10.0.0.2', '10.0.0.3']);

  first.kill('SIGKILL');
  assert.equal(await first.exited, 'SIGKILL');
  const second = await restart();
  const restartedAt = Date.now();
  assert.equal(second.port, first.port);
  assert.equal(second.certHash, first.certHash, 'the same certificate, so pinned clients come back');

  // A newcomer first: the addresses leased to the two clients not yet back are not its.
  const newcomer = await registeredClient(t, second, second.certHash);
  assert.equal(newcomer.ip, '10.0.0.4');

  // Then the old clients, in the opposite order of their first registration.
  const took = [];
  for (const old of [b, a]) {
    const nudgedAt = Date.now();
    await nudge(old.client);
    const lost = await old.client.waitForLog('[WebTransport] Connection lost: ', { timeoutMs: 5000 });
    assert.match(lost, /connection reset by peer \(stateless reset\)/);
    took.push(await backWithItsAddress(t, old, second, nudgedAt));
  }

  assert.ok(Date.now() - restartedAt < IDLE_TIMEOUT_MS, 'well before the idle time-out');
  t.diagnostic(`SIGKILL: Connected again ${took.join(' ms and ')} ms after each client's first packet to the restarted relay`);
});

test('a relay SIGTERMed and restarted with its state folder gives each client its address back', { skip: notBuilt, timeout: 60000 }, async (t) => {
  const { first, a, b, restart } = await twoClientsOfAStatefulRelay(t);

  assert.equal(await first.stop(), 0);
  const second = await restart();
  const restartedAt = Date.now();
  assert.equal(second.certHash, first.certHash);
  await waitFor(() => second.stderr().includes('2 lease(s) loaded'), { what: 'the lease log' });
  await waitFor(() => /certificate sha-256 \w+ \(kept in /.test(second.stderr()), { what: 'the certificate log' });

  const [tookA, tookB] = await Promise.all([
    backWithItsAddress(t, a, second, restartedAt), backWithItsAddress(t, b, second, restartedAt),
  ]);
  t.diagnostic(`SIGTERM: Connected again ${tookA} ms and ${tookB} ms after the restart`);
});

test('an idle client of a SIGKILLed relay is reset by its next keep-alive, not its idle time-out', { skip: notBuilt, timeout: 60000 }, async (t) => {
  const { first, a, restart } = await twoClientsOfAStatefulRelay(t);
  first.kill('SIGKILL');
  await first.exited;
  const killedAt = Date.now();
  const second = await restart();

  // Nothing sent by the test: the keep-alive PING, after 10 s of quiet, meets the reset.
  const lost = await a.client.waitForLog('[WebTransport] Connection lost: ', { timeoutMs: 20000 });
  assert.match(lost, /stateless reset/);
  const took = await backWithItsAddress(t, a, second, killedAt);
  assert.ok(took < IDLE_TIMEOUT_MS - 5000, `back after ${took} ms, before the idle time-out`);
  t.diagnostic(`idle client: Connected again ${took} ms after the kill`);
});

function tempFolder(t) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'torvane-relay-state-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

test('a state folder that cannot be made stops the start with a clear error', { skip: notBuilt }, (t) => {
  const dir = tempFolder(t);
  fs.writeFileSync(path.join(dir, 'plain'), 'x');
  const run = spawnSync(relayPath, ['--listen', '127.0.0.1:0', '--state-dir', path.join(dir, 'plain', 'state')],
    { encoding: 'utf8', timeout: 10000 });
  assert.equal(run.status, 1);
  assert.equal(run.stdout, '', 'no JSON line');
  assert.match(run.stderr, /error torvane::relay\] no state folder: cannot create state folder .*plain\/state/);
});

test('a lease file that does not parse is kept aside and the relay starts with no leases', { skip: notBuilt }, async (t) => {
  const dir = tempFolder(t);
  fs.writeFileSync(path.join(dir, 'leases.json'), '{"version":1,"leases":[');
  const relay = await startRelay(['--state-dir', dir]);
  t.after(() => relay.stop());
  await waitFor(() => relay.stderr().includes('does not parse'), { what: 'the error line' });
  assert.match(relay.stderr(), /error torvane::relay\] lease file .*leases\.json does not parse \(not JSON\); kept aside as .*leases\.json\.bad-\d{8}T\d{6}Z; starting with no leases/);
  const aside = fs.readdirSync(dir).filter((name) => name.startsWith('leases.json.bad-'));
  assert.equal(aside.length, 1);
  assert.equal(fs.readFileSync(path.join(dir, aside[0]), 'utf8'), '{"version":1,"leases":[');
  assert.equal((fs.statSync(path.join(dir, 'key.pem')).mode & 0o777), 0o600);
  // A clean stop writes a fresh, empty table.
  assert.equal(await relay.stop(), 0);
  assert.deepEqual(JSON.parse(fs.readFileSync(path.join(dir, 'leases.json'), 'utf8')), { version: 1, leases: [] });
});

'use strict';
// The relay goes away and comes back on the same port with the same certificate: the client
// notices the lost session, waits its backoff, reconnects by itself and registers again with the
// same MAC, getting the same address.

const test = require('node:test');
const assert = require('node:assert/strict');
const { ConnectionStatus } = require('../../lib/index.js');
const { startRelay, waitFor, notBuilt } = require('./helpers/relay.js');
const { registeredClientOfRestartableRelay } = require('./helpers/restart_fixture.js');

test('a relay restarted after SIGTERM gets the client back', { skip: notBuilt, timeout: 60000 }, async (t) => {
  const { certificate, first, client, mac } = await registeredClientOfRestartableRelay(t);
  const ip = await client.call('assignedIp');
  assert.equal(ip, '10.0.0.2');
  await waitFor(() => first.stderr().includes(`assigned ${mac} -> 10.0.0.2`), { what: 'the assignment log' });

  // A clean shutdown closes the session, so the client learns of it at once.
  assert.equal(await first.stop(), 0);
  const lost = await client.waitForLog('[WebTransport] Connection lost: ', { timeoutMs: 5000 });
  // The reason is the relay's own, from its session close.
  assert.match(lost, /relay shutting down/);
  await client.waitForLog('[WebTransport] Scheduling reconnection in 2s...');
  assert.equal(await client.call('isConnected'), false);

  const second = await startRelay(['--listen', `127.0.0.1:${first.port}`, ...certificate.relayArgs]);
  t.after(() => second.stop());
  assert.equal(second.port, first.port);
  assert.equal(second.certHash, first.certHash);

  await waitFor(async () => (await client.call('status')) === ConnectionStatus.Connected
    && (await client.call('connectionAttempts')) >= 2,
  { timeoutMs: 20000, intervalMs: 10, what: 'registration with the restarted relay' });
  await client.waitForLog('[WebTransport] Reconnection attempt 2 (delay was 4s)...');
  assert.equal(await client.call('macAddress'), mac);
  assert.equal(await client.call('assignedIp'), ip);
  await waitFor(() => second.stderr().includes(`assigned ${mac} -> 10.0.0.2`), { what: 'the assignment log' });
});

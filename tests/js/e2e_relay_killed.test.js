'use strict';
// A relay killed outright closes nothing: the client finds out through its idle time-out, then
// reconnects to the relay started again in its place. The time-out is 30 s, counted from the
// client's first unanswered packet, its next keep-alive (every 10 s): so up to 40 s. The one slow test of the suite; it
// runs in a file of its own so that the others go on beside it.

const test = require('node:test');
const assert = require('node:assert/strict');
const { ConnectionStatus } = require('../../lib/index.js');
const { startRelay, waitFor, notBuilt } = require('./helpers/relay.js');
const { registeredClientOfRestartableRelay } = require('./helpers/restart_fixture.js');

const IDLE_TIMEOUT_MS = 30000;
const KEEP_ALIVE_MS = 10000;

test('a client outlives a relay killed with SIGKILL', { skip: notBuilt, timeout: IDLE_TIMEOUT_MS + KEEP_ALIVE_MS + 40000 }, async (t) => {
  const { certificate, first, client, mac } = await registeredClientOfRestartableRelay(t);

  first.kill('SIGKILL');
  assert.equal(await first.exited, 'SIGKILL');
  const killedAt = Date.now();
  const second = await startRelay(['--listen', `127.0.0.1:${first.port}`, ...certificate.relayArgs]);
  t.after(() => second.stop());

  await client.waitForLog('[WebTransport] Connection lost: ', { timeoutMs: IDLE_TIMEOUT_MS + KEEP_ALIVE_MS + 15000 });
  // Nothing told the client before its own time-out; a keep-alive never reached the dead relay.
  assert.ok(Date.now() - killedAt >= IDLE_TIMEOUT_MS - 1000, 'noticed by the idle time-out');
  await waitFor(async () => (await client.call('status')) === ConnectionStatus.Connected
    && (await client.call('connectionAttempts')) >= 2,
  { timeoutMs: 15000, intervalMs: 10, what: 'registration with the new relay' });
  assert.equal(await client.call('macAddress'), mac);
  assert.equal(await client.call('assignedIp'), '10.0.0.2');
});

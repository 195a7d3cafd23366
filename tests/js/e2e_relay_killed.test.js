'use strict';
// A relay killed outright closes nothing. Started again on its port with the same certificate
// and key (--cert/--key), it derives the same stateless reset secret from the key, so it answers
// the client's next packet for the old connection with a reset the client recognises: here the
// keep-alive PING the client sends after 10 s of quiet, well before the 30 s idle time-out.
// The client then reconnects after its first backoff step.

const test = require('node:test');
const assert = require('node:assert/strict');
const { ConnectionStatus } = require('../../lib/index.js');
const { startRelay, waitFor, notBuilt } = require('./helpers/relay.js');
const { registeredClientOfRestartableRelay } = require('./helpers/restart_fixture.js');

const IDLE_TIMEOUT_MS = 30000;
const KEEP_ALIVE_MS = 10000;
const FIRST_BACKOFF_MS = 2000;

test('a client of a relay killed with SIGKILL is reset by the relay started in its place', { skip: notBuilt, timeout: IDLE_TIMEOUT_MS + 30000 }, async (t) => {
  const { certificate, first, client, mac } = await registeredClientOfRestartableRelay(t);

  first.kill('SIGKILL');
  assert.equal(await first.exited, 'SIGKILL');
  const killedAt = Date.now();
  const second = await startRelay(['--listen', `127.0.0.1:${first.port}`, ...certificate.relayArgs]);
  t.after(() => second.stop());

  const lost = await client.waitForLog('[WebTransport] Connection lost: ', { timeoutMs: KEEP_ALIVE_MS + 10000 });
  assert.match(lost, /connection reset by peer \(stateless reset\)/);
  const noticedAfter = Date.now() - killedAt;
  assert.ok(noticedAfter < IDLE_TIMEOUT_MS - 5000, `noticed after ${noticedAfter} ms, not by the idle time-out`);
  await waitFor(async () => (await client.call('status')) === ConnectionStatus.Connected
    && (await client.call('connectionAttempts')) >= 2,
  { timeoutMs: FIRST_BACKOFF_MS + 8000, intervalMs: 10, what: 'registration with the new relay' });
  assert.equal(await client.call('macAddress'), mac);
  assert.equal(await client.call('assignedIp'), '10.0.0.2');
  t.diagnostic(`noticed ${noticedAfter} ms after the kill; Connected again ${Date.now() - killedAt} ms after it`);
});

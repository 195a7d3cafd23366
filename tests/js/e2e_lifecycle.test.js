'use strict';
// How a client's worker ends while a session is running: shutdown() is seen at the next turn of
// the session loop; a client released to the garbage collector leaves its worker without a
// sending end. Either way the relay sees the session close.

const test = require('node:test');
const assert = require('node:assert/strict');
const { ConnectionStatus } = require('../../lib/index.js');
const { startRelay, waitFor, notBuilt } = require('./helpers/relay.js');
const { startClientProcess } = require('./helpers/client_process.js');

async function registeredClient(t, relay, options) {
  const client = await startClientProcess(relay.url('/'), relay.certHash, options);
  t.after(() => client.stop());
  await waitFor(async () => (await client.call('status')) === ConnectionStatus.Connected,
    { timeoutMs: 15000, intervalMs: 10, what: 'registration' });
  return client;
}

function closedSessionsIn(relay) {
  return relay.stderr().split('\n').filter((line) => / session \d+ from .* closed: /.test(line));
}

test('shutdown during a session', { skip: notBuilt, concurrency: true }, async (t) => {
  await t.test('ends the worker after the current event and closes the session', async (tt) => {
    const relay = await startRelay();
    tt.after(() => relay.stop());
    const client = await registeredClient(tt, relay);

    await client.call('shutdown');
    await client.waitForLog('[WebTransport] Shutdown requested during connection');
    await waitFor(async () => (await client.call('send', Buffer.alloc(60))) === false,
      { intervalMs: 10, what: 'send to refuse' });
    assert.equal(await client.call('connectionAttempts'), 1);
    assert.equal(client.logLines('[WebTransport] Reconnection attempt').length, 0);
    const [closed] = await waitFor(() => closedSessionsIn(relay), { what: 'the relay to see the close' });
    assert.ok(closed.split('closed: ')[1].trim().length > 0, closed);
  });

  await t.test('a released client ends its worker', async (tt) => {
    const relay = await startRelay();
    tt.after(() => relay.stop());
    const client = await registeredClient(tt, relay, { execArgv: ['--expose-gc'] });

    await client.call('release');
    // The finalizer runs at a collection; collect until the worker has noticed.
    await waitFor(async () => {
      await client.call('gc');
      return client.log().includes('[WebTransport] TX channel disconnected');
    }, { intervalMs: 20, what: 'TX channel disconnected' });
    await waitFor(() => closedSessionsIn(relay).length === 1, { what: 'the relay to see the close' });
    assert.equal(client.logLines('[WebTransport] Reconnection attempt').length, 0);
  });
});

'use strict';
// URLs that can never reach a relay: each connect fails with a readable reason in the log, the
// client stays Disconnected and tries again after the backoff.

const test = require('node:test');
const assert = require('node:assert/strict');
const dgram = require('node:dgram');
const { ConnectionStatus } = require('../../lib/index.js');
const { waitFor } = require('./helpers/relay.js');
const { startClientProcess } = require('./helpers/client_process.js');

const FAILED = '[WebTransport] Connection failed: ';

// A loopback UDP port nobody listens on: taken from the system, then let go.
async function closedPort() {
  const socket = dgram.createSocket('udp4');
  await new Promise((resolve) => socket.bind(0, '127.0.0.1', resolve));
  const { port } = socket.address();
  await new Promise((resolve) => socket.close(resolve));
  return port;
}

test('unusable relay URLs', { concurrency: true }, async (t) => {
  const cases = [
    { url: 'not a url', reason: /url/i },
    { url: 'http://127.0.0.1:1/', reason: /https|scheme/i },
    { url: 'https://nonexistent.invalid/', reason: /resolv|name|host/i },
    { url: `https://127.0.0.1:${await closedPort()}/`, reason: /refused|unreachable|timed out|time-out/i },
  ];
  await Promise.all(cases.map(({ url, reason }) => t.test(url, async (tt) => {
    const client = await startClientProcess(url, '00'.repeat(32));
    tt.after(() => client.stop());
    // A closed port may be noticed only by the handshake time-out (10 s); the retry follows 2 s
    // later.
    await waitFor(async () => (await client.call('connectionAttempts')) >= 2,
      { timeoutMs: 30000, intervalMs: 20, what: 'a second attempt' });
    assert.equal(await client.call('status'), ConnectionStatus.Disconnected);
    const lines = client.logLines(FAILED);
    assert.ok(lines.length >= 1, client.log());
    const text = lines[0].slice(lines[0].indexOf(FAILED) + FAILED.length);
    assert.match(text, reason, lines[0]);
    assert.ok(text.trim().length > 3, 'a reason a person can read');
    await client.waitForLog('[WebTransport] Reconnection attempt 2 (delay was 4s)...');
  })));
});

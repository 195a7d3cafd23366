'use strict';
// The start of every relay-restart test: a relay with a certificate kept on disk (so a second
// relay can take its place with the same hash), and a client in its own process, pinned to it
// and registered. Everything is stopped when the test ends.

const { ConnectionStatus } = require('../../../lib/index.js');
const { startRelay, waitFor } = require('./relay.js');
const { makeCertificate } = require('./certs.js');
const { startClientProcess } = require('./client_process.js');

async function registeredClientOfRestartableRelay(t) {
  const certificate = makeCertificate();
  t.after(() => certificate.remove());
  const first = await startRelay(certificate.relayArgs);
  t.after(() => first.stop());
  const client = await startClientProcess(first.url('/'), certificate.hash);
  t.after(() => client.stop());
  await waitFor(async () => (await client.call('status')) === ConnectionStatus.Connected,
    { timeoutMs: 15000, intervalMs: 10, what: 'registration' });
  const mac = await client.call('macAddress');
  return { certificate, first, client, mac };
}

module.exports = { registeredClientOfRestartableRelay };

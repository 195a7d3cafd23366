'use strict';
// Which relay certificates a client accepts. Pinned by hash: the hash must match, the key must be
// ECDSA P-256 and the validity period at most 14 days and under way. Without a hash: a chain to
// the system's roots, which our self-signed relay does not have. A refused certificate is a
// failed connect, logged with its reason and retried after the backoff.

const test = require('node:test');
const assert = require('node:assert/strict');
const { WebTransportClient, ConnectionStatus } = require('../../lib/index.js');
const { startRelay, waitFor, notBuilt } = require('./helpers/relay.js');
const { makeCertificate } = require('./helpers/certs.js');
const { startClientProcess } = require('./helpers/client_process.js');

const FAILED = '[WebTransport] Connection failed: ';
// The first retry follows a 2 s wait.
const RETRY_TIMEOUT = 15000;

// Starts a relay with the certificate (or an ephemeral one), connects a client pinning `hash` (the
// relay's own when undefined, none when null), and checks that two attempts fail for `reason`
// while the status never leaves Disconnected.
async function expectRefused(t, { certificate, hash, reason }) {
  const relay = await startRelay(certificate ? certificate.relayArgs : []);
  t.after(() => relay.stop());
  const pinned = hash === undefined ? relay.certHash : hash;
  const client = await startClientProcess(relay.url('/'), pinned);
  t.after(() => client.stop());

  const statuses = new Set();
  await waitFor(async () => {
    statuses.add(await client.call('status'));
    return (await client.call('connectionAttempts')) >= 2;
  }, { timeoutMs: RETRY_TIMEOUT, intervalMs: 20, what: 'a second connection attempt' });
  assert.deepEqual([...statuses], [ConnectionStatus.Disconnected]);
  assert.equal(await client.call('isConnected'), false);

  const line = await client.waitForLog(FAILED);
  const text = line.slice(line.indexOf(FAILED) + FAILED.length);
  assert.match(text, reason, `the reason in: ${line}`);
  await client.waitForLog('[WebTransport] Reconnection attempt 2 (delay was 4s)...');
  assert.ok(!client.log().includes('[WebTransport] Scheduling reconnection in'), 'a refused connect is no lost session');
}

test('refused certificates', { skip: notBuilt, concurrency: true }, async (t) => {
  const certificates = {
    fifteenDays: makeCertificate({ days: 15 }),
    rsa: makeCertificate({ days: 13, key: 'rsa-2048' }),
    p384: makeCertificate({ days: 13, key: 'ecdsa-p384' }),
    expired: makeCertificate({ days: 1, expired: true }),
    notYetValid: makeCertificate({ days: 1, notYetValid: true }),
  };
  t.after(() => Object.values(certificates).forEach((c) => c.remove()));
  const other = makeCertificate();
  t.after(() => other.remove());

  const cases = [
    { name: 'a pinned hash of another certificate', hash: other.hash, reason: /certificate hash mismatch/ },
    { name: 'a validity period of 15 days', certificate: certificates.fifteenDays, reason: /longer than 14 days/ },
    { name: 'an RSA key', certificate: certificates.rsa, reason: /not ECDSA P-256/ },
    { name: 'an ECDSA P-384 key', certificate: certificates.p384, reason: /not ECDSA P-256/ },
    { name: 'an expired certificate', certificate: certificates.expired, reason: /expired/ },
    { name: 'a certificate not yet valid', certificate: certificates.notYetValid, reason: /not yet valid/ },
    { name: 'standard validation of the self-signed relay', hash: null, reason: /certificate|trust|verif/i },
  ];
  await Promise.all(cases.map(({ name, certificate, hash, reason }) => t.test(name, async (tt) => {
    await expectRefused(tt, { certificate, hash, reason });
  })));
});

test('a certificate valid for exactly 14 days is accepted, loaded from PEM files', { skip: notBuilt }, async (t) => {
  const certificate = makeCertificate({ days: 14 });
  t.after(() => certificate.remove());
  const relay = await startRelay(certificate.relayArgs);
  t.after(() => relay.stop());
  assert.equal(relay.certHash, certificate.hash);

  // Colon-separated upper-case pairs name the same digest.
  const written = certificate.hash.toUpperCase().match(/../g).join(':');
  const client = new WebTransportClient(relay.url('/'), written);
  t.after(() => client.shutdown());
  await waitFor(() => client.status() === ConnectionStatus.Connected, { timeoutMs: 15000, what: 'registration' });
  assert.equal(client.connectionAttempts(), 1);
});

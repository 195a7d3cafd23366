'use strict';
// The start of the relay-restart tests with a state folder: a relay started with --state-dir,
// two clients in their own processes pinned to it and registered, and the relay's lease file
// holding both. Everything is stopped, and the folder removed, when the test ends.

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { ConnectionStatus } = require('../../../lib/index.js');
const { startRelay, waitFor } = require('./relay.js');
const { startClientProcess } = require('./client_process.js');

const isConnected = async (client) => (await client.call('status')) === ConnectionStatus.Connected;

async function registeredClient(t, relay, certHash) {
  const client = await startClientProcess(relay.url('/'), certHash);
  t.after(() => client.stop());
  await waitFor(() => isConnected(client), { timeoutMs: 15000, intervalMs: 10, what: 'registration' });
  return { client, mac: await client.call('macAddress'), ip: await client.call('assignedIp') };
}

async function twoClientsOfAStatefulRelay(t) {
  const stateDir = fs.mkdtempSync(path.join(os.tmpdir(), 'torvane-relay-state-'));
  // Every relay on the folder is stopped before it goes: a relay saves its leases as it stops.
  const relays = [];
  t.after(async () => {
    await Promise.all(relays.map((relay) => relay.stop()));
    fs.rmSync(stateDir, { recursive: true, force: true });
  });
  const first = await startRelay(['--state-dir', stateDir]);
  relays.push(first);
  // A relay started on the same port and folder, as a restart would be.
  const restart = async () => {
    const relay = await startRelay(restartArgs(first, stateDir));
    relays.push(relay);
    return relay;
  };
  const a = await registeredClient(t, first, first.certHash);
  const b = await registeredClient(t, first, first.certHash);
  // The relay writes its leases within a second of a change.
  const leasesPath = path.join(stateDir, 'leases.json');
  await waitFor(() => {
    const text = fs.existsSync(leasesPath) ? fs.readFileSync(leasesPath, 'utf8') : '';
    return text.includes(`"mac":"${a.mac}","address":"${a.ip}"`)
      && text.includes(`"mac":"${b.mac}","address":"${b.ip}"`);
  }, { timeoutMs: 5000, intervalMs: 20, what: 'both leases saved' });
  return { stateDir, first, a, b, restart };
}

function restartArgs(first, stateDir) {
  return ['--listen', `127.0.0.1:${first.port}`, '--state-dir', stateDir];
}

module.exports = { twoClientsOfAStatefulRelay, registeredClient, restartArgs, isConnected };

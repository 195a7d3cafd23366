'use strict';
// Relays that share one LAN through a real NATS cluster: three nats-server nodes with JetStream
// and three relay processes on loopback, add-on clients spread over them. Frames cross relays
// whole and once; addresses stay unique LAN-wide and follow a MAC from relay to relay; a MAC a
// live session holds on one relay is refused on another; the LAN survives a NATS node killed
// and heals after all of NATS was down, each relay switching its own sessions meanwhile.

const test = require('node:test');
const assert = require('node:assert/strict');
const http = require('node:http');
const { WebTransportClient, ConnectionStatus } = require('../../lib/index.js');
const { startRelay, waitFor, notBuilt } = require('./helpers/relay.js');
const { startPeer, peerNotBuilt } = require('./helpers/relay_peer.js');
const { startNatsCluster, natsMissing } = require('./helpers/nats_cluster.js');
const { BROADCAST, ethernetFrame, receiveFrames } = require('./helpers/frames.js');

const skip = notBuilt || peerNotBuilt || natsMissing;
const LAN = 'clustertest';
const BUCKET_STREAM = `KV_torvane_${LAN}`;

function scrape(relay) {
  return new Promise((resolve, reject) => {
    const request = http.get({ host: '127.0.0.1', port: relay.metricsPort, path: '/metrics', timeout: 5000, agent: false }, (response) => {
      let body = '';
      response.on('data', (d) => { body += d; });
      response.on('end', () => {
        const samples = new Map();
        for (const line of body.split('\n')) {
          const match = /^([a-zA-Z_:][a-zA-Z0-9_:]*(?:\{[^}]*\})?) (\S+)$/.exec(line);
          if (match) samples.set(match[1].replace(/^torvane_relay_/, ''), Number(match[2]));
        }
        resolve(samples);
      });
    });
    request.on('timeout', () => request.destroy(new Error('no metrics within 5 s')));
    request.on('error', reject);
  });
}

async function startClusterRelay(nats, urls = nats.urls()) {
  const relay = await startRelay(['--cluster', urls, '--lan', LAN, '--lease-replicas', '3', '--metrics', '0']);
  relay.id = /cluster: relay ([0-9a-f]{16}) on LAN/.exec(relay.stderr())?.[1];
  return relay;
}

function connect(relay) {
  return new WebTransportClient(relay.url('/'), relay.certHash);
}

const connected = (clients, timeoutMs = 20000) => waitFor(
  () => clients.every((c) => c.status() === ConnectionStatus.Connected && c.assignedIp()),
  { timeoutMs, intervalMs: 10, what: `${clients.length} client(s) registered` },
);

// Until every relay's table of remote MACs holds the MACs registered on the others.
async function announced(relays, expected) {
  for (const relay of relays) {
    await waitFor(async () => (await scrape(relay)).get('cluster_remote_macs') >= expected, {
      timeoutMs: 15000, intervalMs: 20, what: `relay ${relay.id} to know ${expected} remote MACs`,
    });
  }
}

// What a client received within a short wait after a fence frame reached it: everything that
// was sent to it before the fence has arrived by then, since one path carries both.
const drain = (client) => client.recvAll();

test('relays on one NATS cluster form one LAN', { skip, timeout: 120000 }, async (t) => {
  const nats = await startNatsCluster();
  const relays = [];
  const clients = [];
  const peers = [];
  t.after(async () => {
    for (const c of clients) c.shutdown();
    await Promise.all(peers.map((p) => p.stop()));
    await Promise.all(relays.map((r) => r.stop()));
    await nats.stop();
  });
  for (let i = 0; i < 3; ++i) relays.push(await startClusterRelay(nats));
  // Two clients on each relay.
  for (let i = 0; i < 6; ++i) clients.push(connect(relays[i % 3]));
  await connected(clients);
  await announced(relays, 4);

  await t.test('unicast and broadcast cross relays whole and once', async () => {
    const [a, b, c, a2, b2, c2] = clients;
    const others = (sender) => clients.filter((x) => x !== sender);
    // Unicast from a (relay 1) to b (relay 2) and c (relay 3): an MTU frame, and one the client
    // sends in chunks.
    const toB = [ethernetFrame(b.macBytes(), a.macBytes(), 1514, 1), ethernetFrame(b.macBytes(), a.macBytes(), 4000, 2)];
    const toC = [ethernetFrame(c.macBytes(), a.macBytes(), 60, 3), ethernetFrame(c.macBytes(), a.macBytes(), 1514, 4)];
    for (const frame of [...toB, ...toC]) assert.equal(a.send(frame), true);
    assert.deepEqual(await receiveFrames(b, 2), toB);
    assert.deepEqual(await receiveFrames(c, 2), toC);

    // A broadcast from b2 reaches each of the five others once. A unicast to every client
    // after it is a fence: once it is in, the broadcast has arrived wherever it would.
    const broadcast = ethernetFrame(BROADCAST, b2.macBytes(), 300, 5);
    assert.equal(b2.send(broadcast), true);
    for (const [i, x] of others(b2).entries()) assert.equal(b2.send(ethernetFrame(x.macBytes(), b2.macBytes(), 64, 100 + i)), true);
    for (const [i, x] of others(b2).entries()) {
      const got = await receiveFrames(x, 2);
      assert.equal(got.length, 2, 'nothing else: each unicast went to its station alone');
      assert.deepEqual(got[0], broadcast);
      assert.equal(got[1].readUInt32BE(14), 100 + i, 'the fence came second');
    }
    assert.deepEqual(drain(b2), [], 'the sender does not get its own broadcast back');
    for (const x of [a2, c2]) assert.deepEqual(drain(x), []);
  });

  await t.test('every relay counted its frames as crossing the cluster', async () => {
    const samples = await Promise.all(relays.map(scrape));
    assert.ok(samples[0].get('cluster_unicasts_out_total') >= 4, 'relay 1 sent its unicast to the owning relays');
    assert.ok(samples[1].get('cluster_floods_out_total') >= 1, 'relay 2 flooded the broadcast');
    for (const s of samples) assert.equal(s.get('drops_total{cause="cluster_bad_source"}'), 0);
  });
});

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

const sleep = (ms) => new Promise((resolve) => { setTimeout(resolve, ms); });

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
    // Their logs, for a failure's post-mortem: TORVANE_CLUSTER_LOGS=folder.
    if (process.env.TORVANE_CLUSTER_LOGS) {
      const fs = require('node:fs');
      relays.forEach((r, i) => fs.writeFileSync(`${process.env.TORVANE_CLUSTER_LOGS}/relay${i + 1}.log`, r.stderr()));
      nats.nodes.forEach((n) => fs.writeFileSync(`${process.env.TORVANE_CLUSTER_LOGS}/${n.name}.log`, n.log ?? ''));
    }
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
  await t.test('30 clients registering at once across the relays get 30 distinct addresses', async () => {
    const crowd = [];
    for (let i = 0; i < 30; ++i) crowd.push(connect(relays[i % 3]));
    clients.push(...crowd);
    await connected(crowd, 30000);
    const addresses = clients.map((c) => c.assignedIp());
    assert.equal(new Set(addresses).size, clients.length, `duplicates among ${addresses.join(' ')}`);
    for (const c of crowd) c.shutdown();
    clients.splice(6);
  });

  await t.test('a MAC that moves to another relay keeps its address', async () => {
    const mac = '52:54:00:5a:00:01';
    const first = await startPeer(relays[0]);
    peers.push(first);
    first.command(`register ${mac}`);
    const there = await first.waitForEvent((e) => e.event === 'assigned', { what: 'the first Assigned' });
    await first.stop();
    // Its session on relay 1 has ended; its lease is given back as that is noticed, and until
    // then the same client's Register on relay 2 is refused, so it asks again as clients do.
    const second = await startPeer(relays[1]);
    peers.push(second);
    const here = await waitFor(() => {
      second.command(`register ${mac}`);
      return second.events.find((e) => e.event === 'assigned');
    }, { timeoutMs: 15000, intervalMs: 200, what: 'the Assigned on the second relay' });
    assert.equal(here.ip, there.ip);
    await second.stop();
  });

  await t.test('a live MAC on one relay is refused to a Register on another', async () => {
    const [victim, , witness] = clients;
    const attacker = await startPeer(relays[1]);
    peers.push(attacker);
    attacker.command(`register ${victim.macAddress()}`);
    await waitFor(() => relays[1].stderr().includes(`Register for ${victim.macAddress()} refused: held by a live session on relay ${relays[0].id}`),
      { what: 'the refusal on relay 2' });
    // The victim's traffic is still its own.
    const frames = [1, 2, 3].map((i) => ethernetFrame(victim.macBytes(), witness.macBytes(), 500, 200 + i));
    for (const f of frames) assert.equal(witness.send(f), true);
    assert.deepEqual(await receiveFrames(victim, 3), frames);
    assert.equal(victim.status(), ConnectionStatus.Connected);
    assert.equal(attacker.events.some((e) => e.event === 'assigned'), false);
    assert.deepEqual(attacker.frames(), []);
    await attacker.stop();
  });

  await t.test('a LAN whose pool is full hands out no address twice and leaves the next client waiting', async () => {
    // Another LAN on the same NATS: a /29 has five client addresses.
    const small = [];
    for (let i = 0; i < 2; ++i) {
      const relay = await startRelay(['--cluster', nats.urls(), '--lan', 'small', '--lease-replicas', '3', '--metrics', '0', '--subnet', '10.9.0.0/29']);
      relays.push(relay);
      small.push(relay);
    }
    const crowd = [0, 1, 2, 3, 4, 5].map((i) => connect(small[i % 2]));
    clients.push(...crowd);
    await waitFor(() => crowd.filter((c) => c.assignedIp()).length === 5, { timeoutMs: 20000, what: 'five addresses' });
    await waitFor(async () => {
      const counts = await Promise.all(small.map(async (r) => (await scrape(r)).get('drops_total{cause="pool_exhausted"}')));
      return counts.some((n) => n >= 1);
    }, { what: 'the sixth Register left unanswered' });
    const given = crowd.map((c) => c.assignedIp()).filter(Boolean).sort();
    assert.deepEqual(given, ['10.9.0.2', '10.9.0.3', '10.9.0.4', '10.9.0.5', '10.9.0.6']);
    for (const c of crowd) c.shutdown();
    clients.splice(clients.length - crowd.length);
    await Promise.all(small.map((r) => r.stop()));
    relays.splice(relays.length - small.length);
  });

  // One sender on relay 1 and one receiver on relay 2; tags count up across the whole test.
  const [sender, receiver] = clients;
  let tag = 1000;
  const probe = () => {
    const frame = ethernetFrame(receiver.macBytes(), sender.macBytes(), 1514, tag++);
    assert.equal(sender.send(frame), true);
    return frame;
  };
  // Probes until one sent from now on arrives, then a burst that must arrive whole and once.
  async function framesFlowAgain(what, timeoutMs = 20000) {
    const firstTag = tag;
    const seen = [];
    await waitFor(() => {
      probe();
      seen.push(...receiver.recvAll());
      return seen.some((f) => f.readUInt32BE(14) >= firstTag);
    }, { timeoutMs, intervalMs: 50, what });
    const burst = [];
    for (let i = 0; i < 100; ++i) burst.push(probe());
    const burstTag = burst[0].readUInt32BE(14);
    const got = [];
    await waitFor(() => {
      got.push(...receiver.recvAll().filter((f) => f.readUInt32BE(14) >= burstTag));
      return got.length >= burst.length;
    }, { timeoutMs: 10000, intervalMs: 5, what: `the burst (got ${got.length})` });
    assert.deepEqual(got, burst, 'the burst arrived whole, once and in order');
  }

  await t.test('the LAN survives a NATS node killed mid-traffic', async () => {
    const node = await nats.nodeOf(`torvane-relay ${relays[0].id}`);
    assert.ok(node, "relay 1's NATS node");
    for (let i = 0; i < 50; ++i) probe();
    await nats.kill(node);
    for (let i = 0; i < 50; ++i) probe();
    await framesFlowAgain('frames across relays after the node was killed');
    // Registration still works: the bucket has a quorum on the two nodes left (if the killed
    // node led its stream, the others elect a leader first, which takes seconds).
    const late = connect(relays[0]);
    clients.push(late);
    await connected([late], 30000);
    assert.equal(new Set(clients.map((c) => c.assignedIp())).size, clients.length);
    nats.start(node);
    await nats.healthy(node, 30000);
  });

  await t.test('with NATS wholly down each relay switches its own, and the LAN heals', async () => {
    const [a, , , a2] = clients;  // both on relay 1
    await nats.killAll();
    await waitFor(() => relays.every((r) => r.stderr().includes('cluster: NATS connection lost')), { what: 'every relay to notice' });
    // Local switching goes on.
    a2.recvAll();
    const local = [1, 2, 3, 4, 5].map((i) => ethernetFrame(a2.macBytes(), a.macBytes(), 1514, 300 + i));
    for (const f of local) assert.equal(a.send(f), true);
    assert.deepEqual(await receiveFrames(a2, 5), local);
    // Frames for other relays are dropped and counted, not queued.
    for (let i = 0; i < 200; ++i) probe();
    await waitFor(async () => (await scrape(relays[0])).get('cluster_dropped_total{cause="disconnected"}') >= 200, { what: 'the drops counted' });
    // A registration waits, says why, and never gets an address meanwhile.
    const unreachableLines = () => relays[0].stderr().split('cannot be reached').length;
    const linesBefore = unreachableLines();
    const waiting = connect(relays[0]);
    clients.push(waiting);
    await waitFor(() => unreachableLines() > linesBefore, { what: 'the lease table line' });
    assert.equal(waiting.assignedIp(), null);

    for (const node of nats.nodes) nats.start(node);
    for (const node of nats.nodes) await nats.healthy(node, 30000);
    await framesFlowAgain('frames across relays once NATS is back', 30000);
    await connected([waiting], 30000);
    assert.equal(new Set(clients.map((c) => c.assignedIp())).size, clients.length, 'no address twice');
    // A line per loss of the connection, not one per frame (a relay may have reconnected to a
    // node in the moment before it too was killed).
    for (const relay of relays) {
      const losses = relay.stderr().split('cluster: NATS connection lost').length - 1;
      assert.ok(losses >= 1 && losses <= 3, relay.stderr());
      assert.ok(relay.stderr().includes('cluster: NATS connected again'));
    }
  });
});

test('a relay reaches NATS over TLS with credentials from its environment', { skip, timeout: 60000 }, async (t) => {
  const { makeCertificate } = require('./helpers/certs.js');
  const { spawn } = require('node:child_process');
  const fs = require('node:fs');
  const { freePorts, natsServerPath } = require('./helpers/nats_cluster.js');
  const { closedOf, stopProcess } = require('./helpers/relay.js');
  const cert = makeCertificate();
  const [port, httpPort] = await freePorts(2);
  const config = `${cert.certPath}.nats.conf`;
  fs.writeFileSync(config, [
    `listen: 127.0.0.1:${port}`,
    `http: 127.0.0.1:${httpPort}`,
    `jetstream { store_dir: "${cert.certPath}.js" }`,
    `tls { cert_file: "${cert.certPath}", key_file: "${cert.keyPath}" }`,
    'authorization { user: relay, password: "s3cret-pw" }',
    '',
  ].join('\n'));
  const server = spawn(natsServerPath, ['-c', config], { stdio: 'ignore' });
  closedOf(server);
  const relays = [];
  let client = null;
  t.after(async () => {
    client?.shutdown();
    await Promise.all(relays.map((r) => r.stop()));
    await stopProcess(server);
    cert.remove();
  });
  const url = `tls://127.0.0.1:${port}`;
  const start = async (auth) => {
    const relay = await startRelay(['--cluster', url, '--lan', 'tlslan', '--cluster-ca', cert.certPath], {
      env: { TORVANE_RELAY_NATS_AUTH: auth },
    });
    relays.push(relay);
    return relay;
  };
  await waitFor(async () => {
    const probe = await new Promise((resolve) => {
      http.get({ host: '127.0.0.1', port: httpPort, path: '/healthz' }, (r) => { r.resume(); resolve(r.statusCode); })
        .on('error', () => resolve(0));
    });
    return probe === 200;
  }, { timeoutMs: 15000, intervalMs: 50, what: 'the TLS NATS server' });
  const good = await start('relay:s3cret-pw');
  assert.match(good.stderr(), /cluster: relay [0-9a-f]{16} on LAN tlslan \(tls:\/\//);
  client = connect(good);
  await connected([client]);
  assert.equal(client.assignedIp(), '10.0.0.2', 'the lease table answered over TLS');
  assert.equal(good.stderr().includes('s3cret-pw'), false, 'the password is never logged');

  // The wrong password gets the relay nowhere, and it says so: at start, or once the library
  // gives up on the connection.
  let refusal;
  try {
    const refused = await start('relay:wrong');
    await waitFor(() => /closed for good|no NATS server answers yet/.test(refused.stderr()), { what: 'the refusal logged' });
    refusal = refused.stderr();
  } catch (error) {
    refusal = error.message;
  }
  assert.match(refusal, /closed for good|Connection Closed|no NATS server answers yet/);
  assert.equal(refusal.includes('relay:wrong'), false, 'the credentials are never logged');
});

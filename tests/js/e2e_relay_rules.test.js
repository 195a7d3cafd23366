'use strict';
// The relay's rules against a hostile session, tried on the real relay process with add-on
// clients as the victims and torvane-test-peer, a client of our own transport, as the attacker:
// a live client keeps its MAC, its address and its traffic; spoofed frames go nowhere; a
// session that never registers is closed; a session whose MAC is taken over after it fell
// silent is closed with a reason its client logs; the relay logs under its own target.

const test = require('node:test');
const assert = require('node:assert/strict');
const { WebTransportClient, ConnectionStatus } = require('../../lib/index.js');
const { startRelay, waitFor, notBuilt } = require('./helpers/relay.js');
const { startPeer, peerNotBuilt } = require('./helpers/relay_peer.js');
const { startClientProcess } = require('./helpers/client_process.js');
const { BROADCAST, ethernetFrame, receiveFrames } = require('./helpers/frames.js');

const skip = notBuilt || peerNotBuilt;
const ATTACKER_MAC = '52:54:00:66:66:66';
const BROADCAST_TEXT = 'ff:ff:ff:ff:ff:ff';

async function connectedClient(t, relay) {
  const client = new WebTransportClient(relay.url('/'), relay.certHash);
  t.after(() => client.shutdown());
  await waitFor(() => client.status() === ConnectionStatus.Connected, { timeoutMs: 15000, what: 'registration' });
  return client;
}

const relayLogHas = (relay, text, what) => waitFor(() => relay.stderr().includes(text), { what: what ?? text });

test('a live client keeps its MAC, its address and its traffic against a hostile session', { skip, timeout: 60000 }, async (t) => {
  const relay = await startRelay();
  t.after(() => relay.stop());
  const victim = await connectedClient(t, relay);
  const other = await connectedClient(t, relay);
  const victimMac = victim.macAddress();
  const otherMac = other.macAddress();
  const attacker = await startPeer(relay);
  t.after(() => attacker.stop());

  // Unregistered, it asks for the victim's MAC, a broadcast MAC, and sends frames as the victim.
  attacker.command(`register ${victimMac}`);
  await relayLogHas(relay, `Register for ${victimMac} refused: held by session`);
  // One cause logs once a second, so each group or zero MAC is asked for until its line shows.
  for (const mac of [BROADCAST_TEXT, '01:00:5e:00:00:01', '00:00:00:00:00:00']) {
    await waitFor(() => {
      attacker.command(`register ${mac}`);
      return relay.stderr().includes(`Register for ${mac} refused: not a unicast MAC`);
    }, { timeoutMs: 5000, intervalMs: 100, what: `the refusal of ${mac}` });
  }
  attacker.command(`frames 20 ${otherMac} ${victimMac} 60`);
  await relayLogHas(relay, 'frame dropped: not registered');
  assert.equal(attacker.events.some((e) => e.event === 'assigned'), false);

  // Registered under a MAC of its own, it spoofs the victim's as a source: whole, chunked and
  // flooded. Its last frame, with its own source, is a fence: once the other client has it,
  // the relay has handled every spoofed frame before it.
  attacker.command(`register ${ATTACKER_MAC}`);
  const assigned = await attacker.waitForEvent((e) => e.event === 'assigned', { what: "the attacker's Assigned" });
  assert.equal(assigned.ip, '10.0.0.4');
  attacker.command(`frames 100 ${otherMac} ${victimMac} 60`);
  attacker.command(`frames 5 ${otherMac} ${victimMac} 3000`);
  attacker.command(`frames 100 ${BROADCAST_TEXT} ${victimMac} 60`);
  attacker.command(`frames 1 ${otherMac} ${ATTACKER_MAC} 60`);
  const fenced = await receiveFrames(other, 1);
  assert.equal(fenced.length, 1, 'the spoofed frames went nowhere');
  assert.equal(fenced[0].subarray(6, 12).toString('hex'), ATTACKER_MAC.replaceAll(':', ''));
  assert.equal(victim.recvAll().length, 0, 'the flooded spoofs did not reach the victim either');
  await relayLogHas(relay, `frame dropped: source ${victimMac} belongs to session`);

  // The other client's unicast to the victim goes to the victim alone.
  for (let i = 0; i < 200; ++i) assert.equal(other.send(ethernetFrame(victim.macBytes(), other.macBytes(), 100, i)), true);
  const toVictim = await receiveFrames(victim, 200);
  assert.deepEqual(toVictim.map((f) => f.readUInt32BE(14)), [...Array(200).keys()]);
  // A broadcast as a fence for the attacker: it gets that, and nothing that was the victim's.
  assert.equal(other.send(ethernetFrame(BROADCAST, other.macBytes(), 60, 999)), true);
  await attacker.waitForEvent((e) => e.event === 'frame' && e.destination === BROADCAST_TEXT, { what: 'the broadcast fence' });
  assert.deepEqual(attacker.frames().filter((f) => f.destination === victimMac), []);

  assert.equal(victim.status(), ConnectionStatus.Connected);
  assert.equal(victim.assignedIp(), '10.0.0.2');
  assert.equal(victim.connectionAttempts(), 1);
});

test('with --max-learned-macs a session may bridge that many more machines, and no more', { skip, timeout: 30000 }, async (t) => {
  const relay = await startRelay(['--max-learned-macs', '1']);
  t.after(() => relay.stop());
  const client = await connectedClient(t, relay);
  const bridge = await startPeer(relay);
  t.after(() => bridge.stop());
  bridge.command(`register ${ATTACKER_MAC}`);
  await bridge.waitForEvent((e) => e.event === 'assigned', { what: "the bridge's Assigned" });

  const guest = '02:00:00:00:00:01';
  const second = '02:00:00:00:00:02';
  bridge.command(`frames 1 ${BROADCAST_TEXT} ${guest} 60`);
  bridge.command(`frames 1 ${BROADCAST_TEXT} ${second} 60`);
  bridge.command(`frames 1 ${BROADCAST_TEXT} ${ATTACKER_MAC} 60`);  // a fence
  const flooded = await receiveFrames(client, 2);
  assert.deepEqual(flooded.map((f) => f.subarray(6, 12).toString('hex')), ['020000000001', ATTACKER_MAC.replaceAll(':', '')]);
  await relayLogHas(relay, `frame dropped: source ${second} is not its own and it may learn 1 MAC(s)`);

  // The guest is known behind the bridge: unicast to it goes there.
  assert.equal(client.send(ethernetFrame([2, 0, 0, 0, 0, 1], client.macBytes(), 60, 7)), true);
  const reply = await bridge.waitForEvent((e) => e.event === 'frame' && e.destination === guest, { what: 'the unicast to the guest' });
  assert.equal(reply.number, 7);
});

test('a session that never registers is closed after the grace, heartbeats or not', { skip, timeout: 30000 }, async (t) => {
  const relay = await startRelay(['--register-grace', '2']);
  t.after(() => relay.stop());
  const idler = await startPeer(relay);
  t.after(() => idler.stop());
  const opened = Date.now();
  let beats = 0;
  const heartbeats = setInterval(() => { if (beats++ < 100) idler.command('heartbeat'); }, 200);
  t.after(() => clearInterval(heartbeats));
  const closed = await idler.waitForEvent((e) => e.event === 'closed', { timeoutMs: 15000, what: 'the close' });
  assert.match(closed.reason, /relay closed the session \(code 3: not registered in time\)/);
  assert.ok(Date.now() - opened >= 1500, 'not before the grace');
  assert.ok(beats >= 5, 'heartbeats were flowing');
  await relayLogHas(relay, 'closed: not registered within 2 s');
});

test('a MAC whose session fell silent goes to the newcomer, and the old session is closed with a reason its client logs', { skip, timeout: 60000 }, async (t) => {
  // Two seconds, below the 15 s heartbeat period, so that the client's session falls silent
  // between its heartbeats: what a shorter --takeover-after gives up.
  const relay = await startRelay(['--takeover-after', '2']);
  t.after(() => relay.stop());
  const client = await startClientProcess(relay.url('/'), relay.certHash);
  t.after(() => client.stop());
  await waitFor(async () => (await client.call('status')) === ConnectionStatus.Connected, { timeoutMs: 15000, what: 'registration' });
  const mac = await client.call('macAddress');

  const newcomer = await startPeer(relay);
  t.after(() => newcomer.stop());
  let registers = 0;
  const asking = setInterval(() => { if (registers++ < 60) newcomer.command(`register ${mac}`); }, 250);
  t.after(() => clearInterval(asking));
  const assigned = await newcomer.waitForEvent((e) => e.event === 'assigned', { timeoutMs: 20000, what: 'the takeover' });
  assert.equal(assigned.ip, '10.0.0.2', 'the address went with the MAC');
  await relayLogHas(relay, `taken over by session`);

  const lost = await client.waitForLog('[WebTransport] Connection lost: ');
  assert.match(lost, /relay closed the session \(code 4: MAC registered by a newer session\)/);
  // It reconnects; while the newcomer is heard from, its MAC is not handed back.
  await waitFor(async () => (await client.call('connectionAttempts')) >= 2, { timeoutMs: 15000, what: 'the reconnection' });
  await relayLogHas(relay, `Register for ${mac} refused: held by session`, "the returning client's refusal");
});

test('the relay logs under its own target, the transport included', { skip, timeout: 30000 }, async (t) => {
  const relay = await startRelay(['--log-level', 'debug']);
  t.after(() => relay.stop());
  const peer = await startPeer(relay);
  await peer.stop();
  await relayLogHas(relay, 'QUIC connection with 127.0.0.1:', "the transport's debug line");
  const lines = relay.stderr().split('\n').filter(Boolean);
  for (const line of lines) assert.match(line, /^\[\S+ \w+ torvane::relay\] /);
});

// The relay's session id of the attacker, from its "assigned" line.
function sessionAssigned(relay, mac) {
  const line = relay.stderr().split('\n').find((l) => l.includes(`: assigned ${mac} -> `));
  return line ? Number(/session (\d+): assigned/.exec(line)[1]) : null;
}

// What the client received, sorted by destination: its own unicast and the broadcasts.
function takeByDestination(client, into) {
  const own = client.macAddress().replaceAll(':', '');
  for (const frame of client.recvAll()) {
    const destination = frame.subarray(0, 6).toString('hex');
    if (destination === own) into.unicast.push(frame.readUInt32BE(14));
    else if (destination === 'ffffffffffff') into.broadcast++;
  }
  return into;
}

test('a flood of partial frames past the relay-wide budget costs the flooder its own, and a pair\'s chunked frames all arrive', { skip, timeout: 60000 }, async (t) => {
  const relay = await startRelay(['--reassembly-budget', '1']);
  t.after(() => relay.stop());
  const sender = await connectedClient(t, relay);
  const receiver = await connectedClient(t, relay);
  const attacker = await startPeer(relay);
  t.after(() => attacker.stop());
  attacker.command(`register ${ATTACKER_MAC}`);
  await attacker.waitForEvent((e) => e.event === 'assigned', { what: "the attacker's Assigned" });
  const attackerSession = sessionAssigned(relay, ATTACKER_MAC);

  // Bare 5-byte chunks, each announcing 255: about 8 KB held apiece, 24 MB in all against a
  // budget of 1 MiB. The pair's chunked frames go through while the budget is full.
  attacker.command('chunks 3000 255 0');
  for (let i = 0; i < 100; ++i) assert.equal(sender.send(ethernetFrame(receiver.macBytes(), sender.macBytes(), 3000, i)), true);
  const frames = await receiveFrames(receiver, 100, { timeoutMs: 20000 });
  assert.deepEqual(frames.map((f) => f.readUInt32BE(14)), [...Array(100).keys()]);

  await attacker.waitForEvent((e) => e.event === 'sent' && e.chunks === 3000, { timeoutMs: 20000, what: 'the chunk flood' });
  await relayLogHas(relay, `session ${attackerSession}: partial frame dropped: the relay's reassembly budget of 1024 KiB is full`);
  const budgetLines = relay.stderr().split('\n').filter((l) => l.includes("reassembly budget of"));
  for (const line of budgetLines) assert.match(line, new RegExp(`session ${attackerSession}: `), 'only the flooder loses partial frames');
  assert.equal(receiver.status(), ConnectionStatus.Connected);
});

test('a broadcast flood is held to the storm-control rate, and a bystander pair still gets its frames', { skip, timeout: 60000 }, async (t) => {
  const FLOOD_RATE = 200;
  const FLOOD_SECONDS = 2;
  const relay = await startRelay(['--flood-rate', String(FLOOD_RATE)]);
  t.after(() => relay.stop());
  const sender = await connectedClient(t, relay);
  const receiver = await connectedClient(t, relay);
  const attacker = await startPeer(relay);
  t.after(() => attacker.stop());
  attacker.command(`register ${ATTACKER_MAC}`);
  await attacker.waitForEvent((e) => e.event === 'assigned', { what: "the attacker's Assigned" });

  attacker.command(`flood ${FLOOD_SECONDS} ${BROADCAST_TEXT} ${ATTACKER_MAC} 60`);
  await relayLogHas(relay, `flooded frame dropped: over its storm-control rate of ${FLOOD_RATE} broadcast`);
  // While the flood goes on: 200 unicast frames, one every 5 ms.
  const got = { unicast: [], broadcast: 0 };
  for (let i = 0; i < 200; ++i) {
    assert.equal(sender.send(ethernetFrame(receiver.macBytes(), sender.macBytes(), 200, i)), true);
    takeByDestination(receiver, got);
    await new Promise((resolve) => { setTimeout(resolve, 5); });
  }
  const flooded = await attacker.waitForEvent((e) => e.event === 'flooded', { timeoutMs: 20000, what: 'the end of the flood' });
  await waitFor(() => takeByDestination(receiver, got).unicast.length >= 200, { timeoutMs: 5000, what: 'the unicast frames' }).catch(() => {});
  takeByDestination(receiver, got);

  // A loopback path loses nothing by itself; a relay overwhelmed by the flood would lose most.
  assert.ok(got.unicast.length >= 190, `the pair got ${got.unicast.length} of 200`);
  // One second's burst, then the rate, over the flood's length and a little more.
  const allowed = FLOOD_RATE * (Math.ceil(flooded.seconds) + 1) + FLOOD_RATE;
  assert.ok(flooded.frames > allowed * 2, `the flood sent ${flooded.frames}: too few to test the limit`);
  assert.ok(got.broadcast > 0 && got.broadcast <= allowed, `the receiver got ${got.broadcast} broadcasts, at most ${allowed} allowed`);
  assert.equal(receiver.status(), ConnectionStatus.Connected);
});

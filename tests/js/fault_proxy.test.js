'use strict';
// The fault proxy the fault tests rely on, checked on its own with plain UDP sockets standing
// for the client and the relay: it forwards both ways from a port of its own, and each fault
// does what it says, reproducibly for a seed, in its own direction only.

const test = require('node:test');
const assert = require('node:assert/strict');
const dgram = require('node:dgram');
const { FaultProxy } = require('./helpers/fault_proxy.js');
const { seededRandom, randomLoss, burstLoss } = require('./helpers/fault_models.js');
const { waitFor } = require('./helpers/relay.js');

async function udpEnd() {
  const socket = dgram.createSocket('udp4');
  await new Promise((resolve) => socket.bind(0, '127.0.0.1', resolve));
  const received = [];
  socket.on('message', (packet, from) => received.push({ n: packet.readUInt32BE(0), from: from.port, at: performance.now() }));
  return { socket, received, port: socket.address().port, close: () => socket.close() };
}

// A client and a relay end, and a proxy between them; the relay end answers to whatever port
// the proxy forwards from.
async function setUp(t, options = {}) {
  const relay = await udpEnd();
  const client = await udpEnd();
  const proxy = await FaultProxy.start({ target: { port: relay.port }, ...options });
  t.after(() => { proxy.close(); relay.close(); client.close(); });
  const packet = (n) => { const b = Buffer.alloc(64); b.writeUInt32BE(n, 0); return b; };
  return {
    relay,
    client,
    proxy,
    toRelay: (n) => client.socket.send(packet(n), proxy.port, '127.0.0.1'),
    // The relay answers the source the proxy used last.
    toClient: (n) => relay.socket.send(packet(n), relay.received[relay.received.length - 1].from, '127.0.0.1'),
  };
}

async function sendAll(send, count) {
  // A pause every few packets, so that no socket buffer overflows on the way.
  for (let i = 0; i < count; i++) {
    send(i);
    if (i % 10 === 9) await new Promise((r) => setTimeout(r, 1));
  }
}

test('forwards both ways from a port of its own and counts what it forwarded', async (t) => {
  const { relay, client, proxy, toRelay, toClient } = await setUp(t);
  toRelay(1);
  await waitFor(() => relay.received.length === 1, { what: 'the packet at the relay' });
  assert.notEqual(relay.received[0].from, client.port);
  assert.deepEqual(proxy.counters().upstreamPorts, [relay.received[0].from]);
  toClient(2);
  await waitFor(() => client.received.length === 1, { what: 'the answer at the client' });
  assert.equal(client.received[0].from, proxy.port);
  const counters = proxy.counters();
  assert.equal(counters.toRelay.seen, 1);
  assert.equal(counters.toRelay.forwarded, 1);
  assert.equal(counters.toClient.forwarded, 1);
});

test('random loss drops its share in its own direction only, the same packets for the same seed', async (t) => {
  const runs = [];
  for (const seed of [5, 5, 6]) {
    const { relay, client, proxy, toRelay, toClient } = await setUp(t, { seed });
    toRelay(0);
    await waitFor(() => relay.received.length === 1, { what: 'the first packet' });
    proxy.configure('toRelay', { loss: 0.25 });
    await sendAll((n) => toRelay(n + 1), 2000);
    await sendAll(toClient, 500);
    const counters = await waitFor(() => {
      const c = proxy.counters();
      return c.toRelay.seen === 2001 && c.toClient.seen === 500 && c.toRelay.queued === 0 && c;
    }, { what: 'every packet through the proxy' });
    await waitFor(() => relay.received.length === counters.toRelay.forwarded && client.received.length === 500,
      { what: 'every forwarded packet at its end' });
    assert.equal(counters.toClient.dropped.loss, 0);
    assert.ok(Math.abs(counters.toRelay.dropped.loss / 2000 - 0.25) < 0.04, `dropped ${counters.toRelay.dropped.loss} of 2000`);
    runs.push(relay.received.map((r) => r.n).sort((a, b) => a - b).join(','));
  }
  assert.equal(runs[0], runs[1]);
  assert.notEqual(runs[0], runs[2]);
});

test('burst loss gives the mean loss in bursts of the mean length', () => {
  for (const { meanBurst, meanLoss } of [{ meanBurst: 10, meanLoss: 0.1 }, { meanBurst: 100, meanLoss: 0.1 }, { meanBurst: 3, meanLoss: 0.3 }]) {
    const drop = burstLoss({ meanBurst, meanLoss }, seededRandom(11));
    let lost = 0;
    let bursts = 0;
    let previous = false;
    const packets = 400000;
    for (let i = 0; i < packets; i++) {
      const d = drop();
      if (d) lost++;
      if (d && !previous) bursts++;
      previous = d;
    }
    const what = `burst ${meanBurst}, loss ${meanLoss}: ${lost} lost in ${bursts} bursts`;
    assert.ok(Math.abs(lost / packets - meanLoss) < meanLoss * 0.1, what);
    assert.ok(Math.abs(lost / bursts - meanBurst) < meanBurst * 0.15, what);
  }
  assert.throws(() => burstLoss({ meanBurst: 0.5, meanLoss: 0.1 }, Math.random), RangeError);
  assert.throws(() => randomLoss(1.5, Math.random), RangeError);
});

test('a blackhole drops everything in its direction until it is lifted', async (t) => {
  const { relay, client, proxy, toRelay, toClient } = await setUp(t);
  toRelay(0);
  await waitFor(() => relay.received.length === 1, { what: 'the first packet' });
  proxy.configure('toClient', { blackhole: true });
  for (let i = 1; i <= 20; i++) { toRelay(i); toClient(i); }
  await waitFor(() => proxy.counters().toClient.seen === 20 && relay.received.length === 21, { what: 'the packets through the proxy' });
  assert.equal(client.received.length, 0);
  assert.equal(proxy.counters().toClient.dropped.blackhole, 20);
  proxy.configure('toClient', { blackhole: false });
  toClient(21);
  await waitFor(() => client.received.length === 1, { what: 'a packet after the blackhole' });
  assert.equal(client.received[0].n, 21);
});

test('a delay holds each packet at least that long and keeps the order, also when lowered', async (t) => {
  const { relay, proxy, toRelay } = await setUp(t);
  proxy.configure('toRelay', { delayMs: 30 });
  const sentAt = [];
  for (let i = 0; i < 100; i++) {
    if (i === 50) proxy.configure('toRelay', { delayMs: 0 });
    sentAt.push(performance.now());
    toRelay(i);
    await new Promise((r) => setTimeout(r, 0.2));
  }
  await waitFor(() => relay.received.length === 100, { what: 'every delayed packet' });
  assert.deepEqual(relay.received.map((r) => r.n), [...Array(100).keys()]);
  for (let i = 0; i < 50; i++) assert.ok(relay.received[i].at - sentAt[i] >= 29, `packet ${i} after ${relay.received[i].at - sentAt[i]} ms`);
  assert.equal(proxy.counters().toRelay.queued, 0);
});

test('a full delay queue drops and counts the overflow; closing clears every timer', async (t) => {
  const { relay, proxy, toRelay } = await setUp(t, { queueCapacity: 16 });
  proxy.configure('toRelay', { delayMs: 60000 });
  for (let i = 0; i < 40; i++) toRelay(i);
  await waitFor(() => proxy.counters().toRelay.seen === 40, { what: 'the packets at the proxy' });
  const counters = proxy.counters();
  assert.equal(counters.toRelay.queued, 16);
  assert.equal(counters.toRelay.dropped.overflow, 24);
  const timers = () => process.getActiveResourcesInfo().filter((r) => r === 'Timeout').length;
  const before = timers();
  proxy.close();
  assert.equal(timers(), before - 1);
  assert.equal(relay.received.length, 0);
});

test('a rebind forwards from a new port and drops what still comes to the old one', async (t) => {
  const { relay, client, proxy, toRelay } = await setUp(t);
  toRelay(0);
  await waitFor(() => relay.received.length === 1, { what: 'the first packet' });
  const oldPort = relay.received[0].from;
  proxy.rebind();
  toRelay(1);
  await waitFor(() => relay.received.length === 2, { what: 'a packet after the rebind' });
  const newPort = relay.received[1].from;
  assert.notEqual(newPort, oldPort);
  const stale = Buffer.alloc(8);
  relay.socket.send(stale, oldPort, '127.0.0.1');
  relay.socket.send(stale, newPort, '127.0.0.1');
  await waitFor(() => proxy.counters().toClient.seen === 2, { what: 'both answers at the proxy' });
  await waitFor(() => client.received.length === 1, { what: 'the answer to the new port' });
  const counters = proxy.counters();
  assert.equal(counters.toClient.dropped.stale, 1);
  assert.equal(counters.rebinds, 1);
  assert.deepEqual(counters.upstreamPorts, [newPort]);
});

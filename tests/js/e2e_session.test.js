'use strict';
// A client's life with a real relay on 127.0.0.1: from Disconnected to Connected with an
// assigned address, frames of every size class through echo mode, and three clients switched
// by MAC.

const test = require('node:test');
const assert = require('node:assert/strict');
const { WebTransportClient, ConnectionStatus } = require('../../lib/index.js');
const { startRelay, waitFor, notBuilt } = require('./helpers/relay.js');
const { BROADCAST, ethernetFrame, numberedFrame, receiveFrames } = require('./helpers/frames.js');

const REGISTER_TIMEOUT = 15000;

async function connectedClient(t, relay) {
  const client = new WebTransportClient(relay.url('/'), relay.certHash);
  t.after(() => client.shutdown());
  await waitFor(() => client.status() === ConnectionStatus.Connected, {
    timeoutMs: REGISTER_TIMEOUT, what: 'registration',
  });
  return client;
}

test('status goes Disconnected, Connecting, Connected, and the first address is 10.0.0.2', { skip: notBuilt }, async (t) => {
  const relay = await startRelay();
  t.after(() => relay.stop());
  const client = new WebTransportClient(relay.url('/'), relay.certHash);
  t.after(() => client.shutdown());

  const seen = [client.status()];
  await waitFor(() => {
    const status = client.status();
    if (status !== seen[seen.length - 1]) seen.push(status);
    return status === ConnectionStatus.Connected;
  }, { timeoutMs: REGISTER_TIMEOUT, intervalMs: 0, what: `Connected (seen ${seen})` });

  // Connecting may pass between two polls; what was seen must still be in order.
  assert.equal(seen[0], ConnectionStatus.Disconnected);
  assert.equal(seen[seen.length - 1], ConnectionStatus.Connected);
  for (let i = 1; i < seen.length; ++i) assert.ok(seen[i] > seen[i - 1], `order of ${seen}`);
  assert.equal(client.isConnected(), true);
  assert.equal(client.isRegistered(), true);
  assert.equal(client.assignedIp(), '10.0.0.2');
  assert.deepEqual(client.assignedIpBytes(), [10, 0, 0, 2]);
  assert.equal(client.connectionAttempts(), 1);
});

test('echo mode returns frames of every size class byte for byte and in order', { skip: notBuilt }, async (t) => {
  const relay = await startRelay(['--echo']);
  t.after(() => relay.stop());
  const client = await connectedClient(t, relay);

  // Around the single-datagram limit (950), the chunk size (900) and its multiples, and the
  // largest frame 255 chunks carry.
  const sizes = [0, 1, 950, 951, 1800, 1801, 65535, 229500];
  const sent = sizes.map((size, i) => numberedFrame(i, size));
  for (const frame of sent) assert.equal(client.send(frame), true);

  const received = await receiveFrames(client, sent.length);
  assert.deepEqual(received.map((f) => f.length), sizes);
  for (let i = 0; i < sent.length; ++i) assert.ok(received[i].equals(sent[i]), `frame ${i} of ${sizes[i]} bytes`);
  assert.equal(client.recv(), null);
});

// send reads a view's own bytes: a Buffer sliced out of a larger one (as Node's pool hands out)
// and a Uint8Array at an offset into its ArrayBuffer send what they show, not what lies before.
test('echo returns the bytes of a view into a larger buffer, not those around it', { skip: notBuilt }, async (t) => {
  const relay = await startRelay(['--echo']);
  t.after(() => relay.stop());
  const client = await connectedClient(t, relay);
  const backing = numberedFrame(9, 4000);
  const views = [
    backing.subarray(17, 17 + 64),
    backing.subarray(1000, 1000 + 1514),
    new Uint8Array(backing.buffer, backing.byteOffset + 3, 950),
  ];
  for (const view of views) assert.equal(client.send(view), true);
  const received = await receiveFrames(client, views.length);
  for (let i = 0; i < views.length; ++i) assert.ok(received[i].equals(views[i]), `view ${i}`);
});

test('frames larger than 255 chunks are refused at send', { skip: notBuilt }, async (t) => {
  const relay = await startRelay(['--echo']);
  t.after(() => relay.stop());
  const client = await connectedClient(t, relay);
  assert.equal(client.send(Buffer.alloc(229501)), false);
});

test('the relay switches frames between clients by MAC', { skip: notBuilt }, async (t) => {
  const relay = await startRelay();
  t.after(() => relay.stop());
  const [a, b, c] = await Promise.all([connectedClient(t, relay), connectedClient(t, relay), connectedClient(t, relay)]);
  assert.deepEqual(new Set([a, b, c].map((x) => x.assignedIp())), new Set(['10.0.0.2', '10.0.0.3', '10.0.0.4']));

  // A broadcast from A reaches B and C, not A itself.
  const hello = ethernetFrame(BROADCAST, a.macBytes(), 60, 1);
  assert.equal(a.send(hello), true);
  const [atB] = await receiveFrames(b, 1);
  const [atC] = await receiveFrames(c, 1);
  assert.ok(atB.equals(hello));
  assert.ok(atC.equals(hello));

  // A unicast to B's MAC, small and chunked, reaches B only.
  const small = ethernetFrame(b.macBytes(), a.macBytes(), 100, 2);
  const large = ethernetFrame(b.macBytes(), a.macBytes(), 5000, 3);
  assert.equal(a.send(small), true);
  assert.equal(a.send(large), true);
  const atBAgain = await receiveFrames(b, 2);
  assert.ok(atBAgain[0].equals(small));
  assert.ok(atBAgain[1].equals(large));

  // A marker broadcast sent after the unicasts is the next thing C and A see: nothing else came
  // before it.
  const marker = ethernetFrame(BROADCAST, b.macBytes(), 60, 4);
  assert.equal(b.send(marker), true);
  for (const other of [a, c]) {
    const [next] = await receiveFrames(other, 1);
    assert.ok(next.equals(marker));
  }
  assert.deepEqual(b.recvAll(), []);
});

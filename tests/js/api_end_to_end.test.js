'use strict';
// Frames through a real relay: two clients on 127.0.0.1, switched by the relay. Shows what only a
// full round trip can: the bytes queued by send are those at the time of the call, and received
// frames come out as Buffers of their own bytes, also where they share memory. Skipped while the
// relay has not been built.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const { WebTransportClient, ConnectionStatus } = require('../../lib/index.js');
const { startRelay, relayPath, waitFor } = require('./helpers/relay.js');

const skip = fs.existsSync(relayPath) ? false : `no relay at ${relayPath}`;

function ethernetFrame(destination, source, size, fill) {
  const frame = Buffer.alloc(size, fill);
  Buffer.from(destination).copy(frame, 0);
  Buffer.from(source).copy(frame, 6);
  frame.writeUInt16BE(0x88b5, 12);  // a local experimental EtherType
  return frame;
}

async function receiveOne(client) {
  return waitFor(() => client.recv(), { what: 'a frame' });
}

test('frames between two clients through the relay', { skip, timeout: 60000 }, async (t) => {
  const relay = await startRelay();
  t.after(() => relay.stop());
  const a = new WebTransportClient(relay.url('/'), relay.certHash);
  const b = new WebTransportClient(relay.url('/'), relay.certHash);
  t.after(() => { a.shutdown(); b.shutdown(); });

  for (const c of [a, b]) {
    await waitFor(() => c.status() === ConnectionStatus.Connected, { what: 'registration', timeoutMs: 20000 });
    assert.equal(c.isRegistered(), true);
    assert.match(c.assignedIp(), /^\d+\.\d+\.\d+\.\d+$/);
    assert.equal(c.assignedIpBytes().join('.'), c.assignedIp());
  }

  const broadcast = [0xff, 0xff, 0xff, 0xff, 0xff, 0xff];
  await t.test('the bytes queued are those at the time of send', async () => {
    const frame = ethernetFrame(broadcast, a.macBytes(), 64, 0x11);
    const original = Buffer.from(frame);
    assert.equal(a.send(frame), true);
    frame.fill(0xee);  // right after send returned
    const received = await receiveOne(b);
    assert.ok(Buffer.isBuffer(received));
    assert.deepEqual(received, original);
  });

  await t.test('a chunked frame arrives whole, and recvAll hands out frames in order', async () => {
    const large = ethernetFrame(b.macBytes(), a.macBytes(), 5000, 0x22);
    const small = ethernetFrame(b.macBytes(), a.macBytes(), 60, 0x33);
    assert.equal(a.send(large), true);
    assert.equal(a.send(small), true);
    const frames = [];
    await waitFor(() => { frames.push(...b.recvAll()); return frames.length >= 2; }, { what: 'two frames' });
    assert.deepEqual(frames, [large, small]);
    assert.equal(b.recv(), null);
    assert.deepEqual(b.recvAll(), []);
  });

  await t.test('frames of one recvAll share memory, yet each is a Buffer of its own bytes', async () => {
    // More than one slab's worth of small frames, with frames around the largest shared size
    // among them.
    const sizes = [];
    for (let i = 0; i < 60; i++) sizes.push(i % 3 === 0 ? 60 : 1514);
    sizes.splice(10, 0, 16 * 1024, 16 * 1024 + 1, 20000);
    const sent = sizes.map((size, i) => ethernetFrame(b.macBytes(), a.macBytes(), size, i & 0xff));
    for (const frame of sent) {
      await waitFor(() => a.send(frame), { what: 'room in the outbound queue' });
    }
    await new Promise((resolve) => setTimeout(resolve, 200));  // let them all wait, for few calls
    const frames = [];
    await waitFor(() => { frames.push(...b.recvAll()); return frames.length >= sent.length; }, { what: 'every frame' });
    assert.equal(frames.length, sent.length);
    assert.ok(frames.every((f) => Buffer.isBuffer(f)));
    assert.ok(frames.some((f) => f.buffer.byteLength > f.length), 'small frames share a slab');
    assert.deepEqual(frames.map((f) => f.length), sizes);
    frames.forEach((f, i) => assert.ok(f.equals(sent[i]), `frame ${i} of ${sizes[i]} B`));
    // Writing into one frame leaves its neighbours in the slab alone.
    frames[1].fill(0xee);
    assert.ok(frames[0].equals(sent[0]) && frames[2].equals(sent[2]));
  });
});

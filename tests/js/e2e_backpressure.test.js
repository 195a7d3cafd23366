'use strict';
// Back-pressure through a real relay on 127.0.0.1: send() says false while the outbound queue is
// full and true again once the session has moved it on, what arrives keeps its order, and a
// sender that calls send() as fast as it returns true loses nothing it was told was accepted.

const test = require('node:test');
const assert = require('node:assert/strict');
const { WebTransportClient, ConnectionStatus } = require('../../lib/index.js');
const { startRelay, waitFor, notBuilt } = require('./helpers/relay.js');
const { ethernetFrame } = require('./helpers/frames.js');

const REGISTER_TIMEOUT = 15000;

async function connectedClient(t, relay) {
  const client = new WebTransportClient(relay.url('/'), relay.certHash);
  t.after(() => client.shutdown());
  await waitFor(() => client.status() === ConnectionStatus.Connected, {
    timeoutMs: REGISTER_TIMEOUT, what: 'registration',
  });
  return client;
}

const tagOf = (frame) => frame.readUInt32BE(14);

test('send() says false while the queue is full, true again once it drained, and order holds', { skip: notBuilt }, async (t) => {
  const relay = await startRelay(['--echo']);
  t.after(() => relay.stop());
  const client = await connectedClient(t, relay);
  const frame = ethernetFrame(client.macBytes(), client.macBytes(), 1514, 0);
  const received = [];
  const collect = () => { for (const f of client.recvAll()) received.push(tagOf(f)); };

  let next = 0;
  for (let round = 0; round < 3; ++round) {
    // Far faster than any link: the bound is reached within one synchronous run.
    let refused = false;
    for (let i = 0; i < 100000 && !refused; ++i) {
      frame.writeUInt32BE(next, 14);
      if (client.send(frame)) next += 1;
      else refused = true;
    }
    assert.ok(refused, `round ${round}: send() never said no`);
    // The session drains the queue onto the connection; send() recovers without any help.
    await waitFor(() => {
      collect();
      frame.writeUInt32BE(next, 14);
      if (!client.send(frame)) return false;
      next += 1;
      return true;
    }, { intervalMs: 1, what: `send() accepting again in round ${round}` });
  }
  await waitFor(() => { collect(); return received.length > 0 && received[received.length - 1] === next - 1; },
    { timeoutMs: 10000, intervalMs: 2, what: 'the last frame echoed' }).catch(() => {});
  collect();
  assert.ok(received.length > 0, 'nothing came back');
  for (let i = 1; i < received.length; ++i) {
    assert.ok(received[i] > received[i - 1], `frame ${received[i]} arrived after ${received[i - 1]}`);
  }
});

// Across the relay: when the receiver's connection sends more slowly than the sender's, or the
// relay itself is the slower one, the relay holds the sender's reading, and the sender's window
// and then its send() say no, instead of the relay dropping what send() had accepted.
test('every frame send() accepted arrives, in order, when the sender sends as fast as it may', { skip: notBuilt }, async (t) => {
  const relay = await startRelay();
  t.after(() => relay.stop());
  const [sender, receiver] = await Promise.all([connectedClient(t, relay), connectedClient(t, relay)]);
  // The receiver's MAC must be known to the switch, or the first frames are flooded: one frame
  // from it teaches the relay where it is.
  assert.equal(receiver.send(ethernetFrame(sender.macBytes(), receiver.macBytes(), 60, 0)), true);
  await waitFor(() => sender.recvAll().length > 0, { what: 'the receiver announced' });

  const TOTAL = 20000;
  const template = ethernetFrame(receiver.macBytes(), sender.macBytes(), 1514, 0);
  const received = [];
  let accepted = 0;
  let refusals = 0;
  const deadline = Date.now() + 60000;
  while (accepted < TOTAL && Date.now() < deadline) {
    // As fast as send() says yes; the first no hands the turn to the receiver.
    while (accepted < TOTAL) {
      template.writeUInt32BE(accepted, 14);
      if (!sender.send(template)) {
        refusals += 1;
        break;
      }
      accepted += 1;
    }
    for (const frame of receiver.recvAll()) received.push(tagOf(frame));
    await new Promise((resolve) => setImmediate(resolve));
  }
  assert.equal(accepted, TOTAL, 'the sender got all its frames accepted in time');
  await waitFor(() => {
    for (const frame of receiver.recvAll()) received.push(tagOf(frame));
    return received.length >= TOTAL;
  }, { timeoutMs: 10000, intervalMs: 2, what: `${TOTAL} frames (got ${received.length})` });

  assert.equal(received.length, TOTAL);
  const outOfOrder = received.findIndex((tag, i) => tag !== i);
  assert.equal(outOfOrder, -1, `frame ${outOfOrder} arrived as ${received[outOfOrder]}`);
  // The queue's bound was reached: the test did exercise back-pressure.
  assert.ok(refusals > 0, 'send() never said no');
});

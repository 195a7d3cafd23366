'use strict';
// The methods on a live client: receivers, argument checks, results on a fresh instance.

const test = require('node:test');
const assert = require('node:assert/strict');
const { WebTransportClient, ConnectionStatus } = require('../../lib/index.js');
const { unreachableUrl, METHOD_NAMES, UNWRAP_MESSAGE, waitForWorkerEnd } = require('./api_support.js');

const client = new WebTransportClient(unreachableUrl);
test.after(() => client.shutdown());

test('every method refuses a this that is not a client, without crashing', () => {
  const foreign = [
    ['a plain object', {}],
    ['the prototype', WebTransportClient.prototype],
    ['a Buffer', Buffer.alloc(8)],
    ['undefined', undefined],
    ['null', null],
    ['a number', 7],
    ['a function', () => {}],
    ['an object inheriting from a client', Object.create(client)],
  ];
  // onFrames too; frames() reaches the client only through it, when iterated.
  for (const name of [...METHOD_NAMES, 'onFrames']) {
    const method = WebTransportClient.prototype[name];
    for (const [what, self] of foreign) {
      assert.throws(
        () => method.call(self, Buffer.alloc(1)),
        (e) => e instanceof Error && e.message === UNWRAP_MESSAGE && e.code === 'InvalidArg',
        `${name} on ${what}`,
      );
    }
  }
  // The real instance is untouched by all this.
  assert.equal(typeof client.status(), 'number');
});

// Calls that switch between clients and foreign receivers, in every order: each call answers for
// its own receiver, never for the one called just before.
test('calls on two clients and a foreign this, interleaved, each answer for their own this', () => {
  const other = new WebTransportClient(unreachableUrl);
  try {
    const macs = new Map([[client, client.macAddress()], [other, other.macAddress()]]);
    assert.notEqual(macs.get(client), macs.get(other));
    const { macAddress } = WebTransportClient.prototype;
    const sequence = [client, client, other, client, other, other, {}, client, Object.create(other), other];
    for (const [i, self] of sequence.entries()) {
      if (macs.has(self)) {
        assert.equal(macAddress.call(self), macs.get(self), `call ${i}`);
      } else {
        assert.throws(() => macAddress.call(self), { message: UNWRAP_MESSAGE, code: 'InvalidArg' }, `call ${i}`);
      }
    }
  } finally {
    other.shutdown();
  }
});

test('send requires a Buffer or Uint8Array', () => {
  const message = 'Failed to get Buffer pointer and length';
  const refused = [undefined, 'frame', 42, null, {}, [1, 2], new ArrayBuffer(4), new Uint16Array(2),
    new Float32Array(1), new DataView(new ArrayBuffer(2)), new Uint8ClampedArray(2)];
  assert.throws(() => client.send(), { message, code: 'InvalidArg' });
  for (const value of refused) {
    assert.throws(() => client.send(value), { message, code: 'InvalidArg' }, String(value));
  }
});

test('send accepts an empty Buffer, a Buffer and a Uint8Array while the worker runs', () => {
  assert.equal(client.send(Buffer.alloc(0)), true);
  assert.equal(client.send(Buffer.from('frame')), true);
  assert.equal(client.send(new Uint8Array([1, 2, 3])), true);
  assert.equal(client.send(Buffer.alloc(951)), true);
  assert.equal(client.send(Buffer.alloc(229_500)), true);
});

test('a frame longer than 255 chunks is refused without throwing', () => {
  assert.equal(client.send(Buffer.alloc(229_501)), false);
});

test('while no session is up, send queues at most 1,024 datagrams and a chunked frame goes in whole or not at all', () => {
  const idle = new WebTransportClient(unreachableUrl);
  try {
    const oneByte = Buffer.from([7]);
    for (let i = 0; i < 1_022; i++) assert.equal(idle.send(oneByte), true, `frame ${i}`);
    assert.equal(idle.send(Buffer.alloc(1801)), false, 'three chunks do not fit in two places');
    assert.equal(idle.send(Buffer.alloc(951)), true, 'two chunks do');
    assert.equal(idle.send(oneByte), false);
    assert.equal(idle.send(Buffer.alloc(0)), false);
  } finally {
    idle.shutdown();
  }
});

test('a fresh client has no frames and no address', () => {
  const fresh = new WebTransportClient(unreachableUrl, 'zz');
  assert.equal(fresh.recv(), null);
  const all = fresh.recvAll();
  assert.ok(Array.isArray(all));
  assert.equal(all.length, 0);
  assert.equal(fresh.assignedIp(), null);
  assert.equal(fresh.assignedIpBytes(), null);
  assert.equal(fresh.shutdown(), undefined);
});

test('macAddress and macBytes agree, start 52:54 and never change', () => {
  const text = client.macAddress();
  const bytes = client.macBytes();
  assert.match(text, /^52:54(:[0-9a-f]{2}){4}$/);
  assert.ok(Array.isArray(bytes) && !Buffer.isBuffer(bytes));
  assert.equal(bytes.length, 6);
  assert.deepEqual(bytes.slice(0, 2), [82, 84]);
  assert.equal(bytes.map((b) => b.toString(16).padStart(2, '0')).join(':'), text);
  assert.equal(client.macAddress(), text);
  assert.deepEqual(client.macBytes(), bytes);
});

test('the queries return their types and status is never Error', () => {
  const status = client.status();
  assert.ok([ConnectionStatus.Disconnected, ConnectionStatus.Connecting, ConnectionStatus.Connected].includes(status));
  assert.equal(typeof client.isConnected(), 'boolean');
  assert.equal(typeof client.isRegistered(), 'boolean');
  const attempts = client.connectionAttempts();
  assert.ok(Number.isInteger(attempts) && attempts >= 0);
});

test('after shutdown the client stays usable and send turns false once the worker ended', async () => {
  const stopping = new WebTransportClient(unreachableUrl, 'zz');
  stopping.shutdown();
  stopping.shutdown();
  await waitForWorkerEnd(stopping);
  assert.equal(stopping.send(Buffer.alloc(10)), false);
  assert.equal(stopping.recv(), null);
  assert.deepEqual(stopping.recvAll(), []);
  assert.match(stopping.macAddress(), /^52:54:/);
});

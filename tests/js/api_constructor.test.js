'use strict';
// Constructor arguments: what is accepted, what throws, and that a bad certificate hash is the
// worker's business, not the constructor's.

const test = require('node:test');
const assert = require('node:assert/strict');
const { WebTransportClient, ConnectionStatus } = require('../../lib/index.js');
const { unreachableUrl, waitForWorkerEnd } = require('./api_support.js');

const clients = [];
function make(...args) {
  const client = new WebTransportClient(...args);
  clients.push(client);
  return client;
}
test.after(() => clients.forEach((c) => c.shutdown()));

test('url alone, or with an undefined or null certHash, makes a client', () => {
  for (const args of [[unreachableUrl], [unreachableUrl, undefined], [unreachableUrl, null]]) {
    const client = make(...args);
    assert.ok(client instanceof WebTransportClient);
    assert.equal(typeof client.status(), 'number');
  }
});

test('an empty url is accepted; only the connection attempts fail', () => {
  const client = make('');
  assert.ok(client instanceof WebTransportClient);
  assert.notEqual(client.status(), ConnectionStatus.Error);
});

test('extra arguments are ignored', () => {
  assert.ok(make(unreachableUrl, null, 'extra', 42) instanceof WebTransportClient);
});

test('a url or certHash that is not a string throws StringExpected and shows the value', () => {
  const cases = [
    [[42], /42/],
    [[], /undefined/],
    [[null], /null/],
    [[true], /true/],
    [[{ toString: () => unreachableUrl }], /object/],
    [[Symbol('s')], /symbol/],
    [[10n], /10n/],
    [[unreachableUrl, 42], /42/],
    [[unreachableUrl, {}], /object/],
    [[unreachableUrl, Buffer.from('00')], /object/],
  ];
  for (const [args, shown] of cases) {
    assert.throws(
      () => new WebTransportClient(...args),
      (e) => {
        assert.ok(e instanceof Error);
        assert.equal(e.code, 'StringExpected');
        assert.match(e.message, shown);
        assert.match(e.message, /cannot be converted to a string/);
        return true;
      },
      `arguments ${String(args.map((a) => typeof a))}`,
    );
  }
});

test('calling the class without new throws instead of wrapping a foreign this', () => {
  assert.throws(() => WebTransportClient(unreachableUrl), { code: 'InvalidArg', message: /without 'new'/ });
  assert.throws(() => WebTransportClient.call({}, unreachableUrl), { code: 'InvalidArg' });
});

test('a subclass constructs and keeps the methods', () => {
  class Sub extends WebTransportClient {}
  const client = new Sub(unreachableUrl);
  clients.push(client);
  assert.match(client.macAddress(), /^52:54:/);
});

test('an unusable certHash is accepted; the worker ends without any attempt', async () => {
  for (const hash of ['zz', '', 'ab'.repeat(31), 'ab'.repeat(33)]) {
    const client = make(unreachableUrl, hash);
    await waitForWorkerEnd(client);
    assert.equal(client.connectionAttempts(), 0, hash);
    assert.equal(client.status(), ConnectionStatus.Disconnected, hash);
    assert.equal(client.isConnected(), false);
    assert.equal(client.isRegistered(), false);
  }
});

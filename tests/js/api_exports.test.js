'use strict';
// The module's surface: what loading it exports, the ConnectionStatus object, the class and its
// prototype.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { addonPath, METHOD_NAMES, ADDED_METHOD_NAMES } = require('./api_support.js');
const torvane = require('../../lib/index.js');

test('the add-on sets ConnectionStatus then WebTransportClient on its exports', () => {
  const raw = require(addonPath);
  assert.deepEqual(Object.keys(raw), ['ConnectionStatus', 'WebTransportClient']);
  assert.equal(torvane.ConnectionStatus, raw.ConnectionStatus);
  assert.equal(torvane.WebTransportClient, raw.WebTransportClient);
  assert.deepEqual(Object.keys(torvane), ['ConnectionStatus', 'WebTransportClient']);
});

test('ConnectionStatus is a plain mutable object of four numbers in order', () => {
  const { ConnectionStatus } = torvane;
  assert.equal(Object.getPrototypeOf(ConnectionStatus), Object.prototype);
  assert.deepEqual(Object.entries(ConnectionStatus), [
    ['Disconnected', 0],
    ['Connecting', 1],
    ['Connected', 2],
    ['Error', 3],
  ]);
  for (const name of Object.keys(ConnectionStatus)) {
    const d = Object.getOwnPropertyDescriptor(ConnectionStatus, name);
    assert.equal(typeof d.value, 'number');
    assert.ok(d.writable && d.enumerable && d.configurable, name);
  }
  assert.equal(Object.isFrozen(ConnectionStatus), false);
  assert.equal(ConnectionStatus[0], undefined, 'no reverse mapping');
});

test('WebTransportClient is a class named WebTransportClient', () => {
  const { WebTransportClient } = torvane;
  assert.equal(typeof WebTransportClient, 'function');
  assert.equal(WebTransportClient.name, 'WebTransportClient');
  assert.equal(WebTransportClient.prototype.constructor, WebTransportClient);
});

test('the twelve methods sit on the prototype in order, then onFrames and frames, all writable, enumerable, configurable', () => {
  const { WebTransportClient } = torvane;
  const own = Object.getOwnPropertyNames(WebTransportClient.prototype).filter((n) => n !== 'constructor');
  const names = [...METHOD_NAMES, ...ADDED_METHOD_NAMES];
  assert.deepEqual(own, names);
  for (const name of names) {
    const d = Object.getOwnPropertyDescriptor(WebTransportClient.prototype, name);
    assert.equal(typeof d.value, 'function', `${name} is a method`);
    assert.equal(d.get, undefined, `${name} is not an accessor`);
    assert.equal(d.set, undefined);
    assert.deepEqual([d.writable, d.enumerable, d.configurable], [true, true, true], name);
    assert.equal(d.value.name, name);
    assert.equal(Object.hasOwn(WebTransportClient, name), false, `${name} is not static`);
  }
  assert.deepEqual(Object.keys(WebTransportClient.prototype), names);
});

test('without a built add-on, loading says how to build it, in a checkout and when installed', () => {
  const cases = [
    { name: 'checkout', git: true, remedy: /npm run build/ },
    { name: 'installed package', git: false, remedy: /npm approve-scripts torvane.*npm rebuild torvane/ },
  ];
  for (const { name, git, remedy } of cases) {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'torvane-unbuilt-'));
    try {
      fs.mkdirSync(path.join(dir, 'lib'));
      fs.copyFileSync(path.join(__dirname, '..', '..', 'lib', 'index.js'), path.join(dir, 'lib', 'index.js'));
      if (git) fs.mkdirSync(path.join(dir, '.git'));
      const env = { ...process.env };
      delete env.TORVANE_BUILD_DIR;
      const run = spawnSync(process.execPath, ['-e', "require('./lib/index.js')"], { cwd: dir, env, encoding: 'utf8' });
      assert.notEqual(run.status, 0, name);
      assert.match(run.stderr, /the native add-on has not been built/, name);
      assert.match(run.stderr, remedy, name);
    } finally {
      fs.rmSync(dir, { recursive: true, force: true });
    }
  }
});

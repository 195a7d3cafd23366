'use strict';
// Instances released to the garbage collector: the finalizer destroys the native handle, whether
// its worker has ended or is still trying to connect, and the process goes on and exits cleanly.

const test = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const path = require('node:path');
const { root, unreachableUrl } = require('./api_support.js');

const CHILD = `
const { WebTransportClient } = require(${JSON.stringify(path.join(root, 'lib', 'index.js'))});
const collected = { count: 0 };
const registry = new FinalizationRegistry(() => { collected.count++; });
function makeGarbage(n) {
  for (let i = 0; i < n; i++) {
    const c = new WebTransportClient(${JSON.stringify(unreachableUrl)}, i % 2 ? 'zz' : undefined);
    c.send(Buffer.alloc(i * 10));
    registry.register(c, i);
  }
}
makeGarbage(100);
const survivor = new WebTransportClient(${JSON.stringify(unreachableUrl)});
const deadline = Date.now() + 10000;
(function collect() {
  global.gc();
  if (collected.count < 100 && Date.now() < deadline) return setTimeout(collect, 10);
  survivor.shutdown();
  process.stdout.write(JSON.stringify({ collected: collected.count, mac: survivor.macAddress() }));
})();
`;

test('collected instances are finalized and the process exits cleanly', async () => {
  const child = spawn(process.execPath, ['--expose-gc', '-e', CHILD], { stdio: ['ignore', 'pipe', 'pipe'] });
  let stdout = '';
  let stderr = '';
  child.stdout.on('data', (d) => { stdout += d; });
  child.stderr.on('data', (d) => { stderr += d; });
  const timer = setTimeout(() => child.kill('SIGKILL'), 30000);
  const [code, signal] = await new Promise((resolve) => child.on('exit', (c, s) => resolve([c, s])));
  clearTimeout(timer);
  assert.equal(signal, null, stderr);
  assert.equal(code, 0, stderr);
  const result = JSON.parse(stdout);
  assert.equal(result.collected, 100);
  assert.match(result.mac, /^52:54:/);
});

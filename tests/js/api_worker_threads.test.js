'use strict';
// Clients created only inside worker threads: when the last of them goes, Node unloads the
// add-on while the clients' session threads may still be finishing. The process must not crash.

const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { execFile } = require('node:child_process');
const { startRelay, notBuilt } = require('./helpers/relay.js');

test('worker threads that own live clients end by return, terminate() and process.exit() without crashing the process', { skip: notBuilt, timeout: 60000 }, async () => {
  const relay = await startRelay();
  try {
    const child = path.join(__dirname, 'helpers', 'worker_threads_child.js');
    const { code, signal, stdout, stderr } = await new Promise((resolve) => {
      execFile(process.execPath, [child, String(relay.port), relay.certHash, '30', '8'], { timeout: 50000 },
        (error, out, err) => resolve({ code: error ? error.code : 0, signal: error?.signal, stdout: out, stderr: err }));
    });
    assert.equal(signal ?? null, null, `the process died by ${signal}: ${stderr}`);
    assert.equal(code, 0, stderr);
    assert.match(stdout, /all rounds done/);
  } finally {
    await relay.stop();
  }
});

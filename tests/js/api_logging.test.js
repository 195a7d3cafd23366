'use strict';
// What the client writes to the log, seen from outside: a child Node.js process creates a client
// and the test reads the child's stderr.

const test = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const path = require('node:path');
const { root } = require('./api_support.js');

// Creates one client (an unusable hash makes its worker end at once), calls shutdown twice, waits
// for the worker to end and exits.
const CHILD = `
const { WebTransportClient } = require(${JSON.stringify(path.join(root, 'lib', 'index.js'))});
const client = new WebTransportClient(process.argv[1], 'zz');
client.shutdown();
client.shutdown();
const deadline = Date.now() + 10000;
(function poll() {
  if (client.send(Buffer.alloc(0)) === false || Date.now() > deadline) return;
  setTimeout(poll, 5);
})();
`;

function runChild(url, level) {
  const env = { ...process.env };
  delete env.SPDLOG_LEVEL;
  if (level !== undefined) env.SPDLOG_LEVEL = level;
  return new Promise((resolve, reject) => {
    const child = spawn(process.execPath, ['-e', CHILD, url], { env, stdio: ['ignore', 'pipe', 'pipe'] });
    let stderr = '';
    let stdout = '';
    child.stderr.on('data', (d) => { stderr += d; });
    child.stdout.on('data', (d) => { stdout += d; });
    const timer = setTimeout(() => child.kill('SIGKILL'), 20000);
    child.on('error', reject);
    child.on('exit', (code, signal) => {
      clearTimeout(timer);
      resolve({ code, signal, stderr, stdout });
    });
  });
}

const LINE = /^\[(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}Z) (\w+) torvane::napi_bindings\] (.*)$/;

function records(stderr) {
  return stderr
    .split('\n')
    .filter((l) => l.length > 0)
    .map((l) => {
      const m = LINE.exec(l);
      assert.ok(m, `log line in the expected format: ${l}`);
      return { time: m[1], level: m[2], message: m[3] };
    });
}

test('with SPDLOG_LEVEL=info: the URL line, then one shutdown line per call, in UTC', async () => {
  const started = Date.now();
  const { code, signal, stderr } = await runChild('https://127.0.0.1:1/relay', 'info');
  assert.equal(signal, null, stderr);
  assert.equal(code, 0, stderr);
  const info = records(stderr).filter((r) => r.level === 'info');
  assert.equal(info[0].message, '[WebTransport] Creating client for URL: https://127.0.0.1:1/relay');
  const shutdowns = info.filter((r) => r.message === '[WebTransport] Shutdown signaled');
  assert.equal(shutdowns.length, 2, stderr);
  const when = Date.parse(shutdowns[0].time);
  assert.ok(Math.abs(when - started) < 60_000, `time ${shutdowns[0].time} is UTC and current`);
});

test('a password in the URL is logged masked', async () => {
  const { code, stderr } = await runChild('https://user:secret@127.0.0.1:1/relay', 'info');
  assert.equal(code, 0, stderr);
  assert.match(stderr, /\[WebTransport\] Creating client for URL: https:\/\/user:\*\*\*@127\.0\.0\.1:1\/relay$/m);
  assert.doesNotMatch(stderr, /secret/);
});

test('the level can be set for the target alone', async () => {
  const { code, stderr } = await runChild('https://127.0.0.1:1/relay', 'torvane::napi_bindings=info');
  assert.equal(code, 0, stderr);
  assert.match(stderr, /info torvane::napi_bindings\] \[WebTransport\] Shutdown signaled$/m);
});

test('without SPDLOG_LEVEL no info line is written', async () => {
  const { code, stderr } = await runChild('https://127.0.0.1:1/relay', undefined);
  assert.equal(code, 0, stderr);
  for (const r of records(stderr)) assert.equal(r.level, 'error', r.message);
});

'use strict';
// The relay executable as a script or a person meets it: its one JSON line on stdout, its flags,
// its usage errors, its logs, its clean exit on SIGINT and SIGTERM, and the npm launcher.

const test = require('node:test');
const assert = require('node:assert/strict');
const { spawn, spawnSync } = require('node:child_process');
const path = require('node:path');
const readline = require('node:readline');
const { WebTransportClient, ConnectionStatus } = require('../../lib/index.js');
const { startClientProcess } = require('./helpers/client_process.js');
const { startRelay, closedOf, stopProcess, waitFor, relayPath, root, notBuilt } = require('./helpers/relay.js');

const launcherPath = path.join(root, 'scripts', 'torvane-relay.js');
const FIRST_LINE = /^\{"port":(\d+),"certHash":"([0-9a-f]{64})"\}$/;

async function registered(t, url, hash) {
  const client = new WebTransportClient(url, hash);
  t.after(() => client.shutdown());
  await waitFor(() => client.status() === ConnectionStatus.Connected, { timeoutMs: 15000, what: `registration at ${url}` });
  return client;
}

test('stdout is one JSON line; the logs name the session, its address and its close', { skip: notBuilt }, async (t) => {
  const relay = await startRelay();
  t.after(() => relay.stop());
  const [, port] = relay.firstLine.match(FIRST_LINE) ?? assert.fail(relay.firstLine);
  assert.equal(Number(port), relay.port);
  assert.notEqual(relay.port, 0);

  const client = await registered(t, relay.url('/'), relay.certHash);
  await waitFor(() => relay.stderr().includes(`assigned ${client.macAddress()} -> 10.0.0.2`), { what: 'the assignment log' });
  assert.match(relay.stderr(), /\[[^\]]* info torvane::relay\] session \d+ opened from 127\.0\.0\.1:\d+/);  // logged before the assignment
  client.shutdown();
  await waitFor(() => / session \d+ from 127\.0\.0\.1:\d+ closed: \S/.test(relay.stderr()), { what: 'the close log' });

  assert.equal(await relay.stop(), 0);
  assert.equal(relay.extraStdout(), '');
});

for (const signal of ['SIGINT', 'SIGTERM']) {
  test(`${signal} closes open sessions and exits 0`, { skip: notBuilt }, async (t) => {
    const relay = await startRelay();
    t.after(() => relay.stop());
    const client = await registered(t, relay.url('/'), relay.certHash);
    relay.kill(signal);
    assert.equal(await relay.exited, 0);
    assert.match(relay.stderr(), new RegExp(`${signal}: shutting down, 1 session\\(s\\) open`));
    await waitFor(() => !client.isConnected(), { timeoutMs: 5000, what: 'the client to see the close' });
  });
}

test('a SIGTERM sent as soon as the JSON line is read still ends the relay cleanly', { skip: notBuilt }, async () => {
  for (let i = 0; i < 20; i++) {
    const relay = await startRelay();
    relay.kill('SIGTERM');
    assert.equal(await relay.exited, 0, `run ${i}: ${relay.stderr()}`);
  }
});

test('flags: --path, --subnet, IPv6 --listen, --log-level', { skip: notBuilt, concurrency: true }, async (t) => {
  await t.test('sessions are accepted on --path only', async (tt) => {
    const relay = await startRelay(['--path', '/relay']);
    tt.after(() => relay.stop());
    await registered(tt, relay.url('/relay'), relay.certHash);
    const elsewhere = await startClientProcess(relay.url('/other'), relay.certHash);
    tt.after(() => elsewhere.stop());
    const line = await elsewhere.waitForLog('[WebTransport] Connection failed: ');
    assert.match(line, /404/);
    assert.equal(await elsewhere.call('status'), ConnectionStatus.Disconnected);
  });

  await t.test('--subnet chooses the addresses', async (tt) => {
    const relay = await startRelay(['--subnet', '192.168.77.0/28']);
    tt.after(() => relay.stop());
    const client = await registered(tt, relay.url('/'), relay.certHash);
    assert.equal(client.assignedIp(), '192.168.77.2');
  });

  await t.test('an IPv6 loopback listen address', async (tt) => {
    const relay = await startRelay(['--listen', '[::1]:0']);
    tt.after(() => relay.stop());
    await registered(tt, `https://[::1]:${relay.port}/`, relay.certHash);
    await waitFor(() => /opened from \[::1\]:\d+/.test(relay.stderr()), { what: 'the IPv6 peer in the log' });
  });

  await t.test('--log-level warn leaves out the session logs', async (tt) => {
    const relay = await startRelay(['--log-level', 'warn']);
    tt.after(() => relay.stop());
    await registered(tt, relay.url('/'), relay.certHash);
    assert.equal(await relay.stop(), 0);
    assert.doesNotMatch(relay.stderr(), / info /);
  });
});

test('usage errors exit 2 with the reason on stderr and nothing on stdout', { skip: notBuilt }, () => {
  const cases = [
    { args: ['--listen', '127.0.0.1'], reason: /is not ADDRESS:PORT/ },
    { args: ['--listen', '::1:4433'], reason: /in brackets/ },
    { args: ['--cert', relayPath], reason: /--cert needs --key/ },
    { args: ['--subnet', '10.0.0.0/33'], reason: /prefix length/ },
    { args: ['--log-level', 'loud'], reason: /--log-level/ },
    { args: ['--nonsense'], reason: /--nonsense/ },
  ];
  for (const { args, reason } of cases) {
    const run = spawnSync(relayPath, args, { encoding: 'utf8', timeout: 5000 });
    assert.equal(run.status, 2, `${args.join(' ')}: ${run.stderr}`);
    assert.match(run.stderr, reason);
    assert.equal(run.stdout, '');
  }
});

test('unreadable certificate files are a start-up failure', { skip: notBuilt }, () => {
  const run = spawnSync(relayPath, ['--listen', '127.0.0.1:0', '--cert', relayPath, '--key', relayPath],
    { encoding: 'utf8', timeout: 5000 });
  assert.equal(run.status, 1, run.stderr);
  assert.match(run.stderr, /no certificate: /);
  assert.equal(run.stdout, '');
});

test('--help lists the flags on stdout and exits 0', { skip: notBuilt }, () => {
  const run = spawnSync(relayPath, ['--help'], { encoding: 'utf8', timeout: 5000 });
  assert.equal(run.status, 0);
  for (const flag of ['--listen', '--cert', '--key', '--subnet', '--path', '--log-level', '--echo']) {
    assert.ok(run.stdout.includes(flag), flag);
  }
});

test('the npm launcher runs the relay with its arguments and passes SIGTERM on', { skip: notBuilt }, async (t) => {
  const launcher = spawn(process.execPath, [launcherPath, '--listen', '127.0.0.1:0', '--echo'], {
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  closedOf(launcher);
  t.after(() => stopProcess(launcher));
  const line = await new Promise((resolve) => readline.createInterface({ input: launcher.stdout }).once('line', resolve));
  const [, port, hash] = line.match(FIRST_LINE) ?? assert.fail(line);
  const client = await registered(t, `https://127.0.0.1:${port}/`, hash);
  assert.equal(client.send(Buffer.from('ping')), true);
  await waitFor(() => client.recv()?.toString() === 'ping', { what: 'the echo' });

  assert.equal(await stopProcess(launcher), 0);
  await waitFor(() => !client.isConnected(), { timeoutMs: 5000, what: 'the relay to close the session' });
});

test('the npm launcher passes the exit code on, and says when the relay is not built', { skip: notBuilt }, () => {
  const usage = spawnSync(process.execPath, [launcherPath, '--nonsense'], { encoding: 'utf8', timeout: 5000 });
  assert.equal(usage.status, 2);
  assert.match(usage.stderr, /--nonsense/);

  const missing = spawnSync(process.execPath, [launcherPath], {
    encoding: 'utf8', timeout: 5000, env: { ...process.env, TORVANE_BUILD_DIR: path.join(root, 'no-such-build') },
  });
  assert.equal(missing.status, 1);
  assert.match(missing.stderr, /has not been built .*npm run build/);
});

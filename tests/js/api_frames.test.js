'use strict';
// The frames notification against a real echo relay on 127.0.0.1: onFrames(callback) is called
// once per moment the inbound queue stops being empty, not once per frame; recvAll() inside it
// takes everything; removing it stops the calls; frames() yields batches and ends after
// shutdown(). What only a process's exit shows (what keeps it alive, what releases it, how a
// throwing callback is reported) runs in child processes.

const test = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const path = require('node:path');
const readline = require('node:readline');
const { WebTransportClient, ConnectionStatus } = require('../../lib/index.js');
const { startRelay, waitFor, notBuilt, closedOf, stopProcess } = require('./helpers/relay.js');
const { numberedFrame, receiveFrames } = require('./helpers/frames.js');
const { unreachableUrl } = require('./api_support.js');

const REGISTER_TIMEOUT = 15000;

async function echoClient(t) {
  const relay = await startRelay(['--echo']);
  t.after(() => relay.stop());
  const client = new WebTransportClient(relay.url('/'), relay.certHash);
  t.after(() => client.shutdown());
  await waitFor(() => client.status() === ConnectionStatus.Connected, {
    timeoutMs: REGISTER_TIMEOUT, what: 'registration',
  });
  return client;
}

const indexOf = (frame) => frame.readUInt32BE(0);

test('onFrames takes a function, null or undefined, and refuses anything else', () => {
  const client = new WebTransportClient(unreachableUrl);
  try {
    for (const value of [42, 'f', {}, true, Symbol('x')]) {
      assert.throws(() => client.onFrames(value), (e) => e.code === 'FunctionExpected', String(value));
    }
    assert.equal(client.onFrames(() => {}), undefined);
    assert.equal(client.onFrames(null), undefined);
    assert.equal(client.onFrames(undefined), undefined);
  } finally {
    client.shutdown();
  }
});

test('the callback runs as an event does: its nextTicks and microtasks run right after it (frames() relies on it)', async () => {
  // An unusable certificate hash ends the worker at once, which brings the `ended` call.
  const client = new WebTransportClient(unreachableUrl, 'zz');
  const order = [];
  await new Promise((resolve) => {
    client.onFrames((ended) => {
      order.push(`called ended=${ended}`);
      Promise.resolve().then(() => order.push('microtask'));
      process.nextTick(() => order.push('nextTick'));
      setImmediate(() => { order.push('immediate'); resolve(); });
    });
  });
  assert.deepEqual(order, ['called ended=true', 'nextTick', 'microtask', 'immediate']);
});

test('a burst of frames costs one call, and one more at most, not one per frame', { skip: notBuilt }, async (t) => {
  const client = await echoClient(t);
  const burst = 200;
  const received = [];
  const calls = [];
  let sentinelSeen;
  const sentinel = new Promise((resolve) => { sentinelSeen = resolve; });
  client.onFrames(function (ended) {
    assert.equal(this, client);
    calls.push(ended);
    if (calls.length === 1) {
      // The whole burst arrives while this call runs: every frame after the first lands in a
      // queue this loop keeps emptying, and all those edges together queue a single call.
      const deadline = Date.now() + 10000;
      while (received.length < burst && Date.now() < deadline) received.push(...this.recvAll());
      this.send(numberedFrame(burst, 64));
      return;
    }
    for (const frame of this.recvAll()) {
      received.push(frame);
      if (indexOf(frame) === burst) sentinelSeen();
    }
  });
  for (let i = 0; i < burst; i++) assert.equal(client.send(numberedFrame(i, 64)), true);
  await sentinel;

  assert.deepEqual(received.map(indexOf), [...Array(burst + 1).keys()]);
  // The first call, the one queued while it ran, and the sentinel's own if that one found the
  // queue empty.
  assert.ok(calls.length >= 2 && calls.length <= 3, `${calls.length} calls`);
  assert.deepEqual(calls, calls.map(() => false));
});

test('recvAll() inside the callback drains frames of every size, in order', { skip: notBuilt }, async (t) => {
  const client = await echoClient(t);
  // One datagram, two chunks, many chunks; ten rounds stay within the outbound queue's bound.
  const sizes = [4, 64, 950, 951, 1514, 9000, 20000];
  const sent = [];
  for (let round = 0; round < 10; round++) {
    for (const size of sizes) sent.push(numberedFrame(sent.length, size));
  }
  const received = [];
  let calls = 0;
  let done;
  const all = new Promise((resolve) => { done = resolve; });
  client.onFrames(() => {
    calls++;
    received.push(...client.recvAll());
    if (received.length >= sent.length) done();
  });
  for (const frame of sent) assert.equal(client.send(frame), true);
  await all;
  assert.equal(received.length, sent.length);
  for (let i = 0; i < sent.length; i++) assert.ok(received[i].equals(sent[i]), `frame ${i}`);
  assert.equal(client.recv(), null);
  assert.ok(calls <= sent.length, `${calls} calls for ${sent.length} frames`);
});

test('a callback set while frames wait is called for them; a removed one is never called again', { skip: notBuilt }, async (t) => {
  const client = await echoClient(t);
  // The first callback takes nothing, so the echo stays queued and no new edge comes.
  let firstCalled;
  const first = new Promise((resolve) => { firstCalled = resolve; });
  client.onFrames(() => firstCalled());
  assert.equal(client.send(numberedFrame(0, 64)), true);
  await first;

  const calls = [];
  let secondCalled;
  const second = new Promise((resolve) => { secondCalled = resolve; });
  client.onFrames(() => {
    calls.push(client.recvAll().map(indexOf));
    // Removed from inside the call, with more frames on their way back.
    client.onFrames(null);
    for (let i = 1; i <= 5; i++) client.send(numberedFrame(i, 64));
    secondCalled();
  });
  await second;
  assert.deepEqual(calls, [[0]]);
  const later = await receiveFrames(client, 5);
  assert.deepEqual(later.map(indexOf), [1, 2, 3, 4, 5]);
  // One more round trip: a call still on its way would have been made by now.
  client.send(numberedFrame(6, 64));
  await receiveFrames(client, 1);
  assert.equal(calls.length, 1);
});

test('frames() yields batches until shutdown(), then ends', { skip: notBuilt }, async (t) => {
  const client = await echoClient(t);
  const count = 50;
  const batches = [];
  const iterating = (async () => {
    for await (const frames of client.frames()) {
      assert.ok(Array.isArray(frames) && frames.length > 0);
      batches.push(frames);
      const seen = batches.flat().length;
      if (seen === 10) for (let i = 10; i < count; i++) client.send(numberedFrame(i, 100));
      if (seen === count) client.shutdown();
    }
    return 'ended';
  })();
  for (let i = 0; i < 10; i++) assert.equal(client.send(numberedFrame(i, 100)), true);
  assert.equal(await iterating, 'ended');
  assert.deepEqual(batches.flat().map(indexOf), [...Array(count).keys()]);
});

test('frames() ends at once for a client whose worker has ended, and break leaves frames queued', { skip: notBuilt }, async (t) => {
  // An unusable certificate hash ends the worker before any attempt.
  const dead = new WebTransportClient(unreachableUrl, 'zz');
  let yielded = 0;
  for await (const frames of dead.frames()) yielded += frames.length;
  assert.equal(yielded, 0);

  const client = await echoClient(t);
  client.send(numberedFrame(0, 64));
  for await (const frames of client.frames()) {
    assert.deepEqual(frames.map(indexOf), [0]);
    break;
  }
  // The iterator's callback is gone: the next echo waits for recv.
  client.send(numberedFrame(1, 64));
  const [next] = await receiveFrames(client, 1);
  assert.equal(indexOf(next), 1);
});

// --- in a process of its own ---

const CHILD = path.join(__dirname, 'helpers', 'frames_child.js');

function runChild(scenario, url, certHash = '', extra = [], env = {}) {
  const child = spawn(process.execPath, ['--expose-gc', CHILD, scenario, url, certHash ?? '', ...extra],
    { stdio: ['ignore', 'pipe', 'pipe'], env: { ...process.env, ...env } });
  const lines = [];
  let stderr = '';
  const waiters = [];
  child.stderr.on('data', (d) => { stderr += d; });
  readline.createInterface({ input: child.stdout }).on('line', (line) => {
    lines.push(line);
    for (const w of waiters.splice(0)) w();
  });
  const closed = closedOf(child);
  const timer = setTimeout(() => child.kill('SIGKILL'), 20000);
  closed.finally(() => clearTimeout(timer));
  return {
    lines,
    stderr: () => stderr,
    closed,
    stop: () => stopProcess(child),
    line: async (pattern) => {
      for (;;) {
        const found = lines.find((l) => pattern.test(l));
        if (found) return found;
        const more = new Promise((resolve) => waiters.push(resolve));
        if ((await Promise.race([more.then(() => 'line'), closed.then(() => 'closed')])) === 'closed') {
          return lines.find((l) => pattern.test(l));
        }
      }
    },
  };
}

test('removing the callback, the client being collected and shutdown() each let the process exit', async () => {
  const cases = [
    { scenario: 'removed', expect: ['started'] },
    { scenario: 'collected', expect: ['started'] },
    { scenario: 'shutdown', expect: ['started', 'called ended=true'] },
  ];
  await Promise.all(cases.map(async ({ scenario, expect }) => {
    const child = runChild(scenario, unreachableUrl);
    // Killed after 20 s, which would show as SIGKILL here.
    assert.equal(await child.closed, 0, `${scenario}: ${child.stderr()}`);
    assert.deepEqual(child.lines, expect, scenario);
  }));
});

test('a set callback keeps the process alive until frames come and the worker ends', { skip: notBuilt }, async (t) => {
  const relay = await startRelay();
  t.after(() => relay.stop());
  const child = runChild('listen', relay.url('/'), relay.certHash);
  t.after(() => child.stop());
  const sender = new WebTransportClient(relay.url('/'), relay.certHash);
  t.after(() => sender.shutdown());
  await waitFor(() => sender.status() === ConnectionStatus.Connected, { timeoutMs: REGISTER_TIMEOUT, what: 'sender registration' });

  // From here the child has nothing but its callback to wait for.
  const macLine = await child.line(/^mac /);
  assert.ok(macLine, child.stderr());
  const mac = macLine.slice(4).split(':').map((h) => parseInt(h, 16));
  const frame = Buffer.alloc(60);
  Buffer.from(mac).copy(frame, 0);
  Buffer.from(sender.macBytes()).copy(frame, 6);
  frame.writeUInt16BE(0x88b5, 12);
  assert.equal(sender.send(frame), true);

  assert.equal(await child.closed, 0, child.stderr());
  assert.deepEqual(child.lines.slice(1), ['called ended=false frames=1', 'called ended=true frames=0']);
});

test('a loop that polls for frames keeps its timers running and nothing alive: the process exits after the callback goes, and a worker thread ends while it polls', { skip: notBuilt }, async (t) => {
  const relay = await startRelay(['--echo']);
  t.after(() => relay.stop());
  const echoes = [/^mac /, /^echoed 2000$/, /^timer \d+ \d+$/, /^removed$/];
  const cases = [
    { scenario: 'echoes', env: {}, expect: echoes },
    { scenario: 'echoes', env: { TORVANE_BUSY_POLL_US: '0' }, expect: echoes },
    { scenario: 'echoes-in-worker', env: {}, expect: [/^worker ended 1$/] },
  ];
  await Promise.all(cases.map(async ({ scenario, env, expect }) => {
    const child = runChild(scenario, relay.url('/'), relay.certHash, [], env);
    const what = `${scenario} ${JSON.stringify(env)}`;
    // Killed after 20 s, which would show as SIGKILL here.
    assert.equal(await child.closed, 0, `${what}: ${child.stderr()}`);
    assert.equal(child.lines.length, expect.length, `${what}: ${child.lines.join(' | ')}`);
    expect.forEach((pattern, i) => assert.match(child.lines[i], pattern, what));
    const timer = child.lines.find((l) => l.startsWith('timer '));
    if (timer) {
      // A 1 ms timer that got no turn while the loop polled would have fired about never; a
      // loaded machine may stretch it, but not to a tenth.
      const [ticks, elapsedMs] = timer.split(' ').slice(1).map(Number);
      assert.ok(ticks >= Math.floor(elapsedMs / 10), `${what}: ${ticks} ticks in ${elapsedMs} ms`);
    }
  }));
});

test('a throwing callback is reported as an uncaught exception, and the calls go on', { skip: notBuilt }, async (t) => {
  const relay = await startRelay(['--echo']);
  t.after(() => relay.stop());

  const handled = runChild('throws', relay.url('/'), relay.certHash, ['--handler']);
  const unhandled = runChild('throws', relay.url('/'), relay.certHash);
  t.after(() => Promise.all([handled.stop(), unhandled.stop()]));

  assert.equal(await handled.closed, 0, handled.stderr());
  assert.deepEqual(handled.lines.slice(1), [
    'called 1 ended=false', 'uncaught callback failed on purpose', 'called 2 ended=false', 'called 3 ended=true',
  ]);

  assert.equal(await unhandled.closed, 1, unhandled.stderr());
  assert.deepEqual(unhandled.lines.slice(1), ['called 1 ended=false']);
  assert.match(unhandled.stderr(), /Error: callback failed on purpose/);
});

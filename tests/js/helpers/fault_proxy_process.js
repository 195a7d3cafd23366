'use strict';
// Starts the fault proxy (fault_proxy.js) in a child process in front of a relay's port and
// drives it over IPC. Every control call resolves with the monotonic time (monotonic_clock.js)
// at which the proxy applied it, so that a test can tell what happened before and after a fault.
// The child is stopped by its pid.

const { fork } = require('node:child_process');
const path = require('node:path');
const { closedOf, stopProcess } = require('./relay.js');

const childPath = path.join(__dirname, 'fault_proxy_child.js');

async function startFaultProxy(relayPort, { seed = 1, queueCapacity = 8192 } = {}) {
  const child = fork(childPath, [String(relayPort), String(seed), String(queueCapacity)], {
    stdio: ['ignore', 'ignore', 'pipe', 'ipc'],
  });
  closedOf(child);
  let stderr = '';
  child.stderr.on('data', (d) => { stderr += d; });
  const pending = new Map();
  let nextId = 0;
  child.on('message', (message) => {
    const waiting = pending.get(message.id);
    if (!waiting) return;
    pending.delete(message.id);
    if ('error' in message) waiting.reject(new Error(message.error));
    else waiting.resolve(message);
  });
  const port = await new Promise((resolve, reject) => {
    const onMessage = (m) => { if (m.ready) { child.off('message', onMessage); resolve(m.port); } };
    child.on('message', onMessage);
    child.once('exit', (code) => reject(new Error(`fault proxy exited with ${code}: ${stderr}`)));
  });
  child.removeAllListeners('exit');
  child.once('exit', (code, signal) => {
    for (const { reject } of pending.values()) reject(new Error(`fault proxy exited with ${code ?? signal}: ${stderr}`));
    pending.clear();
  });

  const call = (method, ...args) => new Promise((resolve, reject) => {
    if (!child.connected) {
      reject(new Error('fault proxy has stopped'));
      return;
    }
    const id = nextId++;
    pending.set(id, { resolve, reject });
    child.send({ id, method, args });
  });
  // Resolves with the time the change took effect.
  const timed = (method) => async (...args) => (await call(method, ...args)).at;

  return {
    port,
    pid: child.pid,
    url: (p = '/') => `https://127.0.0.1:${port}${p}`,
    // configure(direction, { loss, burst: { meanBurst, meanLoss } | null, blackhole, delayMs })
    configure: timed('configure'),
    rebind: timed('rebind'),
    counters: async () => (await call('counters')).result,
    stderr: () => stderr,
    stop: () => stopProcess(child),
  };
}

module.exports = { startFaultProxy };

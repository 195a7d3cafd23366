'use strict';
// Starts a benchmark VM (bench_vm.js) as a Node process of its own and calls its commands over
// IPC. Every process started here is stopped by its pid.

const { fork } = require('node:child_process');
const path = require('node:path');
const { closedOf, stopProcess } = require('../../tests/js/helpers/relay');
const { IP_COMMAND } = require('./relays');

const vmPath = path.join(__dirname, 'bench_vm.js');

// With `netns` the VM runs inside that network namespace: `ip netns exec` replaces itself with
// Node, so the pid and the IPC channel are the VM's own.
async function startVm(linkOptions, { netns, timeoutMs = 30000 } = {}) {
  const child = fork(vmPath, [JSON.stringify(linkOptions)], {
    ...(netns ? { execPath: IP_COMMAND, execArgv: ['netns', 'exec', netns, process.execPath] } : {}),
    serialization: 'advanced',
    stdio: ['ignore', 'inherit', 'pipe', 'ipc'],
    env: { ...process.env, SPDLOG_LEVEL: process.env.SPDLOG_LEVEL || 'warn' },
  });
  closedOf(child);
  let stderr = '';
  child.stderr.on('data', (d) => { stderr += d; });
  const pending = new Map();
  let nextId = 0;
  const ready = new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`VM did not connect within ${timeoutMs} ms: ${stderr}`)), timeoutMs);
    child.on('message', (message) => {
      if (message.ready) { clearTimeout(timer); resolve(message.mac); return; }
      if (message.failed) { clearTimeout(timer); reject(new Error(message.failed)); return; }
      const waiting = pending.get(message.id);
      if (!waiting) return;
      pending.delete(message.id);
      if ('error' in message) waiting.reject(new Error(message.error));
      else waiting.resolve(message.result);
    });
    child.once('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`VM exited with ${code}: ${stderr}`));
      for (const waiting of pending.values()) waiting.reject(new Error(`VM exited with ${code}: ${stderr}`));
    });
  });
  let mac;
  try {
    mac = await ready;
  } catch (error) {
    await stopProcess(child);
    throw error;
  }
  return {
    pid: child.pid,
    mac,
    call: (command, args) => new Promise((resolve, reject) => {
      const id = nextId++;
      pending.set(id, { resolve, reject });
      child.send({ id, command, args });
    }),
    // Asked to quit first, so that the link closes as it would in use; signals only if it does
    // not. (Not child.disconnect(): Node then never reports the child's 'close'.)
    stop: async () => {
      if (child.connected && child.exitCode === null) child.send({ command: 'quit' });
      const quit = await Promise.race([closedOf(child), new Promise((r) => setTimeout(r, 2000, 'running'))]);
      return quit === 'running' ? stopProcess(child) : quit;
    },
  };
}

module.exports = { startVm };

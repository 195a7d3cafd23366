'use strict';
// The demo's child processes: the relay executable and the two virtual machines. Every process
// started here is stopped by its pid; what each writes to stderr is kept to be shown when
// something fails.

const { fork, spawn } = require('node:child_process');
const path = require('node:path');
const readline = require('node:readline');

const packageRoot = path.resolve(__dirname, '..', '..');
const buildDir = path.resolve(packageRoot, process.env.TORVANE_BUILD_DIR || 'build');
const relayPath = path.join(buildDir, 'torvane-relay');
const tapPath = path.join(buildDir, 'torvane-tap');
const vmPath = path.join(__dirname, '..', 'demo_vm.js');

// Keeps the last lines a process wrote, so that a failure can show them.
function logTail(stream, keep = 40) {
  const lines = [];
  readline.createInterface({ input: stream }).on('line', (line) => {
    lines.push(line);
    if (lines.length > keep) lines.shift();
  });
  return () => lines.slice();
}

function describeExit(code, signal) {
  return signal ? `signal ${signal}` : `code ${code}`;
}

function hasExited(child) {
  return child.exitCode !== null || child.signalCode !== null;
}

// Resolves with how the process ended.
function exitOf(child) {
  if (hasExited(child)) return Promise.resolve({ code: child.exitCode, signal: child.signalCode });
  return new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
}

// SIGTERM by pid, then SIGKILL after the grace period. Resolves with { code, signal, killed }.
async function terminate(child, graceMs = 3000) {
  if (hasExited(child)) return { code: child.exitCode, signal: child.signalCode, killed: false };
  const exited = exitOf(child);
  process.kill(child.pid, 'SIGTERM');
  let timer;
  const overdue = new Promise((resolve) => { timer = setTimeout(resolve, graceMs, null); });
  const ended = await Promise.race([exited, overdue]);
  clearTimeout(timer);
  if (ended) return { ...ended, killed: false };
  process.kill(child.pid, 'SIGKILL');
  return { ...(await exited), killed: true };
}

// Starts the relay on a free loopback port with its ephemeral certificate (and any further flags)
// and waits for its first stdout line, {"port":…,"certHash":"…"}.
function startRelay({ logLevel = 'warn', timeoutMs = 10000, args = [] } = {}) {
  const child = spawn(relayPath, ['--listen', '127.0.0.1:0', '--log-level', logLevel, ...args], {
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  const log = logTail(child.stderr);
  const lines = readline.createInterface({ input: child.stdout });
  return new Promise((resolve, reject) => {
    const fail = (text) => {
      clearTimeout(timer);
      if (!hasExited(child)) child.kill('SIGKILL');
      reject(Object.assign(new Error(text), { log: log() }));
    };
    const timer = setTimeout(() => fail(`relay printed no address within ${timeoutMs} ms`), timeoutMs);
    const onExit = (code, signal) => fail(`relay exited at start with ${describeExit(code, signal)}`);
    child.once('error', (error) => fail(`relay could not be started: ${error.message}`));
    child.once('exit', onExit);
    lines.once('line', (line) => {
      clearTimeout(timer);
      child.removeListener('exit', onExit);
      let info;
      try {
        info = JSON.parse(line);
      } catch {
        fail(`relay's first line is not JSON: ${line}`);
        return;
      }
      if (!Number.isInteger(info.port) || !/^[0-9a-f]{64}$/i.test(info.certHash)) {
        fail(`relay's first line lacks a port and a 64-digit certificate hash: ${line}`);
        return;
      }
      resolve({ child, pid: child.pid, port: info.port, certHash: info.certHash, log });
    });
  });
}

// A virtual machine process (demo_vm.js) and calls into it. `onEvent` gets its unsolicited
// reports; `call` rejects when the answer does not come in time or the process is gone.
function startVm(name, url, certHash, { onEvent, logLevel }) {
  const child = fork(vmPath, [name, url, certHash], {
    serialization: 'advanced',  // BigInt clock readings cross as they are
    stdio: ['ignore', 'pipe', 'pipe', 'ipc'],
    env: { ...process.env, SPDLOG_LEVEL: logLevel },
  });
  const log = logTail(child.stderr);
  const output = logTail(child.stdout);
  const pending = new Map();
  let nextId = 0;
  child.on('message', (message) => {
    if (message.event) {
      onEvent(message);
      return;
    }
    const waiting = pending.get(message.id);
    if (!waiting) return;
    pending.delete(message.id);
    clearTimeout(waiting.timer);
    if ('error' in message) waiting.reject(new Error(`${name}: ${message.error}`));
    else waiting.resolve(message.result);
  });
  child.once('exit', (code, signal) => {
    for (const waiting of pending.values()) {
      clearTimeout(waiting.timer);
      waiting.reject(new Error(`${name} exited with ${describeExit(code, signal)} during ${waiting.op}`));
    }
    pending.clear();
  });
  const call = (op, args = {}, { timeoutMs = 5000 } = {}) => new Promise((resolve, reject) => {
    if (!child.connected) {
      reject(new Error(`${name} is not running (${op})`));
      return;
    }
    const id = nextId++;
    const timer = setTimeout(() => {
      pending.delete(id);
      reject(new Error(`${name} did not answer "${op}" within ${timeoutMs / 1000} s`));
    }, timeoutMs);
    pending.set(id, { resolve, reject, timer, op });
    child.send({ id, op, args });
  });
  return { name, child, pid: child.pid, call, log: () => [...output(), ...log()] };
}

module.exports = { relayPath, tapPath, buildDir, logTail, startRelay, startVm, terminate, exitOf, hasExited, describeExit };

'use strict';
// Starts the relay executable as a child process and reads its first stdout line, the JSON
// {"port":…,"certHash":"…"}. Every relay started here is stopped by its pid.

const { spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const readline = require('node:readline');

const root = path.resolve(__dirname, '..', '..', '..');
const buildDir = path.resolve(root, process.env.TORVANE_BUILD_DIR || 'build');
const relayPath = path.join(buildDir, 'torvane-relay');
const certToolPath = path.join(buildDir, 'torvane-test-cert');

// The `skip` option of tests that need the relay and the certificate tool built.
const notBuilt = [relayPath, certToolPath].filter((p) => !fs.existsSync(p)).map((p) => `no ${p}`).join(', ') || false;

// Listens on a free loopback port unless the arguments say where. `executable`: another relay
// build to run (a benchmark comparing two). `env` adds variables to the relay's environment.
function startRelay(args = [], { timeoutMs = 10000, executable = relayPath, env } = {}) {
  const listen = args.some((a) => a === '--listen' || a.startsWith('--listen=')) ? [] : ['--listen', '127.0.0.1:0'];
  const child = spawn(executable, [...listen, ...args], {
    stdio: ['ignore', 'pipe', 'pipe'],
    ...(env ? { env: { ...process.env, ...env } } : {}),
  });
  let stderr = '';
  let stdoutRest = '';
  child.stderr.on('data', (d) => { stderr += d; });
  const exited = closedOf(child);
  const lines = readline.createInterface({ input: child.stdout });
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => {
      child.kill('SIGKILL');
      reject(new Error(`relay did not start within ${timeoutMs} ms: ${stderr}`));
    }, timeoutMs);
    const onEarlyExit = (code, signal) => {
      clearTimeout(timer);
      reject(new Error(`relay exited with ${code ?? signal}: ${stderr}`));
    };
    child.once('close', onEarlyExit);
    lines.once('line', (line) => {
      clearTimeout(timer);
      child.removeListener('close', onEarlyExit);
      // Whatever else the relay writes to stdout is kept, so that tests can see there is none.
      lines.on('line', (more) => { stdoutRest += `${more}\n`; });
      const info = JSON.parse(line);
      resolve({
        ...info,
        firstLine: line,
        pid: child.pid,
        child,
        exited,
        url: (p = '/') => `https://127.0.0.1:${info.port}${p}`,
        stderr: () => stderr,
        extraStdout: () => stdoutRest,
        kill: (signal) => process.kill(child.pid, signal),
        stop: () => stopProcess(child),
      });
    });
  });
}

// Resolves with the exit code, or the signal's name when a signal ended the process, once its
// output has been read ('close', not 'exit'). Call it right after spawning; later calls share it.
const closings = new WeakMap();
function closedOf(child) {
  if (!closings.has(child)) {
    closings.set(child, new Promise((resolve) => child.once('close', (code, signal) => resolve(code ?? signal))));
  }
  return closings.get(child);
}

// SIGTERM, then SIGKILL if the process has not ended within the grace period; resolves as closedOf.
async function stopProcess(child, graceMs = 3000) {
  const closed = closedOf(child);
  if (child.exitCode === null && child.signalCode === null) {
    const timer = setTimeout(() => child.kill('SIGKILL'), graceMs);
    process.kill(child.pid, 'SIGTERM');
    closed.finally(() => clearTimeout(timer));
  }
  return closed;
}

// Polls a condition every few milliseconds until it holds or the deadline passes.
async function waitFor(condition, { timeoutMs = 10000, intervalMs = 5, what = 'condition' } = {}) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await condition();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, intervalMs));
  }
}

module.exports = { startRelay, stopProcess, closedOf, waitFor, relayPath, certToolPath, buildDir, root, notBuilt };

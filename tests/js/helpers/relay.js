'use strict';
// Starts the relay executable as a child process and reads its first stdout line, the JSON
// {"port":…,"certHash":"…"}. Every relay started here is stopped by its pid.

const { spawn } = require('node:child_process');
const path = require('node:path');
const readline = require('node:readline');

const root = path.resolve(__dirname, '..', '..', '..');
const relayPath = path.join(root, process.env.TORVANE_BUILD_DIR || 'build', 'torvane-relay');

function startRelay(args = [], { timeoutMs = 10000 } = {}) {
  const child = spawn(relayPath, ['--listen', '127.0.0.1:0', ...args], {
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let stderr = '';
  child.stderr.on('data', (d) => { stderr += d; });
  const lines = readline.createInterface({ input: child.stdout });
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => {
      child.kill('SIGKILL');
      reject(new Error(`relay did not start within ${timeoutMs} ms: ${stderr}`));
    }, timeoutMs);
    child.once('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`relay exited with ${code}: ${stderr}`));
    });
    lines.once('line', (line) => {
      clearTimeout(timer);
      child.removeAllListeners('exit');
      const info = JSON.parse(line);
      resolve({
        ...info,
        pid: child.pid,
        child,
        url: (p = '/') => `https://127.0.0.1:${info.port}${p}`,
        stderr: () => stderr,
        stop: () => stopProcess(child),
      });
    });
  });
}

// SIGTERM, then SIGKILL if the process has not ended within the grace period.
function stopProcess(child, graceMs = 3000) {
  if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve(child.exitCode);
  return new Promise((resolve) => {
    const timer = setTimeout(() => child.kill('SIGKILL'), graceMs);
    child.once('exit', (code, signal) => {
      clearTimeout(timer);
      resolve(code ?? signal);
    });
    child.kill('SIGTERM');
  });
}

// Polls a condition every few milliseconds until it holds or the deadline passes.
async function waitFor(condition, { timeoutMs = 10000, intervalMs = 5, what = 'condition' } = {}) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = condition();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, intervalMs));
  }
}

module.exports = { startRelay, stopProcess, waitFor, relayPath, root };

'use strict';
// Runs headless Chromium on one page, hermetic (fresh profile, no name resolution but 127.0.0.1,
// no background traffic) and under a hard deadline. Every browser started here is stopped by its
// pid; its helper processes share its process group, which is cleaned up after it.

const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

// CHROMIUM names the executable; otherwise `chromium` on PATH. Null when there is none.
function findChromium() {
  const candidates = process.env.CHROMIUM
    ? [process.env.CHROMIUM]
    : (process.env.PATH || '').split(path.delimiter).filter(Boolean).map((dir) => path.join(dir, 'chromium'));
  return candidates.find((file) => {
    try {
      fs.accessSync(file, fs.constants.X_OK);
      return fs.statSync(file).isFile();
    } catch {
      return false;
    }
  }) ?? null;
}

const running = new Set();
// A test process that ends abruptly still takes its browsers with it.
process.on('exit', () => running.forEach((pid) => killGroup(pid, 'SIGKILL')));

function signal(pid, name) {
  try {
    process.kill(pid, name);
  } catch {
    // Already gone.
  }
}

const killGroup = (pid, name) => signal(-pid, name);

function startChromium(executable, url, { timeoutMs = 30000, extraArgs = [], netLog } = {}) {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'torvane-chromium-'));
  const args = [
    '--headless',
    ...(process.getuid && process.getuid() === 0 ? ['--no-sandbox'] : []),
    '--disable-gpu',
    '--no-first-run',
    '--disable-background-networking',
    '--disable-component-update',
    '--disable-sync',
    '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1',
    `--user-data-dir=${profile}`,
    ...(netLog ? [`--log-net-log=${netLog}`, '--net-log-capture-mode=Everything'] : []),
    ...extraArgs,
    url,
  ];
  const child = spawn(executable, args, { stdio: ['ignore', 'ignore', 'pipe'], detached: true });
  if (child.pid) running.add(child.pid);
  let stderr = '';
  child.stderr.on('data', (d) => {
    stderr = (stderr + d).slice(-20000);
  });
  const exited = new Promise((resolve) => {
    child.once('exit', (code, signal) => resolve(code ?? signal));
    child.once('error', (error) => resolve(error.message));
  });
  const deadline = setTimeout(() => stop(), timeoutMs);

  let stopping;
  function stop() {
    stopping ??= (async () => {
      clearTimeout(deadline);
      if (child.exitCode === null && child.signalCode === null && child.pid) {
        signal(child.pid, 'SIGTERM');
        const ended = await Promise.race([exited.then(() => true), delay(5000).then(() => false)]);
        if (!ended) signal(child.pid, 'SIGKILL');
        await exited;
      }
      // Renderer and utility processes that outlive the browser are in its group.
      if (child.pid) killGroup(child.pid, 'SIGKILL');
      running.delete(child.pid);
      fs.rmSync(profile, { recursive: true, force: true });
    })();
    return stopping;
  }

  return {
    pid: child.pid,
    exited,
    stop,
    stderrTail: () => stderr.split('\n').slice(-15).join('\n'),
  };
}

function delay(ms) {
  return new Promise((resolve) => {
    setTimeout(resolve, ms).unref();
  });
}

module.exports = { findChromium, startChromium };

'use strict';
// Runs a WebTransportClient in a child Node process (client_child.js) with the add-on's log at
// info level on that child's stderr. Calls go over IPC; the child is stopped by its pid.

const { fork } = require('node:child_process');
const path = require('node:path');
const { closedOf, stopProcess, waitFor } = require('./relay.js');

const childPath = path.join(__dirname, 'client_child.js');

// `entry` is the child's script: client_child.js, or another that answers the same calls.
async function startClientProcess(url, certHash, { logLevel = 'info', execArgv = [], entry = childPath } = {}) {
  const child = fork(entry, [url, certHash ?? ''], {
    execArgv,
    serialization: 'advanced',
    stdio: ['ignore', 'ignore', 'pipe', 'ipc'],
    env: { ...process.env, SPDLOG_LEVEL: logLevel },
  });
  closedOf(child);
  let stderr = '';
  child.stderr.on('data', (d) => { stderr += d; });
  let nextId = 0;
  const pending = new Map();
  child.on('message', (message) => {
    const waiting = pending.get(message.id);
    if (!waiting) return;
    pending.delete(message.id);
    if ('error' in message) waiting.reject(new Error(message.error));
    else waiting.resolve(message.result);
  });
  await new Promise((resolve, reject) => {
    const onMessage = (m) => { if (m.ready) { child.off('message', onMessage); resolve(); } };
    child.on('message', onMessage);
    child.once('exit', (code) => reject(new Error(`client process exited with ${code}: ${stderr}`)));
  });
  child.removeAllListeners('exit');

  const call = (method, ...args) => new Promise((resolve, reject) => {
    const id = nextId++;
    pending.set(id, { resolve, reject });
    child.send({ id, method, args });
  });
  const log = () => stderr;
  // The first log line containing the text (a string or a RegExp), once it appears.
  const waitForLog = (text, { timeoutMs = 15000 } = {}) => waitFor(
    () => log().split('\n').find((line) => (typeof text === 'string' ? line.includes(text) : text.test(line))),
    { timeoutMs, intervalMs: 10, what: `log line ${text}` },
  );
  return {
    pid: child.pid,
    call,
    log,
    waitForLog,
    // Every line containing the text.
    logLines: (text) => log().split('\n').filter((line) => line.includes(text)),
    stop: async () => {
      if (child.connected) {
        await call('shutdown').catch(() => {});
      }
      return stopProcess(child);
    },
  };
}

module.exports = { startClientProcess };

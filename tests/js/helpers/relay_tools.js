'use strict';
// The two attacking tools beside torvane-test-peer: torvane-test-flood (handshakes that never
// finish, from forged loopback addresses) and torvane-test-requests (hand-written CONNECT
// requests on one connection). Both report JSON lines; both are stopped by their pid.

const { spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const readline = require('node:readline');
const { buildDir, closedOf, stopProcess, waitFor } = require('./relay.js');

const floodPath = path.join(buildDir, 'torvane-test-flood');
const requestsPath = path.join(buildDir, 'torvane-test-requests');
const toolsNotBuilt = [floodPath, requestsPath].filter((p) => !fs.existsSync(p)).map((p) => `no ${p}`).join(', ') || false;

function run(tool, args) {
  const child = spawn(tool, args, { stdio: ['ignore', 'pipe', 'pipe'] });
  const exited = closedOf(child);
  const events = [];
  let stderr = '';
  child.stderr.on('data', (d) => { stderr += d; });
  readline.createInterface({ input: child.stdout }).on('line', (line) => events.push(JSON.parse(line)));
  return {
    events,
    exited,
    stderr: () => stderr,
    waitForEvent: (match, { timeoutMs = 30000, what = 'tool event' } = {}) => waitFor(
      () => events.find(match), { timeoutMs, intervalMs: 5, what },
    ),
    stop: () => stopProcess(child),
  };
}

// RATE Initials a second for SECONDS from ADDRESSES forged sources; resolves once it sends.
async function startFlood(relay, { rate, seconds, addresses = 256 }) {
  const flood = run(floodPath, [`127.0.0.1:${relay.port}`, String(rate), String(seconds), String(addresses)]);
  try {
    await flood.waitForEvent((e) => e.event === 'ready', { what: 'the flood to be ready' });
  } catch (error) {
    await flood.stop();
    throw new Error(`${error.message}: ${flood.stderr()}`);
  }
  return flood;
}

// Each request is [path, origin, pad]; resolves with all events once the tool has exited.
async function sendRequests(relay, requests) {
  const tool = run(requestsPath, [`127.0.0.1:${relay.port}`, relay.certHash,
    ...requests.map(([p, origin = '', pad = 0]) => `${p}|${origin}|${pad}`)]);
  const timer = setTimeout(() => tool.stop(), 30000);
  const code = await tool.exited;
  clearTimeout(timer);
  if (code !== 0) throw new Error(`torvane-test-requests exited with ${code}: ${tool.stderr()}`);
  return tool.events;
}

module.exports = { startFlood, sendRequests, toolsNotBuilt };

'use strict';
// Runs torvane-test-peer, a client of our own transport that does what the add-on never does
// (registers any MAC, sends frames with any source, stays unregistered), against a relay. Its
// events arrive as JSON lines; it is stopped by its pid.

const { spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const readline = require('node:readline');
const { buildDir, closedOf, stopProcess, waitFor } = require('./relay.js');

const peerPath = path.join(buildDir, 'torvane-test-peer');
const peerNotBuilt = fs.existsSync(peerPath) ? false : `no ${peerPath}`;

async function startPeer(relay, { timeoutMs = 10000 } = {}) {
  const child = spawn(peerPath, [relay.url('/'), relay.certHash], { stdio: ['pipe', 'pipe', 'pipe'] });
  closedOf(child);
  // A peer that could not connect leaves at once; writing it a last command must not fail.
  child.stdin.on('error', () => {});
  const events = [];
  let stderr = '';
  child.stderr.on('data', (d) => { stderr += d; });
  readline.createInterface({ input: child.stdout }).on('line', (line) => events.push(JSON.parse(line)));
  const peer = {
    events,
    stderr: () => stderr,
    command: (line) => child.stdin.write(`${line}\n`),
    // The first event matching the test, once it has arrived.
    waitForEvent: (match, { timeoutMs: wait = 10000, what = 'peer event' } = {}) => waitFor(
      () => events.find(match), { timeoutMs: wait, intervalMs: 5, what },
    ),
    frames: () => events.filter((e) => e.event === 'frame'),
    // Asks it to close its session and leave, and signals it only if it has not within 2 s.
    stop: async () => {
      if (child.exitCode === null && child.signalCode === null) {
        child.stdin.end('quit\n');
        const timer = new Promise((resolve) => { setTimeout(resolve, 2000).unref(); });
        await Promise.race([closedOf(child), timer]);
      }
      return stopProcess(child);
    },
  };
  try {
    const first = await peer.waitForEvent((e) => e.event === 'connected' || e.event === 'failed', {
      timeoutMs, what: "the peer's session",
    });
    if (first.event === 'failed') throw new Error(`peer could not connect: ${first.reason}`);
  } catch (error) {
    await peer.stop();
    throw error;
  }
  return peer;
}

module.exports = { startPeer, peerPath, peerNotBuilt };

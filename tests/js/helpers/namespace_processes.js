'use strict';
// Processes the namespace tests run and watch: one whose output lines can be awaited, one in a
// namespace awaited to its end, and the relay's counters read from its metrics page.

const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const http = require('node:http');
const readline = require('node:readline');
const { stopProcess, closedOf } = require('./relay.js');

const IP = '/usr/sbin/ip';

// A process whose output lines (stdout and stderr alike) can be awaited until one matches.
function startLines(command, args, options = {}) {
  const child = spawn(command, args, { stdio: ['ignore', 'pipe', 'pipe'], ...options });
  const closed = closedOf(child);
  let output = '';
  const lines = [];
  const waiters = new Set();
  const take = (line) => {
    output += `${line}\n`;
    lines.push(line);
    for (const waiter of waiters) waiter();
  };
  for (const stream of [child.stdout, child.stderr]) readline.createInterface({ input: stream }).on('line', take);
  let seen = 0;
  return {
    child,
    closed,
    output: () => output,
    // The next line from here on that matches, within a bound.
    waitFor: (pattern, timeoutMs = 15000) => new Promise((resolve, reject) => {
      const check = () => {
        while (seen < lines.length) {
          const match = pattern.exec(lines[seen++]);
          if (match) { finish(); resolve(match); return; }
        }
      };
      const timer = setTimeout(() => { finish(); reject(new Error(`no line matching ${pattern} within ${timeoutMs} ms:\n${output}`)); }, timeoutMs);
      const finish = () => { clearTimeout(timer); waiters.delete(check); };
      closed.then((code) => { if (waiters.has(check)) { finish(); reject(new Error(`${command} exited with ${code}:\n${output}`)); } });
      waiters.add(check);
      check();
    }),
    stop: () => stopProcess(child),
  };
}

// A process in a namespace, awaited to its end within a bound; killed by its pid past it.
async function runIn(ns, args, timeoutMs) {
  const child = spawn(IP, ['netns', 'exec', ns, ...args], { stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  child.stdout.on('data', (d) => { output += d; });
  child.stderr.on('data', (d) => { output += d; });
  const timer = setTimeout(() => child.kill('SIGKILL'), timeoutMs);
  const code = await closedOf(child);
  clearTimeout(timer);
  return { code, output };
}

// A connection of its own for each scrape: one the relay's HTTP server has closed since the last
// scrape must not be reused.
function get(port, pathname) {
  return new Promise((resolve, reject) => {
    const request = http.get({ host: '127.0.0.1', port, path: pathname, timeout: 5000, agent: false }, (response) => {
      let body = '';
      response.setEncoding('utf8');
      response.on('data', (d) => { body += d; });
      response.on('end', () => resolve(body));
    });
    request.on('timeout', () => request.destroy(new Error('no metrics within 5 s')));
    request.on('error', reject);
  });
}

async function relayCounter(relay, name) {
  const page = await get(relay.metricsPort, '/metrics');
  const match = new RegExp(`^torvane_relay_${name} (\\S+)$`, 'm').exec(page);
  assert.ok(match, `no torvane_relay_${name} in the metrics`);
  return Number(match[1]);
}

module.exports = { startLines, runIn, relayCounter };

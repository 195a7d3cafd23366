'use strict';
// The three relays the side-by-side run compares, each started as a process of its own (so that
// its CPU time is read apart) and described the same way: how a VM reaches it and its pid.
// With `netns` the relay runs inside that network namespace (through `ip netns exec`, which
// keeps the pid).

const { spawn } = require('node:child_process');
const path = require('node:path');
const readline = require('node:readline');
const { relayPath, stopProcess, closedOf } = require('../../tests/js/helpers/relay');
const { makeCertificate } = require('../../tests/js/helpers/certs');

const TRANSPORTS = Object.freeze({
  ws: 'WebSocket',
  wss: 'WebSocket + TLS',
  ours: 'ours',
  'ours-poll': 'ours, polled',
  'ours-spin': 'ours, busy polling',
});

const IP_COMMAND = '/usr/sbin/ip';
const inNamespace = (netns, command, args) => (netns
  ? [IP_COMMAND, ['netns', 'exec', netns, command, ...args]]
  : [command, args]);

// Starts a server that prints one JSON line on stdout once listening; resolves with the child
// and that line, parsed.
function startListening(command, args, { netns, env = {}, what, timeoutMs = 15000 }) {
  const [file, argv] = inNamespace(netns, command, args);
  const child = spawn(file, argv, { stdio: ['ignore', 'pipe', 'pipe'], env: { ...process.env, ...env } });
  closedOf(child);
  let stderr = '';
  child.stderr.on('data', (d) => { stderr += d; });
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => { child.kill('SIGKILL'); reject(new Error(`${what} did not start: ${stderr}`)); }, timeoutMs);
    const onExit = (code) => { clearTimeout(timer); reject(new Error(`${what} exited with ${code}: ${stderr}`)); };
    child.once('error', reject);
    child.once('exit', onExit);
    readline.createInterface({ input: child.stdout }).once('line', (line) => {
      clearTimeout(timer);
      child.removeListener('exit', onExit);
      resolve({ child, info: JSON.parse(line) });
    });
  });
}

// The clients read their polling bound from TORVANE_BUSY_POLL_US; our relay takes the same, so
// that one setting turns the polling off (0) or sets it at both ends.
function busyPollArgs() {
  const bound = process.env.TORVANE_BUSY_POLL_US;
  return bound ? ['--busy-poll-us', bound] : [];
}

// Resolves with { transport, pid, link: options for vm_links.openLink, stop() }.
async function startTransportRelay(transport, { host = '127.0.0.1', netns, bufferBytes } = {}) {
  // 'ours-poll' and 'ours-spin' are the same relay; only how their VMs receive differs.
  if (transport.startsWith('ours')) {
    const { child, info } = await startListening(relayPath, ['--listen', `${host}:0`, '--log-level', 'warn', ...busyPollArgs()],
      { netns, what: 'relay' });
    return {
      transport,
      pid: child.pid,
      link: { transport, url: `https://${host}:${info.port}/`, certHash: info.certHash },
      stop: () => stopProcess(child),
    };
  }
  const certificate = transport === 'wss' ? makeCertificate() : null;
  const args = [path.join(__dirname, 'websocket_switch_relay.js')];
  if (certificate) args.push(certificate.certPath, certificate.keyPath);
  const { child, info } = await startListening(process.execPath, args,
    { netns, env: { BENCH_LISTEN_HOST: host }, what: 'WebSocket switch' });
  return {
    transport,
    pid: child.pid,
    link: {
      transport,
      url: `${certificate ? 'wss' : 'ws'}://${host}:${info.port}/`,
      caPath: certificate?.certPath,
      // The test certificate names the loopback address; elsewhere the pinned certificate
      // itself is what is trusted.
      anyHostname: host !== '127.0.0.1',
      bufferBytes,
    },
    stop: async () => {
      await stopProcess(child);
      certificate?.remove();
    },
  };
}

module.exports = { TRANSPORTS, IP_COMMAND, startTransportRelay, busyPollArgs };

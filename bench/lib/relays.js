'use strict';
// The three relays the side-by-side run compares, each started as a process of its own (so that
// its CPU time is read apart) and described the same way: how a VM reaches it and its pid.

const { spawn } = require('node:child_process');
const path = require('node:path');
const readline = require('node:readline');
const { startRelay, stopProcess, closedOf } = require('../../tests/js/helpers/relay');
const { makeCertificate } = require('../../tests/js/helpers/certs');

const TRANSPORTS = Object.freeze({
  ws: 'WebSocket',
  wss: 'WebSocket + TLS',
  ours: 'ours',
});

function startWebSocketSwitch(tlsFiles, { host = '127.0.0.1', timeoutMs = 10000 } = {}) {
  const args = [path.join(__dirname, 'websocket_switch_relay.js')];
  if (tlsFiles) args.push(tlsFiles.certPath, tlsFiles.keyPath);
  const child = spawn(process.execPath, args, {
    stdio: ['ignore', 'pipe', 'inherit'],
    env: { ...process.env, BENCH_LISTEN_HOST: host },
  });
  closedOf(child);
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => { child.kill('SIGKILL'); reject(new Error('WebSocket switch did not start')); }, timeoutMs);
    child.once('error', reject);
    child.once('exit', (code) => { clearTimeout(timer); reject(new Error(`WebSocket switch exited with ${code}`)); });
    readline.createInterface({ input: child.stdout }).once('line', (line) => {
      clearTimeout(timer);
      child.removeAllListeners('exit');
      resolve({ child, port: JSON.parse(line).port });
    });
  });
}

// Resolves with { transport, pid, link: options for vm_links.openLink, stop() }.
async function startTransportRelay(transport, { host = '127.0.0.1', bufferBytes } = {}) {
  if (transport === 'ours') {
    const relay = await startRelay(['--listen', `${host}:0`, '--log-level', 'warn']);
    return {
      transport,
      pid: relay.pid,
      link: { transport, url: `https://${host}:${relay.port}/`, certHash: relay.certHash },
      stop: () => relay.stop(),
    };
  }
  const certificate = transport === 'wss' ? makeCertificate() : null;
  const server = await startWebSocketSwitch(certificate, { host });
  const scheme = certificate ? 'wss' : 'ws';
  return {
    transport,
    pid: server.child.pid,
    link: { transport, url: `${scheme}://${host}:${server.port}/`, caPath: certificate?.certPath, bufferBytes },
    stop: async () => {
      await stopProcess(server.child);
      certificate?.remove();
    },
  };
}

module.exports = { TRANSPORTS, startTransportRelay };

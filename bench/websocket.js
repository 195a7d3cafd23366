'use strict';
// The same paced echo load as bench/run.js, over a WebSocket (TLS over TCP) to an echo server
// written with `ws`, for comparison: what a relay link over WebSocket would cost. The frames are
// whole binary messages: TCP needs no chunks and loses nothing, it queues instead.
//
//   node bench/websocket.js [--size N] [--seconds S] [--rate FRAMES_PER_S]

const { spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const readline = require('node:readline');
const WebSocket = require('ws');
const { makeCertificate } = require('../tests/js/helpers/certs');
const { stopProcess } = require('../tests/js/helpers/relay');
const { options, processCpuSeconds, pacedRun, micros, throughput } = require('./lib/measure');

function startEchoServer(certificate) {
  const child = spawn(process.execPath,
    [path.join(__dirname, 'lib', 'websocket_echo_server.js'), certificate.certPath, certificate.keyPath],
    { stdio: ['ignore', 'pipe', 'inherit'] });
  return new Promise((resolve, reject) => {
    child.once('error', reject);
    child.once('exit', (code) => reject(new Error(`echo server exited with ${code}`)));
    readline.createInterface({ input: child.stdout }).once('line', (line) => {
      resolve({ child, port: JSON.parse(line).port });
    });
  });
}

async function main() {
  const { size, seconds, rate } = options();
  const certificate = makeCertificate();
  const server = await startEchoServer(certificate);
  const socket = new WebSocket(`wss://127.0.0.1:${server.port}/`, {
    ca: fs.readFileSync(certificate.certPath),
  });
  try {
    await new Promise((resolve, reject) => {
      socket.once('open', resolve);
      socket.once('error', reject);
    });
    let received = 0;
    socket.on('message', () => { received++; });
    const cpu0 = process.cpuUsage();
    const serverCpu0 = processCpuSeconds(server.child.pid);
    const { sent, wallSeconds: wall } = await pacedRun({ size, seconds, rate }, {
      send: (frame) => socket.send(frame),
      received: () => received,
    });
    const cpu = process.cpuUsage(cpu0);
    const serverCpu = processCpuSeconds(server.child.pid) - serverCpu0;
    // Each message is handled twice on each side: once out, once back.
    const handled = 2 * sent;
    console.log(JSON.stringify({
      transport: 'WebSocket over TLS over TCP (ws)',
      ...throughput({ size, seconds }, { sent, received, wall }),
      nodeCpuMicrosPerMessage: micros((cpu.user + cpu.system) / 1e6, handled),
      serverCpuMicrosPerMessage: micros(serverCpu, handled),
    }, null, 2));
  } finally {
    socket.terminate();
    await stopProcess(server.child);
    certificate.remove();
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});

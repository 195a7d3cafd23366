'use strict';
// Throughput through one client and the relay in echo mode: frames/s, Mbit/s, loss, and the CPU
// time per datagram of the Node process (client + its worker) and of the relay.
//
//   npm run bench                 # defaults: 1514-byte frames, 5 s, 20,000 frames/s offered
//   node bench/run.js --size 900 --seconds 10 --rate 50000

const fs = require('node:fs');
const { WebTransportClient, ConnectionStatus } = require('..');
const { startRelay, waitFor } = require('../tests/js/helpers/relay');

function arg(name, fallback) {
  const i = process.argv.indexOf(`--${name}`);
  return i >= 0 ? Number(process.argv[i + 1]) : fallback;
}

// utime + stime in seconds from a /proc stat file (clock ticks of 100 Hz on Linux).
function cpuSecondsOf(statPath) {
  const fields = fs.readFileSync(statPath, 'utf8').split(') ')[1].split(' ');
  return (Number(fields[11]) + Number(fields[12])) / 100;
}

function processCpuSeconds(pid) {
  return cpuSecondsOf(`/proc/${pid}/stat`);
}

// CPU of this process's threads other than the JavaScript thread: the client's session worker
// (and V8's few helper threads). The JavaScript thread spins in the benchmark loop, so its time
// says nothing about the add-on.
function workerThreadsCpuSeconds() {
  let total = 0;
  for (const tid of fs.readdirSync('/proc/self/task')) {
    if (Number(tid) !== process.pid) total += cpuSecondsOf(`/proc/self/task/${tid}/stat`);
  }
  return total;
}

async function main() {
  const size = arg('size', 1514);
  const seconds = arg('seconds', 5);
  const rate = arg('rate', 20000);
  const relay = await startRelay(['--echo']);
  const client = new WebTransportClient(relay.url('/'), relay.certHash);
  try {
    await waitFor(() => client.status() === ConnectionStatus.Connected, { what: 'registration' });
    const frame = Buffer.alloc(size);
    const datagramsPerFrame = size > 950 ? Math.ceil(size / 900) : 1;
    let sent = 0;
    let received = 0;
    const cpu0 = process.cpuUsage();
    const workerCpu0 = workerThreadsCpuSeconds();
    const relayCpu0 = processCpuSeconds(relay.pid);
    const start = process.hrtime.bigint();
    const end = start + BigInt(Math.round(seconds * 1e9));
    while (process.hrtime.bigint() < end) {
      const elapsed = Number(process.hrtime.bigint() - start) / 1e9;
      while (sent < elapsed * rate) {
        frame.writeUInt32BE(sent, 0);
        client.send(frame);
        sent++;
      }
      received += client.recvAll().length;
      await new Promise((r) => setImmediate(r));
    }
    const drainUntil = Date.now() + 1000;
    while (Date.now() < drainUntil && received < sent) {
      received += client.recvAll().length;
      await new Promise((r) => setTimeout(r, 1));
    }
    const wall = Number(process.hrtime.bigint() - start) / 1e9;
    const cpu = process.cpuUsage(cpu0);
    const nodeCpu = (cpu.user + cpu.system) / 1e6;
    const relayCpu = processCpuSeconds(relay.pid) - relayCpu0;
    const workerCpu = workerThreadsCpuSeconds() - workerCpu0;
    const datagrams = sent * datagramsPerFrame;
    const result = {
      frameBytes: size,
      secondsOffered: seconds,
      framesSent: sent,
      framesEchoed: received,
      lossPercent: Number((100 * (1 - received / sent)).toFixed(3)),
      framesPerSecond: Math.round(received / wall),
      mbitPerSecondEachWay: Number(((received * size * 8) / wall / 1e6).toFixed(1)),
      datagramsPerSecondEachWay: Math.round((received * datagramsPerFrame) / wall),
      nodeCpuMicrosPerDatagram: Number(((nodeCpu / (2 * datagrams)) * 1e6).toFixed(2)),
      clientWorkerCpuMicrosPerDatagram: Number(((workerCpu / (2 * datagrams)) * 1e6).toFixed(2)),
      relayCpuMicrosPerDatagram: Number(((relayCpu / (2 * datagrams)) * 1e6).toFixed(2)),
    };
    console.log(JSON.stringify(result, null, 2));
  } finally {
    client.shutdown();
    await relay.stop();
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});

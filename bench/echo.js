'use strict';
// Throughput through one client and the relay in echo mode: frames/s, Mbit/s, loss, and the CPU
// time per datagram of the Node process (client + its worker) and of the relay.
//
//   npm run bench -- --mode echo  # defaults: 1514-byte frames, 5 s, 20,000 frames/s offered
//   node bench/echo.js --size 900 --seconds 10 --rate 50000
//   node bench/websocket.js       # the same load over a WebSocket echo server, for comparison

const { WebTransportClient, ConnectionStatus } = require('..');
const { startRelay, waitFor } = require('../tests/js/helpers/relay');
const {
  options, processCpuSeconds, workerThreadsCpuSeconds, pacedRun, micros, throughput,
} = require('./lib/measure');
const { busyPollArgs } = require('./lib/relays');

async function main() {
  const { size, seconds, rate } = options();
  const relay = await startRelay(['--echo', ...busyPollArgs()]);
  const client = new WebTransportClient(relay.url('/'), relay.certHash);
  try {
    await waitFor(() => client.status() === ConnectionStatus.Connected, { what: 'registration' });
    const datagramsPerFrame = size > 950 ? Math.ceil(size / 900) : 1;
    let received = 0;
    const cpu0 = process.cpuUsage();
    const workerCpu0 = workerThreadsCpuSeconds();
    const relayCpu0 = processCpuSeconds(relay.pid);
    const { sent, wallSeconds: wall } = await pacedRun({ size, seconds, rate }, {
      send: (frame) => client.send(frame),
      poll: () => { received += client.recvAll().length; },
      received: () => received,
    });
    const cpu = process.cpuUsage(cpu0);
    const nodeCpu = (cpu.user + cpu.system) / 1e6;
    const relayCpu = processCpuSeconds(relay.pid) - relayCpu0;
    const workerCpu = workerThreadsCpuSeconds() - workerCpu0;
    // Each datagram is handled twice on each side: once out, once back.
    const handled = 2 * sent * datagramsPerFrame;
    const result = {
      ...throughput({ size, seconds }, { sent, received, wall }),
      datagramsPerSecondEachWay: Math.round((received * datagramsPerFrame) / wall),
      nodeCpuMicrosPerDatagram: micros(nodeCpu, handled),
      clientWorkerCpuMicrosPerDatagram: micros(workerCpu, handled),
      relayCpuMicrosPerDatagram: micros(relayCpu, handled),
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

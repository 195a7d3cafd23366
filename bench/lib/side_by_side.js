'use strict';
// The side-by-side run: for each transport (our relay, a `ws` switch over WebSocket, the same
// over TLS) a relay and two VM processes, then the phases — idle CPU, ping-pong latency,
// unpaced throughput per frame size — measured with the same load generator. Runs repeat with
// the transports in a rotating order, so that the machine's noise falls on all of them alike;
// each cell reports the median over the runs.

const { processCpuSecondsFine } = require('./measure');
const { percentile } = require('./statistics');
const { startTransportRelay } = require('./relays');
const { startVm } = require('./vm_process');

const toMicros = (ns) => Number((ns / 1000).toFixed(1));

// Twice: with nobody receiving, then with both receivers ready as for ping-pong, where what
// counts is the JavaScript thread's time (a spinning poller's whole core, a waiting callback's
// nothing).
async function idlePhase(vms, relayPid, seconds) {
  const relayCpu0 = processCpuSecondsFine(relayPid);
  const [a, b] = await Promise.all(vms.map((vm) => vm.call('idle', { seconds })));
  const relayCpuMs = (processCpuSecondsFine(relayPid) - relayCpu0) * 1000;
  const ready = await Promise.all(vms.map((vm) => vm.call('idle', { seconds, receiving: 'spin' })));
  return {
    firstClientCpuMs: a.cpuMs,
    secondClientCpuMs: b.cpuMs,
    clientCpuMsMax: Math.max(a.cpuMs, b.cpuMs),
    relayCpuMs,
    receiverReadyJsThreadCpuMsMax: Math.max(...ready.map((r) => r.jsThreadCpuMs)),
  };
}

async function pingPongPhase([a, b], { size, seconds, lossTimeoutMs }) {
  await b.call('answerPings', { size });
  const there = await a.call('pingPong', { size, seconds, lossTimeoutMs });
  const back = await b.call('stopAnswering');
  const oneWay = [...there.delaysNs, ...back.delaysNs];
  return {
    pings: there.pings,
    lost: there.lost,
    oneWayP50Us: toMicros(percentile(oneWay, 50)),
    oneWayP99Us: toMicros(percentile(oneWay, 99)),
    roundTripP50Us: toMicros(percentile(there.roundTripsNs, 50)),
  };
}

async function throughputPhase([sender, receiver], relayPid, { size, seconds }) {
  await receiver.call('startCounting', { size });
  const relayCpu0 = processCpuSecondsFine(relayPid);
  const sent = await sender.call('sendUnpaced', { size, seconds });
  const got = await receiver.call('stopCounting', { accepted: sent.accepted });
  const relayCpuMs = (processCpuSecondsFine(relayPid) - relayCpu0) * 1000;
  const delivered = got.received - got.beyondAccepted;
  const spanNs = got.received > 0 ? Number(BigInt(got.lastAt) - BigInt(sent.startAt)) : NaN;
  const framesPerSecond = got.received > 0 ? got.received / (spanNs / 1e9) : 0;
  const perThousand = (ms) => (got.received > 0 ? ms / (got.received / 1000) : NaN);
  return {
    frameBytes: size,
    accepted: sent.accepted,
    refusals: sent.refusals,
    received: got.received,
    lossPercent: sent.accepted > 0 ? (100 * (sent.accepted - delivered)) / sent.accepted : 0,
    outOfOrder: got.outOfOrder,
    duplicates: got.duplicates,
    framesPerSecond,
    mbitPerSecond: (framesPerSecond * size * 8) / 1e6,
    cpuMsPer1000Frames: {
      sender: perThousand(sent.cpuMs),
      receiver: perThousand(got.cpuMs),
      relay: perThousand(relayCpuMs),
    },
  };
}

// One transport, one run: every phase, in a fixed order.
async function measureTransport(transport, settings, { host } = {}) {
  const relay = await startTransportRelay(transport, { host, bufferBytes: settings.wsBufferBytes });
  const vms = [];
  try {
    vms.push(await startVm(relay.link), await startVm(relay.link));
    await vms[0].call('setPeer', { mac: vms[1].mac });
    await vms[1].call('setPeer', { mac: vms[0].mac });
    const result = { transport };
    if (settings.idleSeconds > 0) result.idle = await idlePhase(vms, relay.pid, settings.idleSeconds);
    if (settings.pingSeconds > 0) {
      result.pingPong = await pingPongPhase(vms, { size: settings.pingSize, seconds: settings.pingSeconds, lossTimeoutMs: 200 });
    }
    result.throughput = {};
    for (const size of settings.sizes) {
      result.throughput[size] = await throughputPhase(vms, relay.pid, { size, seconds: settings.seconds });
    }
    return result;
  } finally {
    await Promise.all(vms.map((vm) => vm.stop()));
    await relay.stop();
  }
}

// Every run measures every transport; run r starts with the transport at index r.
async function sideBySide(settings, { log = () => {} } = {}) {
  const runs = [];
  for (let r = 0; r < settings.runs; r++) {
    const order = settings.transports.map((_, i) => settings.transports[(i + r) % settings.transports.length]);
    for (const transport of order) {
      log(`run ${r + 1}/${settings.runs}: ${transport}`);
      runs.push({ run: r + 1, ...(await measureTransport(transport, settings)) });
    }
  }
  return runs;
}

module.exports = { sideBySide, measureTransport };

'use strict';
// The three transports side by side over an impaired path: the VMs in one network namespace,
// the relay in another, joined by the bench's TUN forwarder (a fixed delay and random loss per
// packet, each way). A paced load of 1514-B frames at 1,000/s; one-way delay percentiles of
// the frames that arrive, the share delivered and the share later than 200 ms. Needs root;
// without it prints why and does nothing.
//
//   npm run bench -- --mode impaired [--runs 3] [--seconds 10] [--losses 0,1,3] [--delay-ms 10] [--json]

const { startTransportRelay, TRANSPORTS } = require('../lib/relays');
const { startVm } = require('../lib/vm_process');
const { percentile, medianOfRuns } = require('../lib/statistics');
const { createImpairedPath, unavailable } = require('./namespaces');

function option(name, fallback) {
  const i = process.argv.indexOf(`--${name}`);
  return i >= 0 && i + 1 < process.argv.length ? process.argv[i + 1] : fallback;
}

const LATE_MS = 200;

async function measure(transport, path, { size, rate, seconds }) {
  const relay = await startTransportRelay(transport, { host: path.relayAddress, netns: path.names.relay });
  const vms = [];
  try {
    const netns = path.names.vms;
    vms.push(await startVm(relay.link, { netns }), await startVm(relay.link, { netns }));
    const [sender, receiver] = vms;
    await sender.call('setPeer', { mac: receiver.mac });
    await receiver.call('setPeer', { mac: sender.mac });
    await receiver.call('startCounting', { size, keepDelays: true });
    const sent = await sender.call('sendPaced', { size, rate, seconds });
    const got = await receiver.call('stopCounting', { accepted: sent.offered, quietMs: 2000, maxWaitMs: 20000 });
    const delaysMs = got.delaysNs.map((ns) => ns / 1e6);
    const delivered = got.received - got.beyondAccepted;
    return {
      offered: sent.offered,
      refused: sent.offered - sent.accepted,
      deliveredPercent: (100 * delivered) / sent.offered,
      oneWayP50Ms: percentile(delaysMs, 50),
      oneWayP99Ms: percentile(delaysMs, 99),
      oneWayP999Ms: percentile(delaysMs, 99.9),
      laterThan200MsPercent: delaysMs.length ? (100 * delaysMs.filter((d) => d > LATE_MS).length) / delaysMs.length : NaN,
      outOfOrder: got.outOfOrder,
    };
  } finally {
    await Promise.all(vms.map((vm) => vm.stop()));
    await relay.stop();
  }
}

const fixed = (n, digits = 1) => (Number.isFinite(n) ? n.toFixed(digits) : '–');

function table(medians, settings) {
  const rows = ['| loss each way | | delivered | one-way p50 / p99 / p99.9 | later than 200 ms |', '|---|---|---|---|---|'];
  for (const loss of settings.losses) {
    for (const transport of settings.transports) {
      const m = medians[loss]?.[transport];
      const cell = !m || !Number.isFinite(m.deliveredPercent)
        ? '– | – | –'
        : `${fixed(m.deliveredPercent, 2)} % | ${fixed(m.oneWayP50Ms)} / ${fixed(m.oneWayP99Ms)} / ${fixed(m.oneWayP999Ms)} ms | ${fixed(m.laterThan200MsPercent, 2)} %`;
      rows.push(`| ${loss} % | ${TRANSPORTS[transport]} | ${cell} |`);
    }
  }
  return rows.join('\n');
}

async function main() {
  const settings = {
    runs: Number(option('runs', 3)),
    seconds: Number(option('seconds', 10)),
    rate: Number(option('rate', 1000)),
    size: Number(option('size', 1514)),
    delayMsEachWay: Number(option('delay-ms', 10)),
    losses: String(option('losses', '0,1,3')).split(',').map(Number),
    transports: String(option('transports', 'ws,wss,ours')).split(','),
  };
  const json = process.argv.includes('--json');
  const why = unavailable();
  if (why) {
    console.log(`The impaired-path benchmark is skipped: ${why}.`);
    return;
  }
  const path = await createImpairedPath({ delayMsEachWay: settings.delayMsEachWay, lossPercent: 0 });
  const stop = () => { path.remove().finally(() => process.exit(130)); };
  process.once('SIGINT', stop);
  process.once('SIGTERM', stop);
  const results = [];
  try {
    for (let r = 0; r < settings.runs; r++) {
      for (const loss of settings.losses) {
        await path.setLoss(loss);
        const order = settings.transports.map((_, i) => settings.transports[(i + r) % settings.transports.length]);
        for (const transport of order) {
          process.stderr.write(`run ${r + 1}/${settings.runs}, ${loss} % loss: ${transport}\n`);
          try {
            results.push({ run: r + 1, loss, transport, ...(await measure(transport, path, settings)) });
          } catch (error) {
            process.stderr.write(`  failed: ${error.message.split('\n')[0]}\n`);
            results.push({ run: r + 1, loss, transport, error: error.message.split('\n')[0] });
          }
        }
      }
    }
  } finally {
    await path.remove();
  }
  const medians = {};
  for (const loss of settings.losses) {
    medians[loss] = {};
    for (const transport of settings.transports) {
      const measured = results.filter((x) => x.loss === loss && x.transport === transport && !x.error);
      if (measured.length) medians[loss][transport] = medianOfRuns(measured);
    }
  }
  if (json) {
    console.log(JSON.stringify({ settings, medians, results, forwarder: path.carried().trim() }, null, 2));
  } else {
    console.log(`Over a ${2 * settings.delayMsEachWay} ms RTT path between network namespaces, ${settings.size}-B frames ` +
      `at ${settings.rate}/s for ${settings.seconds} s, median of ${settings.runs} run${settings.runs > 1 ? 's' : ''}; ` +
      'each frame crosses the path twice (VM to relay, relay to VM).\n');
    console.log(table(medians, settings));
    const failed = results.filter((x) => x.error);
    if (failed.length) console.log(`\n${failed.length} measurement(s) failed: ${[...new Set(failed.map((x) => `${x.transport} at ${x.loss} %: ${x.error}`))].join('; ')}`);
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});

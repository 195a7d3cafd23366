'use strict';
// Two virtual machines on one relay: a local relay with an ephemeral certificate, two clients
// pinned to it in two Node processes, ARP both ways, three pings and a burst of full-size frames
// with loss and one-way latency. Exits 0 when every step worked; otherwise says which step failed
// and exits 1 (2 for a bad option, 130 when interrupted). With --gateway, and as root, a further
// part (lib/gateway_scene.js): a network namespace attached by torvane-tap leases its address by
// DHCP and fetches a page with curl from an HTTP server on this host, through the relay's NAT
// gateway; without root that part is skipped, saying why.
//
//   npm run demo
//   sudo npm run demo -- --gateway
//   node examples/demo.js --seconds 10 --rate 15000

const { parseArgs } = require('node:util');
const fs = require('node:fs');
const { relayPath, startRelay, startVm, terminate, exitOf, hasExited, describeExit } = require('./lib/processes.js');
const { integer, ms, percent } = require('./lib/format.js');
const { GatewayScene, whyNotHere } = require('./lib/gateway_scene.js');

const USAGE = `usage: node examples/demo.js [--seconds S] [--rate FRAMES_PER_S] [--frame-bytes N] [--gateway] [--verbose]
  --seconds      length of the burst (default 3)
  --rate         frames per second offered in the burst (default 12000)
  --frame-bytes  size of the burst's frames, 62 to 9000 (default 1514)
  --gateway      then, as root, a namespace guest gets online through the relay's NAT gateway:
                 DHCP, then curl to a server on this host
  --verbose      log at info level and show the logs of the relay and both clients at the end`;

const CONNECT_DEADLINE_S = 15;
const STREAM_PORT = 5001;
const PING_COUNT = 3;

function readOptions() {
  const { values } = parseArgs({
    options: {
      seconds: { type: 'string', default: '3' },
      rate: { type: 'string', default: '12000' },
      'frame-bytes': { type: 'string', default: '1514' },
      verbose: { type: 'boolean', default: false },
      gateway: { type: 'boolean', default: false },
      help: { type: 'boolean', short: 'h', default: false },
    },
  });
  if (values.help) {
    console.log(USAGE);
    process.exit(0);
  }
  const seconds = Number(values.seconds);
  const rate = Number(values.rate);
  const frameBytes = Number(values['frame-bytes']);
  if (!(seconds > 0 && seconds <= 600)) throw new Error(`--seconds ${values.seconds}: give a number above 0, at most 600`);
  if (!(Number.isInteger(rate) && rate > 0)) throw new Error(`--rate ${values.rate}: give a whole number of frames per second`);
  if (!(Number.isInteger(frameBytes) && frameBytes >= 62 && frameBytes <= 9000)) {
    throw new Error(`--frame-bytes ${values['frame-bytes']}: give a whole number from 62 to 9000`);
  }
  return { seconds, rate, frameBytes, verbose: values.verbose, gateway: values.gateway };
}

function line(label, text) {
  process.stdout.write(`${label.padEnd(11)}${text}\n`);
}

// The demo's run: every step awaits through `step`, which also gives up at the first unexpected
// event (a fault seen by a machine, a lost connection, a process that ends, the global timeout).
class Demo {
  constructor(options) {
    this.options = options;
    this.relay = null;
    this.vms = [];
    this.gateway = null;
    this.stopping = false;
    this.connected = new Map();
    this.onConnected = () => {};
    this.failed = new Promise((_, reject) => { this.fail = reject; });
    this.failed.catch(() => {});
  }

  step(promise) {
    return Promise.race([promise, this.failed]);
  }

  async run() {
    const { options } = this;
    const logLevel = options.verbose ? 'info' : 'warn';
    this.relay = await this.step(startRelay({ logLevel }));
    this.relay.child.once('exit', (code, signal) => {
      if (!this.stopping) this.fail(new Error(`relay exited unexpectedly with ${describeExit(code, signal)}`));
    });
    line('relay', `listening on 127.0.0.1:${this.relay.port}, certificate sha256 ${this.relay.certHash.slice(0, 16)}…`);

    // One after the other, so that vm-a is the relay's first client and gets the first address.
    const url = `https://127.0.0.1:${this.relay.port}/`;
    const infos = [];
    for (const name of ['vm-a', 'vm-b']) {
      const vm = startVm(name, url, this.relay.certHash, {
        logLevel: process.env.SPDLOG_LEVEL || logLevel,
        onEvent: (event) => this.onVmEvent(vm, event),
      });
      vm.child.once('exit', (code, signal) => {
        if (!this.stopping) this.fail(new Error(`${name} exited unexpectedly with ${describeExit(code, signal)}`));
      });
      this.vms.push(vm);
      const info = await this.step(this.waitConnected(vm));
      line(vm.name, `${info.mac}  ${info.ip.padEnd(9)} connected in ${ms(info.ms, 0)}${info.attempts > 1 ? ` (${info.attempts} attempts)` : ''}`);
      infos.push(info);
    }
    const [a, b] = this.vms;
    const [aInfo, bInfo] = infos;
    if (aInfo.ip === bInfo.ip) throw new Error(`the relay gave both machines ${aInfo.ip}`);

    await this.arp(a, aInfo, b, bInfo);
    await this.arp(b, bInfo, a, aInfo);
    await this.ping(a, bInfo);
    await this.burst(a, b, bInfo);
    if (options.gateway) await this.runGateway(logLevel);
  }

  async runGateway(logLevel) {
    const why = whyNotHere();
    if (why) {
      line('gateway', `skipped: ${why}`);
      return;
    }
    this.gateway = new GatewayScene({ logLevel, line, step: (promise) => this.step(promise) });
    await this.gateway.run();
  }

  onVmEvent(vm, event) {
    if (event.event === 'connected') {
      this.connected.set(vm.name, event);
      this.onConnected();
    } else if (event.event === 'lost' && !this.stopping) {
      this.fail(new Error(`${vm.name} lost its registration (status ${event.status}, ${event.attempts} attempts)`));
    } else if (event.event === 'fault') {
      this.fail(new Error(event.text));
    }
  }

  waitConnected(vm) {
    return new Promise((resolve, reject) => {
      const timer = setTimeout(async () => {
        const info = await vm.call('info', {}, { timeoutMs: 1000 }).catch(() => null);
        const state = info ? `status ${info.status}, ${info.attempts} attempts` : 'not answering';
        reject(new Error(`${vm.name} did not connect within ${CONNECT_DEADLINE_S} s (${state})`));
      }, CONNECT_DEADLINE_S * 1000);
      this.failed.catch(() => clearTimeout(timer));
      this.onConnected = () => {
        if (this.connected.has(vm.name)) {
          clearTimeout(timer);
          resolve(this.connected.get(vm.name));
        }
      };
      this.onConnected();
    });
  }

  // `asker` resolves `target`'s address; both sides check the frames (in lib/vm_stack.js), and
  // here the answer is checked against the MAC the target reports over IPC.
  async arp(asker, askerInfo, target, targetInfo) {
    const answer = await this.step(asker.call('resolve', { ip: targetInfo.ip }));
    if (answer.mac !== targetInfo.mac) {
      throw new Error(`${asker.name} resolved ${targetInfo.ip} to ${answer.mac}, but ${target.name}'s MAC is ${targetInfo.mac}`);
    }
    const answered = await this.step(target.call('arpAnswered'));
    if (!answered.some((who) => who.ip === askerInfo.ip && who.mac === askerInfo.mac)) {
      throw new Error(`${target.name} has no record of answering ${askerInfo.ip}'s ARP request`);
    }
    const retries = answer.requests > 1 ? `, ${answer.requests} requests` : '';
    line('arp', `${askerInfo.ip} asks who-has ${targetInfo.ip} -> ${answer.mac} (${ms(answer.ms)}${retries})`);
  }

  async ping(from, targetInfo) {
    const identifier = process.pid & 0xffff;
    const times = [];
    for (let sequence = 1; sequence <= PING_COUNT; sequence++) {
      const reply = await this.step(from.call('ping', { ip: targetInfo.ip, identifier, sequence }));
      times.push(reply.ms);
      line('ping', `${reply.bytes} bytes from ${targetInfo.ip}: icmp_seq=${sequence} ttl=${reply.ttl} time=${ms(reply.ms)}`);
      if (sequence < PING_COUNT) await this.step(new Promise((r) => setTimeout(r, 100)));
    }
    const average = times.reduce((s, t) => s + t, 0) / times.length;
    line('ping', `${PING_COUNT} sent, ${PING_COUNT} received, rtt min/avg/max ${Math.min(...times).toFixed(2)}/${average.toFixed(2)}/${Math.max(...times).toFixed(2)} ms`);
  }

  async burst(a, b, bInfo) {
    const { seconds, rate, frameBytes } = this.options;
    // Latency is B's clock at arrival minus A's at sending. Both children read the machine's
    // monotonic clock, which all its processes share, so the two stamps compare directly; an
    // offset estimated over IPC would add an error of tens of microseconds to latencies that small.
    await this.step(b.call('listen', { port: STREAM_PORT, frameBytes }));

    const progress = this.showProgress(a, b);
    let sent;
    try {
      sent = await this.step(a.call('stream', { ip: bInfo.ip, port: STREAM_PORT, frameBytes, rate, seconds },
        { timeoutMs: seconds * 1000 + 10000 }));
    } finally {
      progress.stop();
    }
    const received = await this.step(this.drain(b, sent.sent));
    const summary = await this.step(b.call('streamSummary'));
    if (summary.damagedCount > 0) {
      const wrapped = summary.wrappedIds > 0
        ? ` (${integer(summary.wrappedIds)} of them joined from two frames 65,536 apart: the 16-bit chunk frame id wrapped ` +
          'while a partial frame was still held; offer fewer frames per second)'
        : '';
      throw new Error(`${summary.damagedCount} damaged frames arrived at vm-b${wrapped}, the first: ${summary.damaged.join('; ')}`);
    }
    if (summary.duplicates > 0) throw new Error(`${summary.duplicates} frames arrived at vm-b twice`);
    if (received === 0) throw new Error(`none of the ${integer(sent.sent)} frames of the burst reached vm-b`);

    const perSecond = received / sent.seconds;
    const mbit = (perSecond * frameBytes * 8) / 1e6;
    const loss = (100 * (sent.sent - received)) / sent.sent;
    const l = summary.latencyMs;
    line('burst', `${sent.seconds.toFixed(1)} s, ${frameBytes}-byte frames: ${integer(perSecond)} frames/s, ${mbit.toFixed(0)} Mbit/s, ` +
      `loss ${percent(loss)}, latency p50 ${ms(l.p50)} p90 ${ms(l.p90)} p99 ${ms(l.p99)} max ${ms(l.max)}`);
    const behind = sent.skipped > 0 ? `; the sender fell behind and left ${integer(sent.skipped)} unsent` : '';
    line('', `offered ${integer(rate)} frames/s: ${integer(sent.sent)} sent, ${integer(received)} received, ` +
      `${integer(summary.outOfOrder)} out of order${behind}`);
  }

  // The frames still on their way arrive within a few milliseconds; wait until the count stops
  // growing (or all have come).
  async drain(b, sent) {
    let last = -1;
    let stableSince = Date.now();
    const deadline = Date.now() + 2000;
    for (;;) {
      const { received } = await b.call('progress');
      if (received >= sent || Date.now() > deadline) return received;
      if (received !== last) {
        last = received;
        stableSince = Date.now();
      } else if (Date.now() - stableSince > 250) {
        return received;
      }
      await new Promise((r) => setTimeout(r, 20));
    }
  }

  // One line rewritten in place on a terminal, else a line a second.
  showProgress(a, b) {
    const tty = process.stdout.isTTY;
    const { frameBytes } = this.options;
    const started = Date.now();
    let previous = { at: started, received: 0 };
    let busy = false;
    const timer = setInterval(async () => {
      if (busy) return;
      busy = true;
      try {
        const [{ sent }, { received }] = await Promise.all([a.call('progress'), b.call('progress')]);
        const at = Date.now();
        const mbit = ((received - previous.received) * frameBytes * 8) / ((at - previous.at) * 1000);
        previous = { at, received };
        const elapsed = ((at - started) / 1000).toFixed(tty ? 1 : 0);
        const text = `burst      ${elapsed} s: ${integer(sent)} sent, ${integer(received)} received, ${mbit.toFixed(0)} Mbit/s`;
        process.stdout.write(tty ? `\r${text}\x1b[K` : `${text}\n`);
      } catch {
        // A machine that stopped answering is reported by the step that waits for it.
      } finally {
        busy = false;
      }
    }, tty ? 100 : 1000);
    return {
      stop: () => {
        clearInterval(timer);
        if (tty) process.stdout.write('\r\x1b[K');
      },
    };
  }

  // Stops both clients (shutdown, then the process ends by itself) and the relay (SIGTERM); says
  // what did not stop cleanly. Used after success and after failure alike.
  async stop() {
    this.stopping = true;
    const problems = this.gateway ? await this.gateway.stop() : [];
    await Promise.all(this.vms.map(async (vm) => {
      if (hasExited(vm.child)) return;  // reported when it ended
      try {
        const state = await vm.call('stop', {}, { timeoutMs: 4000 });
        if (state.connected) problems.push(`${vm.name} still connected 2 s after shutdown`);
      } catch (error) {
        problems.push(error.message);
      }
      let timer;
      const ended = await Promise.race([
        exitOf(vm.child),
        new Promise((resolve) => { timer = setTimeout(resolve, 3000, null); }),
      ]);
      clearTimeout(timer);
      if (!ended) {
        const forced = await terminate(vm.child);
        problems.push(`${vm.name} did not exit after shutdown; ended with ${forced.killed ? 'SIGKILL' : 'SIGTERM'}`);
      } else if (ended.code !== 0) {
        problems.push(`${vm.name} exited with ${describeExit(ended.code, ended.signal)}`);
      }
    }));
    // A relay that already ended was reported when it did.
    if (this.relay && !hasExited(this.relay.child)) {
      const ended = await terminate(this.relay.child);
      if (ended.killed) problems.push('relay did not stop on SIGTERM within 3 s; killed');
      else if (ended.code !== 0) problems.push(`relay stopped with ${describeExit(ended.code, ended.signal)}`);
    }
    return problems;
  }

  showLogs() {
    const sources = [['relay', this.relay ? this.relay.log() : []], ...this.vms.map((vm) => [vm.name, vm.log()]),
      ...(this.gateway ? this.gateway.logs() : [])];
    for (const [name, lines] of sources) {
      if (lines.length === 0) continue;
      line('log', `${name}, last ${lines.length} lines:`);
      for (const text of lines) process.stdout.write(`           ${text}\n`);
    }
  }
}

async function main() {
  let options;
  try {
    options = readOptions();
  } catch (error) {
    console.error(`${error.message}\n${USAGE}`);
    return 2;
  }
  if (!fs.existsSync(relayPath)) {
    line('error', `no relay at ${relayPath}: build it first (npm run build)`);
    return 1;
  }
  const demo = new Demo(options);
  const globalTimeoutS = Math.max(60, options.seconds + 45) + (options.gateway ? 30 : 0);
  const watchdog = setTimeout(() => demo.fail(new Error(`the demo did not finish within ${globalTimeoutS} s`)), globalTimeoutS * 1000);
  let interrupted = false;
  const interrupt = () => {
    interrupted = true;
    demo.fail(new Error('interrupted'));
  };
  process.once('SIGINT', interrupt);
  process.once('SIGTERM', interrupt);

  let failure = null;
  try {
    await demo.run();
  } catch (error) {
    failure = error;
    line('error', error.message);
  }
  const problems = await demo.stop();
  clearTimeout(watchdog);
  process.removeListener('SIGINT', interrupt);
  process.removeListener('SIGTERM', interrupt);
  if (interrupted && !failure) line('error', 'interrupted');
  for (const problem of problems) line('error', problem);
  if (failure || problems.length || options.verbose) {
    if (failure && failure.log) for (const text of failure.log) process.stdout.write(`           ${text}\n`);
    demo.showLogs();
  }
  if (interrupted) return 130;
  if (failure || problems.length) return 1;
  line('done', demo.gateway ? 'clients stopped, relays stopped, namespace removed' : 'clients stopped, relay stopped');
  return 0;
}

main().then((code) => { process.exitCode = code; }, (error) => {
  console.error(error);
  process.exitCode = 1;
});

'use strict';
// The demo's gateway part, as root: a relay with its NAT gateway, a guest that is a real Linux
// network stack in a network namespace of the demo's own, attached by torvane-tap, configured by
// nothing but BusyBox's DHCP client, that fetches a page by name with curl from an HTTP server
// this process runs on the host's loopback, through the gateway. Everything it makes (processes,
// the namespace and its resolv.conf) is undone by stop(), by pid and by name, whether the part
// worked or not. It sends nothing to an address it did not make: the page is on 127.0.0.1,
// reached at the gateway's address with --gateway-host-loopback; the name is resolved at the
// gateway's DNS address, which asks a resolver of the demo's own (--gateway-dns), never this
// host's; and the guest has no IPv6.

const { spawn } = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const readline = require('node:readline');
const { startResolver } = require('./tiny_resolver.js');
const { tapPath, startRelay, terminate, hasExited, describeExit, logTail } = require('./processes.js');

const IP = '/usr/sbin/ip';
const SYSCTL = '/usr/sbin/sysctl';
const BUSYBOX = ['/usr/bin/busybox', '/bin/busybox'].find((file) => fs.existsSync(file)) || '/usr/bin/busybox';
const CURL = ['/usr/bin/curl', '/bin/curl'].find((file) => fs.existsSync(file)) || '/usr/bin/curl';
const leaseScript = path.join(__dirname, 'udhcpc_lease.sh');
const INTERFACE = 'tvd0';
const GATEWAY = '10.0.0.1';
const PAGE_NAME = 'host.torvane.test';  // .test: a name that is never anyone's
const STEP_TIMEOUT_MS = 15000;

// Why the part cannot run here, or null.
function whyNotHere() {
  if (typeof process.getuid !== 'function' || process.getuid() !== 0) {
    return 'it makes a network namespace and a TAP interface, which needs root (sudo npm run demo -- --gateway)';
  }
  if (!fs.existsSync('/dev/net/tun')) return 'there is no /dev/net/tun';
  for (const file of [tapPath, IP, SYSCTL, BUSYBOX, CURL]) {
    if (!fs.existsSync(file)) return `there is no ${file} (npm run build, or scripts/bootstrap as root, provides it)`;
  }
  return null;
}

// A command run to its end within a bound (killed by its pid past it); its output kept. `running`
// holds it meanwhile, so that an interrupted demo can end it.
function runToEnd(command, args, running = new Set(), timeoutMs = STEP_TIMEOUT_MS) {
  return new Promise((resolve) => {
    const child = spawn(command, args, { stdio: ['ignore', 'pipe', 'pipe'] });
    running.add(child);
    child.once('close', () => running.delete(child));
    let output = '';
    child.stdout.on('data', (d) => { output += d; });
    child.stderr.on('data', (d) => { output += d; });
    const timer = setTimeout(() => { if (!hasExited(child)) process.kill(child.pid, 'SIGKILL'); }, timeoutMs);
    child.once('error', (error) => { clearTimeout(timer); resolve({ code: -1, output: error.message }); });
    child.once('close', (code, signal) => { clearTimeout(timer); resolve({ code: code ?? signal, output }); });
  });
}

class GatewayScene {
  constructor({ logLevel, line, step }) {
    this.logLevel = logLevel;
    this.line = line;
    this.step = step;
    this.namespace = `tvdemo${process.pid}`;
    this.namespaceMade = false;
    this.relay = null;
    this.tap = null;
    this.server = null;
    this.requests = 0;
    this.resolver = null;
    this.questions = [];
    this.resolvConf = null;
    this.madeNetnsFolder = false;
    this.running = new Set();
  }

  runCommand(command, args) {
    return runToEnd(command, args, this.running);
  }

  async run() {
    const { line, step } = this;
    const page = `hello from the host, ${new Date().toISOString()}\n`;
    this.server = http.createServer((request, response) => {
      this.requests += 1;
      response.setHeader('content-type', 'text/plain');
      response.end(page);
    });
    await step(new Promise((resolve, reject) => {
      this.server.once('error', reject);
      this.server.listen(0, '127.0.0.1', resolve);
    }));
    const { port } = this.server.address();
    line('gateway', `HTTP server on the host at 127.0.0.1:${port}`);

    this.resolver = await step(startResolver({ name: PAGE_NAME, address: GATEWAY, onQuery: (q) => this.questions.push(q) }));
    line('gateway', `DNS resolver on the host at 127.0.0.1:${this.resolver.port}, knows ${PAGE_NAME} as ${GATEWAY}`);

    const flags = ['--gateway', '--gateway-host-loopback', '--gateway-dns', `127.0.0.1:${this.resolver.port}`];
    this.relay = await step(startRelay({ logLevel: this.logLevel, args: flags }));
    line('gateway', `relay ${flags.join(' ')} on 127.0.0.1:${this.relay.port}: NAT at ${GATEWAY}`);

    await step(this.makeNamespace());
    const assignment = await step(this.attach());
    line('gateway', `namespace ${this.namespace}: torvane-tap made ${assignment.interface} (${assignment.mac}), ` +
      `the relay assigned ${assignment.address}`);

    const lease = await step(this.lease());
    if (lease.address !== assignment.address) {
      throw new Error(`udhcpc leased ${lease.address}, but the relay assigned ${assignment.address}`);
    }
    if (lease.router !== GATEWAY) throw new Error(`the lease's router is ${lease.router}, not the gateway ${GATEWAY}`);
    line('gateway', `udhcpc leased ${lease.address}/${lease.mask} from ${lease.server}, router ${lease.router}, DNS ${lease.dns}`);
    this.useNameserver(lease.dns);

    const url = `http://${PAGE_NAME}:${port}/`;
    const fetched = await step(this.runCommand(IP, ['netns', 'exec', this.namespace, CURL, '-sS', '--noproxy', '*',
      '--max-time', '10', '-w', '\n%{http_code} %{size_download} %{time_total}', url]));
    if (fetched.code !== 0) throw new Error(`curl ${url} in the guest failed (${fetched.code}): ${fetched.output.trim()}`);
    const [status, size, seconds] = fetched.output.slice(fetched.output.lastIndexOf('\n') + 1).split(' ');
    const body = fetched.output.slice(0, fetched.output.lastIndexOf('\n'));
    if (status !== '200' || body !== page) throw new Error(`curl ${url} got ${status}: ${JSON.stringify(body)}`);
    if (this.requests !== 1) throw new Error(`the host's server saw ${this.requests} requests, not 1`);
    if (!this.questions.some((q) => q.name === PAGE_NAME && q.type === 1)) {
      throw new Error(`the resolver was never asked for ${PAGE_NAME}`);
    }
    line('gateway', `the guest looked ${PAGE_NAME} up at ${lease.dns}; the gateway asked the demo's resolver ` +
      `(${this.questions.length} question${this.questions.length === 1 ? '' : 's'})`);
    line('gateway', `curl ${url} in the guest: ${status}, ${size} bytes in ${(Number(seconds) * 1000).toFixed(1)} ms: ` +
      JSON.stringify(body.trim()));
  }

  async makeNamespace() {
    const made = await this.runCommand(IP, ['netns', 'add', this.namespace]);
    if (made.code !== 0) throw new Error(`ip netns add ${this.namespace}: ${made.output.trim()}`);
    this.namespaceMade = true;
    // No IPv6: the guest would otherwise send router solicitations and the like.
    for (const args of [
      ['-n', this.namespace, 'link', 'set', 'lo', 'up'],
      ['netns', 'exec', this.namespace, SYSCTL, '-q', '-w', 'net.ipv6.conf.all.disable_ipv6=1',
        'net.ipv6.conf.default.disable_ipv6=1'],
    ]) {
      const done = await this.runCommand(IP, args);
      if (done.code !== 0) throw new Error(`ip ${args.join(' ')}: ${done.output.trim()}`);
    }
  }

  // `ip netns exec` puts /etc/netns/NAME/resolv.conf in place of /etc/resolv.conf, so that the
  // guest asks the DNS server of its lease, as a guest that writes its own resolv.conf would.
  useNameserver(dns) {
    const folder = path.join('/etc/netns', this.namespace);
    this.madeNetnsFolder = !fs.existsSync('/etc/netns');
    fs.mkdirSync(folder, { recursive: true });
    this.resolvConf = folder;
    fs.writeFileSync(path.join(folder, 'resolv.conf'), `nameserver ${dns.split(' ')[0]}\n`);
  }

  // torvane-tap makes the interface in the namespace and prints the assignment as JSON.
  attach() {
    const child = spawn(tapPath, [`https://127.0.0.1:${this.relay.port}/`, '--cert-hash', this.relay.certHash,
      '--netns', this.namespace, '--name', INTERFACE, '--json', '--log-level', this.logLevel],
    { stdio: ['ignore', 'pipe', 'pipe'] });
    this.tap = { child, log: logTail(child.stderr) };
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`torvane-tap printed no assignment within ${STEP_TIMEOUT_MS / 1000} s`)),
        STEP_TIMEOUT_MS);
      child.once('error', (error) => { clearTimeout(timer); reject(new Error(`torvane-tap could not start: ${error.message}`)); });
      child.once('exit', (code, signal) => {
        clearTimeout(timer);
        reject(Object.assign(new Error(`torvane-tap exited with ${describeExit(code, signal)}`), { log: this.tap.log() }));
      });
      readline.createInterface({ input: child.stdout }).once('line', (text) => {
        clearTimeout(timer);
        try {
          resolve(JSON.parse(text));
        } catch {
          reject(new Error(`torvane-tap printed ${text}`));
        }
      });
    });
  }

  // udhcpc in the guest: three DISCOVERs a second apart at most, then it exits (-n) or, with the
  // lease in place, quits (-q).
  async lease() {
    const done = await this.runCommand(IP, ['netns', 'exec', this.namespace, BUSYBOX, 'udhcpc', '-f', '-q', '-n',
      '-i', INTERFACE, '-s', leaseScript, '-t', '3', '-T', '1']);
    const bound = /^lease script: bound (\S+) (\S+)$/m.exec(done.output);
    const prefix = /^lease script: prefix (\d+)$/m.exec(done.output);
    const router = /^lease script: router (\S+) dns (.*)$/m.exec(done.output);
    if (done.code !== 0 || !bound || !prefix) {
      throw new Error(`udhcpc got no lease (${done.code}): ${done.output.trim()}`);
    }
    return {
      address: bound[1],
      server: bound[2],
      mask: prefix[1],
      router: router ? router[1] : 'none',
      dns: router && router[2] ? router[2] : 'none',
    };
  }

  // Undoes what run() made, whatever it got to; returns what did not stop cleanly.
  async stop() {
    const problems = [];
    for (const child of this.running) if (!hasExited(child)) process.kill(child.pid, 'SIGKILL');
    if (this.tap && !hasExited(this.tap.child)) {
      const ended = await terminate(this.tap.child);
      // Stopped while it was starting, before its handler was in place, it ends by the signal.
      if (ended.killed) problems.push('torvane-tap did not stop on SIGTERM within 3 s; killed');
      else if (ended.code !== 0 && ended.signal !== 'SIGTERM') problems.push(`torvane-tap stopped with ${describeExit(ended.code, ended.signal)}`);
    }
    if (this.relay && !hasExited(this.relay.child)) {
      const ended = await terminate(this.relay.child);
      if (ended.killed) problems.push('the gateway relay did not stop on SIGTERM within 3 s; killed');
      else if (ended.code !== 0) problems.push(`the gateway relay stopped with ${describeExit(ended.code, ended.signal)}`);
    }
    if (this.resolvConf) {
      fs.rmSync(this.resolvConf, { recursive: true, force: true });
      // /etc/netns too, when the demo made it and nothing else is in it.
      if (this.madeNetnsFolder && fs.readdirSync('/etc/netns').length === 0) fs.rmdirSync('/etc/netns');
    }
    if (this.namespaceMade) {
      const removed = await this.runCommand(IP, ['netns', 'del', this.namespace]);
      if (removed.code !== 0) problems.push(`ip netns del ${this.namespace}: ${removed.output.trim()}`);
    }
    if (this.resolver) this.resolver.close();
    if (this.server) {
      this.server.closeAllConnections();
      await new Promise((resolve) => this.server.close(resolve));
    }
    return problems;
  }

  logs() {
    return [['gateway relay', this.relay ? this.relay.log() : []], ['torvane-tap', this.tap ? this.tap.log() : []]];
  }
}

module.exports = { GatewayScene, whyNotHere };

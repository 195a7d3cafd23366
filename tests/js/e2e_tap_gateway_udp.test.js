'use strict';
// UDP through the relay's NAT gateway with real network stacks: a guest namespace attached by
// torvane-tap resolves a name at the gateway's DNS address, which asks the resolver named by
// --gateway-dns (a tiny one this test runs on 127.0.0.1) and never this host's own; and a
// `--forward udp:` carries datagrams from a host port to an echo server in the guest and its
// answers back. Every namespace and process the test makes is removed or stopped, by pid.

const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const dgram = require('node:dgram');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { startRelay, buildDir, notBuilt } = require('./helpers/relay.js');
const { startLines, runIn, relayCounter } = require('./helpers/namespace_processes.js');
const { startResolver } = require('../../examples/lib/tiny_resolver.js');

const tapPath = path.join(buildDir, 'torvane-tap');
const IP = '/usr/sbin/ip';
const SYSCTL = '/usr/sbin/sysctl';
const BUSYBOX = ['/usr/bin/busybox', '/bin/busybox'].find((file) => fs.existsSync(file)) || '/usr/bin/busybox';
const INTERFACE = 'tvu0';
const DNS = '10.0.0.254';
const NAME = 'files.torvane.test';
const ANSWER = '192.0.2.80';  // a documentation address: only ever a resolver's answer here
const GUEST_PORT = 7007;

function missing() {
  if (process.getuid() !== 0) return 'needs root (network namespaces, TAP interfaces)';
  if (!fs.existsSync('/dev/net/tun')) return 'there is no /dev/net/tun';
  if (notBuilt) return notBuilt;
  for (const file of [tapPath, IP, SYSCTL, BUSYBOX]) if (!fs.existsSync(file)) return `there is no ${file} (scripts/bootstrap installs it)`;
  return false;
}

// The demo's resolver, which knows one name: an A record for NAME, NXDOMAIN for other names.
async function startTestResolver() {
  const asked = [];
  const resolver = await startResolver({ name: NAME, address: ANSWER, onQuery: (q) => asked.push(q) });
  return { ...resolver, asked };
}

function freeLoopbackUdpPort() {
  return new Promise((resolve) => {
    const socket = dgram.createSocket('udp4');
    socket.bind(0, '127.0.0.1', () => {
      const { port } = socket.address();
      socket.close(() => resolve(port));
    });
  });
}

// A UDP echo server in the guest; prints a line once bound.
const echoScript = `
const s = require('node:dgram').createSocket('udp4');
s.on('message', (m, r) => s.send(Buffer.concat([Buffer.from('echo:'), m]), r.port, r.address));
s.bind(Number(process.argv[1]), '0.0.0.0', () => console.log('listening'));`;

describe('UDP through the relay\'s NAT gateway, between namespaces', { skip: missing() }, () => {
  const ns = `tvu${process.pid}`;
  let namespaceMade = false;
  const processes = [];
  let relay = null;
  let resolver = null;
  let forwardPort = 0;
  let guest = null;

  before(async () => {
    resolver = await startTestResolver();
    forwardPort = await freeLoopbackUdpPort();
    // The first guest to register gets the subnet's first client address, 10.0.0.2. A UDP
    // forward needs the host's loopback open: the guest's answers go to the gateway's address.
    relay = await startRelay(['--metrics', '0', '--gateway', '--gateway-dns', `127.0.0.1:${resolver.port}`,
      '--forward', `udp:${forwardPort}:10.0.0.2:${GUEST_PORT}`, '--gateway-host-loopback']);
    execFileSync(IP, ['netns', 'add', ns], { stdio: 'ignore', timeout: 10000 });
    namespaceMade = true;
    execFileSync(IP, ['-n', ns, 'link', 'set', 'lo', 'up'], { stdio: 'ignore', timeout: 10000 });
    execFileSync(IP, ['netns', 'exec', ns, SYSCTL, '-q', '-w', 'net.ipv6.conf.all.disable_ipv6=1',
      'net.ipv6.conf.default.disable_ipv6=1'], { stdio: 'ignore', timeout: 10000 });
    const tap = startLines(tapPath, [relay.url('/'), '--cert-hash', relay.certHash, '--netns', ns, '--name', INTERFACE,
      '--set-address', '--json']);
    processes.push(tap);
    const [line] = await tap.waitFor(/^\{.*\}$/);
    guest = JSON.parse(line);
  });

  after(async () => {
    for (const running of processes.reverse()) await running.stop();
    if (relay) await relay.stop();
    if (resolver) resolver.close();
    if (namespaceMade) {
      try { execFileSync(IP, ['netns', 'del', ns], { stdio: 'ignore', timeout: 10000 }); } catch { /* already gone */ }
    }
  });

  it('a name resolves at the gateway\'s DNS address through the resolver --gateway-dns names', async () => {
    const { code, output } = await runIn(ns, [BUSYBOX, 'nslookup', NAME, DNS], 20000);
    assert.equal(code, 0, output);
    assert.match(output, new RegExp(`Address:\\s+${ANSWER.replace(/\./g, '\\.')}\\b`));
    assert.ok(resolver.asked.some((q) => q.name === NAME && q.type === 1), JSON.stringify(resolver.asked));
    // Every query reached our resolver, and each got its answer.
    assert.equal(await relayCounter(relay, 'gateway_dns_queries_total'), resolver.asked.length);
    assert.equal(await relayCounter(relay, 'gateway_dns_answers_total'), resolver.asked.length);
  });

  it('a name the resolver does not know is not found, rather than asked elsewhere', async () => {
    const before = resolver.asked.length;
    const { code, output } = await runIn(ns, [BUSYBOX, 'nslookup', 'elsewhere.example', DNS], 20000);
    assert.notEqual(code, 0, output);
    assert.match(output, /NXDOMAIN|can't find/i);
    assert.ok(resolver.asked.slice(before).some((q) => q.name === 'elsewhere.example'));
  });

  it('a --forward udp: carries datagrams to a guest\'s port and its answers back', async () => {
    assert.equal(guest.address, '10.0.0.2');
    const echo = startLines(IP, ['netns', 'exec', ns, process.execPath, '-e', echoScript, String(GUEST_PORT)]);
    processes.push(echo);
    await echo.waitFor(/^listening$/);
    const socket = dgram.createSocket('udp4');
    try {
      await new Promise((resolve) => socket.bind(0, '127.0.0.1', resolve));
      const payload = Buffer.from(`datagram from the host ${process.pid}`);
      // The gateway learns the guest's MAC by ARP before its first datagram can go; until an
      // echo comes, the datagram is offered again, a bounded number of times.
      const reply = await new Promise((resolve, reject) => {
        let sent = 0;
        const offer = () => {
          if (sent === 25) {
            clearInterval(timer);
            reject(new Error(`no echo after ${sent} datagrams`));
            return;
          }
          sent += 1;
          socket.send(payload, forwardPort, '127.0.0.1');
        };
        const timer = setInterval(offer, 200);
        socket.once('message', (message) => { clearInterval(timer); resolve(message); });
        offer();
      });
      assert.equal(reply.toString(), `echo:${payload}`);
    } finally {
      socket.close();
    }
  });
});

'use strict';
// The relay's NAT gateway with real network stacks: guest namespaces attached by torvane-tap reach
// an HTTP server in an "outside" namespace joined to this host by a veth pair, through the
// gateway and this host's own sockets; this host's loopback services stay out of their reach
// unless --gateway-host-loopback; a --forward carries a host port to a server in a guest. Every
// namespace, link and process the tests create is removed or stopped, by pid, however they end.

const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const http = require('node:http');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { startRelay, buildDir, notBuilt } = require('./helpers/relay.js');
const { startLines, runIn } = require('./helpers/namespace_processes.js');

const tapPath = path.join(buildDir, 'torvane-tap');
const IP = '/usr/sbin/ip';
const SYSCTL = '/usr/sbin/sysctl';
const BUSYBOX = ['/usr/bin/busybox', '/bin/busybox'].find((file) => fs.existsSync(file)) || '/usr/bin/busybox';
const leaseScript = path.join(__dirname, '..', '..', 'examples', 'lib', 'udhcpc_lease.sh');
const INTERFACE = 'tvw0';
const GATEWAY = '10.0.0.1';
const DNS = '10.0.0.254';  // the gateway's DNS forwarder, at an address of its own
// The outside: a /30 of the test's own between this host and the outside namespace.
const HOST_SIDE = '10.200.0.1';
const OUTSIDE = '10.200.0.2';
const SERVER_PORT = 8080;
const GUEST_PORT = 8081;

function missing() {
  if (process.getuid() !== 0) return 'needs root (network namespaces, TAP interfaces, veth pairs)';
  if (!fs.existsSync('/dev/net/tun')) return 'there is no /dev/net/tun';
  if (notBuilt) return notBuilt;
  for (const file of [tapPath, IP, SYSCTL, BUSYBOX]) if (!fs.existsSync(file)) return `there is no ${file} (scripts/bootstrap installs it)`;
  return false;
}

const ip = (...args) => execFileSync(IP, args, { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'], timeout: 10000 });

// An HTTP server in a namespace that serves one file at any path; it prints a line once listening.
const serverScript = `
const [file, host, port] = process.argv.slice(1);
require('node:http').createServer((q, r) => r.end(require('node:fs').readFileSync(file)))
  .listen(Number(port), host, () => console.log('listening'));`;

function serveIn(ns, file, host, port) {
  return startLines(IP, ['netns', 'exec', ns, process.execPath, '-e', serverScript, file, host, String(port)]);
}

function fetchFromHost(url) {
  return new Promise((resolve, reject) => {
    const request = http.get(url, { timeout: 10000, agent: false }, (response) => {
      const parts = [];
      response.on('data', (d) => parts.push(d));
      response.on('end', () => resolve(Buffer.concat(parts)));
    });
    request.on('timeout', () => request.destroy(new Error(`no answer from ${url} within 10 s`)));
    request.on('error', reject);
  });
}

async function relayCounter(relay, name) {
  const page = (await fetchFromHost(`http://127.0.0.1:${relay.metricsPort}/metrics`)).toString();
  const match = new RegExp(`^torvane_relay_${name} (\\S+)$`, 'm').exec(page);
  assert.ok(match, `no torvane_relay_${name} in the metrics`);
  return Number(match[1]);
}

function freeLoopbackPort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

describe('the relay\'s NAT gateway, between namespaces', { skip: missing() }, () => {
  const tag = `tvw${process.pid}`;
  const namespaces = [];
  const links = [];
  const processes = [];
  const relays = [];
  let folder = '';
  let page = null;  // the bytes every server serves
  let loopbackServer = null;
  let loopbackPort = 0;
  let loopbackRequests = 0;
  let forwardPort = 0;
  let closed = null;   // relay: --gateway, the default; guest by DHCP
  let open = null;     // relay: --gateway-host-loopback; guest with the address set by torvane-tap
  let closedGuest = null;
  let openGuest = null;

  const makeNamespace = (ns) => {
    ip('netns', 'add', ns);
    namespaces.push(ns);
    ip('-n', ns, 'link', 'set', 'lo', 'up');
    execFileSync(IP, ['netns', 'exec', ns, SYSCTL, '-q', '-w', 'net.ipv6.conf.all.disable_ipv6=1',
      'net.ipv6.conf.default.disable_ipv6=1'], { stdio: 'ignore', timeout: 10000 });
  };

  const attach = async (relay, ns, extra) => {
    const tap = startLines(tapPath, [relay.url('/'), '--cert-hash', relay.certHash, '--netns', ns, '--name', INTERFACE, ...extra, '--json']);
    processes.push(tap);
    const [line] = await tap.waitFor(/^\{.*\}$/);
    return { ns, assignment: JSON.parse(line) };
  };

  before(async () => {
    folder = fs.mkdtempSync(path.join(os.tmpdir(), 'torvane-gateway-'));
    page = crypto.randomBytes(300 * 1024);
    fs.writeFileSync(path.join(folder, 'page.bin'), page);

    // The outside: a namespace of its own, reached from this host over a veth pair.
    const outside = `${tag}o`;
    makeNamespace(outside);
    const hostLink = `${tag}h`;
    ip('link', 'add', hostLink, 'type', 'veth', 'peer', 'name', 'tvwout', 'netns', outside);
    links.push(hostLink);
    ip('addr', 'add', `${HOST_SIDE}/30`, 'dev', hostLink);
    ip('link', 'set', hostLink, 'up');
    ip('-n', outside, 'addr', 'add', `${OUTSIDE}/30`, 'dev', 'tvwout');
    ip('-n', outside, 'link', 'set', 'tvwout', 'up');
    const outsideServer = serveIn(outside, path.join(folder, 'page.bin'), OUTSIDE, SERVER_PORT);
    processes.push(outsideServer);
    await outsideServer.waitFor(/^listening$/);

    loopbackServer = http.createServer((request, response) => { loopbackRequests += 1; response.end(page); });
    await new Promise((resolve) => loopbackServer.listen(0, '127.0.0.1', resolve));
    loopbackPort = loopbackServer.address().port;

    // The first guest to register gets the subnet's first client address.
    forwardPort = await freeLoopbackPort();
    closed = await startRelay(['--metrics', '0', '--gateway', '--forward', `tcp:${forwardPort}:10.0.0.2:${GUEST_PORT}`]);
    relays.push(closed);
    open = await startRelay(['--metrics', '0', '--gateway', '--gateway-host-loopback']);
    relays.push(open);

    makeNamespace(`${tag}c`);
    closedGuest = await attach(closed, `${tag}c`, []);
    makeNamespace(`${tag}p`);
    openGuest = await attach(open, `${tag}p`, ['--set-address']);
  });

  after(async () => {
    for (const running of processes.reverse()) await running.stop();
    for (const relay of relays) await relay.stop();
    if (loopbackServer) await new Promise((resolve) => loopbackServer.close(resolve));
    for (const link of links) {
      try { ip('link', 'del', link); } catch { /* gone with its namespace */ }
    }
    for (const ns of namespaces) {
      try { ip('netns', 'del', ns); } catch { /* already gone */ }
    }
    if (folder) fs.rmSync(folder, { recursive: true, force: true });
  });

  it('DHCP offers the gateway as router and DNS server, and the lease routes through it', async () => {
    const client = startLines(IP, ['netns', 'exec', closedGuest.ns, BUSYBOX, 'udhcpc', '-f', '-i', INTERFACE,
      '-s', leaseScript, '-t', '3', '-T', '1', '-A', '1']);
    processes.push(client);
    const [, router, dns] = await client.waitFor(/^lease script: router (\S+) dns (.*)$/);
    assert.deepEqual([router, dns.trim()], [GATEWAY, DNS]);
    const [, leased] = await client.waitFor(/^lease script: bound (\S+) (\S+)$/);
    assert.equal(leased, closedGuest.assignment.address);
    const [route] = JSON.parse(ip('-n', closedGuest.ns, '-j', 'route', 'show', 'default'));
    assert.equal(route.gateway, GATEWAY);
  });

  it('a guest fetches a page from the outside byte for byte', async () => {
    const into = path.join(folder, 'outside.bin');
    const { code, output } = await runIn(closedGuest.ns, [BUSYBOX, 'wget', '-q', '-O', into,
      `http://${OUTSIDE}:${SERVER_PORT}/page.bin`], 30000);
    assert.equal(code, 0, output);
    assert.ok(fs.readFileSync(into).equals(page), 'the page arrived changed');
    assert.ok(await relayCounter(closed, 'gateway_frames_in_total') > 0);
    assert.ok(await relayCounter(closed, 'gateway_frames_out_total') > 0);
    assert.equal(await relayCounter(closed, 'drops_total{cause="gateway_oversize"}'), 0);
  });

  it('this host\'s loopback services are refused by default', async () => {
    const { code, output } = await runIn(closedGuest.ns, [BUSYBOX, 'wget', '-q', '-O', '/dev/null',
      `http://${GATEWAY}:${loopbackPort}/`], 30000);
    assert.notEqual(code, 0, output);
    // The gateway answers at once with an ICMP error rather than leaving the guest waiting.
    assert.match(output, /unreachable/i);
    assert.equal(loopbackRequests, 0);
  });

  it('with --gateway-host-loopback a guest reaches them at the gateway\'s address', async () => {
    const into = path.join(folder, 'loopback.bin');
    const { code, output } = await runIn(openGuest.ns, [BUSYBOX, 'wget', '-q', '-O', into,
      `http://${GATEWAY}:${loopbackPort}/`], 30000);
    assert.equal(code, 0, output);
    assert.ok(fs.readFileSync(into).equals(page), 'the page arrived changed');
    assert.equal(loopbackRequests, 1);
  });

  it('a --forward carries a host port to a server in the guest', async () => {
    assert.equal(closedGuest.assignment.address, '10.0.0.2');
    const guestServer = serveIn(closedGuest.ns, path.join(folder, 'page.bin'), '0.0.0.0', GUEST_PORT);
    processes.push(guestServer);
    await guestServer.waitFor(/^listening$/);
    const body = await fetchFromHost(`http://127.0.0.1:${forwardPort}/page.bin`);
    assert.ok(body.equals(page), `the page arrived changed (${body.length} bytes)`);
  });
});

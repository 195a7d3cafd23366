'use strict';
// A real DHCP client on the relay: two network namespaces, each attached by a torvane-tap process
// that leaves the address alone, run BusyBox udhcpc, lease the addresses the relay assigned their
// sessions, and ping each other; a renewal, sent by unicast to the server, finds the relay's
// port by ARP. Every namespace and process the tests create is removed or stopped, by pid,
// however they end.

const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { startRelay, buildDir, notBuilt } = require('./helpers/relay.js');
const { startLines, runIn, relayCounter } = require('./helpers/namespace_processes.js');

const tapPath = path.join(buildDir, 'torvane-tap');
const IP = '/usr/sbin/ip';
const PING = '/usr/bin/ping';
const SYSCTL = '/usr/sbin/sysctl';
const BUSYBOX = ['/usr/bin/busybox', '/bin/busybox'].find((file) => fs.existsSync(file)) || '/usr/bin/busybox';
const leaseScript = path.join(__dirname, '..', '..', 'examples', 'lib', 'udhcpc_lease.sh');
const INTERFACE = 'tvd0';
const SERVER = '10.0.0.1';
const RELAY_PORT_MAC = '02:72:6c:79:00:01';
// Printed by the lease script once the address is on the interface.
const BOUND_LINE = /^lease script: bound (\S+) (\S+)$/;
const RENEWED_LINE = /^lease script: renew (\S+) (\S+)$/;

function missing() {
  if (process.getuid() !== 0) return 'needs root (network namespaces, TAP interfaces)';
  if (!fs.existsSync('/dev/net/tun')) return 'there is no /dev/net/tun';
  if (notBuilt) return notBuilt;
  for (const file of [tapPath, IP, PING, SYSCTL, BUSYBOX]) if (!fs.existsSync(file)) return `there is no ${file} (scripts/bootstrap installs it)`;
  return false;
}

const ip = (...args) => execFileSync(IP, args, { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'], timeout: 10000 });

const inetOf = (ns) => JSON.parse(ip('-n', ns, '-j', 'addr', 'show', 'dev', INTERFACE))[0]
  .addr_info.filter((a) => a.family === 'inet').map((a) => `${a.local}/${a.prefixlen}`);

describe('namespaces that lease their addresses from the relay with udhcpc', { skip: missing() }, () => {
  const tag = `tvd${process.pid}`;
  const namespaces = [];
  const processes = [];
  let relay = null;
  const sides = [];  // { ns, assignment, client, lease }

  before(async () => {
    relay = await startRelay(['--metrics', '0']);
    for (const suffix of ['a', 'b']) {
      const ns = `${tag}${suffix}`;
      ip('netns', 'add', ns);
      namespaces.push(ns);
      ip('-n', ns, 'link', 'set', 'lo', 'up');
      // No IPv6: its router solicitations and group reports would be flooded at random moments,
      // and the relay's frame counters must show the test's own frames alone.
      execFileSync(IP, ['netns', 'exec', ns, SYSCTL, '-q', '-w', 'net.ipv6.conf.all.disable_ipv6=1',
        'net.ipv6.conf.default.disable_ipv6=1'], { stdio: 'ignore', timeout: 10000 });
      const tap = startLines(tapPath, [relay.url('/'), '--cert-hash', relay.certHash, '--netns', ns, '--name', INTERFACE, '--json']);
      processes.push(tap);
      const [line] = await tap.waitFor(/^\{.*\}$/);
      sides.push({ ns, assignment: JSON.parse(line) });
    }
  });

  after(async () => {
    for (const running of processes.reverse()) await running.stop();
    if (relay) await relay.stop();
    for (const ns of namespaces) {
      try { ip('netns', 'del', ns); } catch { /* already gone */ }
    }
  });

  it('torvane-tap leaves the interface without an IPv4 address', () => {
    for (const { ns } of sides) assert.deepEqual(inetOf(ns), []);
  });

  it('each udhcpc leases the address torvane-tap printed, from the relay, and puts it on the interface', async () => {
    for (const side of sides) {
      // -f: stay in the foreground (and so stoppable by pid); three DISCOVERs a second apart.
      side.client = startLines(IP, ['netns', 'exec', side.ns, BUSYBOX, 'udhcpc', '-f', '-i', INTERFACE,
        '-s', leaseScript, '-t', '3', '-T', '1', '-A', '1']);
      processes.push(side.client);
    }
    for (const side of sides) {
      const [, leased, server] = await side.client.waitFor(BOUND_LINE);
      assert.equal(leased, side.assignment.address, side.client.output());
      assert.equal(server, SERVER);
      assert.match(side.client.output(), new RegExp(`lease of ${leased.replace(/\./g, '\\.')} obtained from ${SERVER.replace(/\./g, '\\.')}`));
      assert.deepEqual(inetOf(side.ns), [`${side.assignment.address}/24`]);
    }
    assert.notEqual(sides[0].assignment.address, sides[1].assignment.address);
  });

  it('the namespaces ping each other at their leased addresses', async () => {
    for (const [from, to] of [[sides[0], sides[1]], [sides[1], sides[0]]]) {
      const { code, output } = await runIn(from.ns, [PING, '-c', '3', '-i', '0.2', '-W', '5', to.assignment.address], 30000);
      assert.equal(code, 0, output);
      assert.match(output, / 0% packet loss/);
    }
  });

  it('the relay\'s own address answers ARP with the relay port\'s MAC, on the asking session only', async () => {
    const counters = ['arp_replies_total', 'frames_out_total', 'frames_flooded_total'];
    const before = await Promise.all(counters.map((name) => relayCounter(relay, name)));
    const { code, output } = await runIn(sides[0].ns, [BUSYBOX, 'arping', '-c', '1', '-w', '5', '-I', INTERFACE, SERVER], 15000);
    assert.equal(code, 0, output);
    assert.match(output, new RegExp(`from ${SERVER.replace(/\./g, '\\.')} \\[${RELAY_PORT_MAC}\\]`, 'i'));
    const after = await Promise.all(counters.map((name) => relayCounter(relay, name)));
    // One reply, to the asker; the broadcast request went to no other session.
    assert.deepEqual(after.map((value, i) => value - before[i]), [1, 1, 0]);
  });

  it('a renewal goes by unicast to the server, which the kernel finds by ARP, and is acknowledged', async () => {
    const [side] = sides;
    ip('-n', side.ns, 'neigh', 'flush', 'dev', INTERFACE);
    const acksBefore = await relayCounter(relay, 'dhcp_acks_total');
    const arpBefore = await relayCounter(relay, 'arp_replies_total');
    process.kill(side.client.child.pid, 0);  // still running
    // udhcpc runs under `ip netns exec`, which execs it: the pid is udhcpc's. SIGUSR1 renews.
    process.kill(side.client.child.pid, 'SIGUSR1');
    const [, leased, server] = await side.client.waitFor(RENEWED_LINE);
    assert.deepEqual([leased, server], [side.assignment.address, SERVER]);
    assert.equal(await relayCounter(relay, 'dhcp_acks_total'), acksBefore + 1);
    assert.equal(await relayCounter(relay, 'arp_replies_total'), arpBefore + 1);
    // Only a unicast to the server needs its MAC: a rebinding broadcast would leave no entry.
    const neighbours = JSON.parse(ip('-n', side.ns, '-j', 'neigh', 'show', SERVER, 'dev', INTERFACE));
    assert.equal(neighbours.length, 1, JSON.stringify(neighbours));
    assert.equal(neighbours[0].lladdr, RELAY_PORT_MAC);
    assert.deepEqual(inetOf(side.ns), [`${side.assignment.address}/24`]);
  });
});

'use strict';
// Real network stacks on the relay: two network namespaces, each attached by a torvane-tap
// process to one relay on 127.0.0.1, get the assigned addresses on their interfaces, ping each
// other and carry TCP byte for byte (full 1500-byte frames, which travel as chunks). Every
// namespace and process the tests create is removed or stopped, by pid, however they end.

const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { spawn, spawnSync, execFileSync } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const readline = require('node:readline');
const { startRelay, stopProcess, closedOf, buildDir, notBuilt } = require('./helpers/relay.js');
const { makeCertificate } = require('./helpers/certs.js');
const { runIn, relayCounter } = require('./helpers/namespace_processes.js');

const tapPath = path.join(buildDir, 'torvane-tap');
const IP = '/usr/sbin/ip';
const PING = '/usr/bin/ping';
const echoChild = path.join(__dirname, 'helpers', 'tcp_echo_child.js');
const INTERFACE = 'tvt0';
const TRANSFER_BYTES = 4 * 1024 * 1024;
const ASSIGNMENT_JSON = /^\{"interface":"[^"]+","mac":"52:54(:[0-9a-f]{2}){4}","address":"10\.0\.0\.\d+","prefixLength":24\}$/;

// Why these tests cannot run here, or false.
function missing(...needs) {
  if (process.getuid() !== 0) return 'needs root (network namespaces, TAP interfaces)';
  if (!fs.existsSync('/dev/net/tun')) return 'there is no /dev/net/tun';
  if (notBuilt) return notBuilt;
  for (const file of [tapPath, ...needs]) if (!fs.existsSync(file)) return `there is no ${file} (scripts/bootstrap installs it)`;
  return false;
}

const ip = (...args) => execFileSync(IP, args, { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'], timeout: 10000 });

// A torvane-tap process whose stdout lines can be awaited one by one.
function startTap(args) {
  const child = spawn(tapPath, args, { stdio: ['ignore', 'pipe', 'pipe'] });
  const closed = closedOf(child);
  let stderr = '';
  child.stderr.on('data', (d) => { stderr += d; });
  const lines = [];
  const waiters = [];
  readline.createInterface({ input: child.stdout }).on('line', (line) => {
    const waiter = waiters.shift();
    if (waiter) waiter(line); else lines.push(line);
  });
  return {
    child,
    closed,
    stderr: () => stderr,
    nextLine: (timeoutMs = 15000) => new Promise((resolve, reject) => {
      if (lines.length) { resolve(lines.shift()); return; }
      const timer = setTimeout(() => reject(new Error(`torvane-tap printed nothing within ${timeoutMs} ms: ${stderr}`)), timeoutMs);
      const early = closed.then((code) => { clearTimeout(timer); reject(new Error(`torvane-tap exited with ${code}: ${stderr}`)); });
      waiters.push((line) => { clearTimeout(timer); early.catch(() => {}); resolve(line); });
    }),
    stop: () => stopProcess(child),
  };
}

describe('two namespaces attached by torvane-tap to one relay', { skip: missing(IP, PING) }, () => {
  const tag = `tvt${process.pid}`;
  const namespaces = [];
  const taps = [];
  const children = [];
  let relay = null;
  let scratch = null;
  const sides = [];  // { ns, tap, assignment }

  before(async () => {
    relay = await startRelay(['--metrics', '0']);
    for (const suffix of ['a', 'b']) {
      const ns = `${tag}${suffix}`;
      ip('netns', 'add', ns);
      namespaces.push(ns);
      ip('-n', ns, 'link', 'set', 'lo', 'up');
      const tap = startTap([relay.url('/'), '--cert-hash', relay.certHash, '--netns', ns,
        '--name', INTERFACE, '--set-address', '--json']);
      taps.push(tap);
      sides.push({ ns, tap });
    }
    for (const side of sides) side.assignment = JSON.parse(await side.tap.nextLine());
  });

  after(async () => {
    for (const child of children) await stopProcess(child);
    for (const tap of taps) await tap.stop();
    if (relay) await relay.stop();
    for (const ns of namespaces) {
      try { ip('netns', 'del', ns); } catch { /* already gone */ }
    }
    if (scratch) fs.rmSync(scratch, { recursive: true, force: true });
  });

  it('each interface is up with the client\'s MAC and the assigned address', () => {
    const addresses = new Set();
    for (const { ns, tap, assignment } of sides) {
      assert.match(JSON.stringify(assignment), ASSIGNMENT_JSON);
      assert.equal(assignment.interface, INTERFACE);
      const [link] = JSON.parse(ip('-n', ns, '-j', 'addr', 'show', 'dev', INTERFACE));
      assert.ok(link.flags.includes('UP'), JSON.stringify(link.flags));
      assert.equal(link.address, assignment.mac);
      const inet = link.addr_info.filter((a) => a.family === 'inet');
      assert.deepEqual(inet.map((a) => `${a.local}/${a.prefixlen} ${a.broadcast}`), [`${assignment.address}/24 10.0.0.255`]);
      // The relay, and so its MAC table, is in the first namespace; the interface is not.
      assert.throws(() => ip('link', 'show', 'dev', INTERFACE), /does not exist/, tap.stderr());
      addresses.add(assignment.address);
    }
    assert.equal(addresses.size, 2);
  });

  it('the namespaces ping each other', async () => {
    for (const [from, to] of [[sides[0], sides[1]], [sides[1], sides[0]]]) {
      const { code, output } = await runIn(from.ns, [PING, '-c', '3', '-i', '0.2', '-W', '5', to.assignment.address], 30000);
      assert.equal(code, 0, output);
      assert.match(output, / 0% packet loss/);
    }
  });

  it('TCP carries 4 MB there and back byte for byte, in chunked full-size frames', { timeout: 90000 }, async () => {
    scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'torvane-tap-'));
    const sent = path.join(scratch, 'sent');
    const back = path.join(scratch, 'back');
    fs.writeFileSync(sent, crypto.randomBytes(TRANSFER_BYTES));
    const [client, server] = sides;
    const framesBefore = await relayCounter(relay, 'frames_in_total');
    const datagramsBefore = await relayCounter(relay, 'datagrams_in_total');

    const echo = spawn(IP, ['netns', 'exec', server.ns, process.execPath, echoChild, 'echo', server.assignment.address, '5001'],
      { stdio: ['ignore', 'pipe', 'pipe'] });
    children.push(echo);
    closedOf(echo);
    let echoErrors = '';
    echo.stderr.on('data', (d) => { echoErrors += d; });
    const listening = await new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`the echo server did not listen: ${echoErrors}`)), 15000);
      readline.createInterface({ input: echo.stdout }).once('line', (line) => { clearTimeout(timer); resolve(line); });
    });
    assert.equal(listening, 'listening');

    const { code, output } = await runIn(client.ns, [process.execPath, echoChild, 'send', server.assignment.address, '5001', sent, back], 75000);
    assert.equal(code, 0, output);
    assert.equal(await closedOf(echo), 0, echoErrors);
    const [original, returned] = [fs.readFileSync(sent), fs.readFileSync(back)];
    assert.equal(returned.length, original.length);
    assert.ok(returned.equals(original), 'the bytes that came back differ from those sent');

    // A 1500-byte MTU makes 1514-byte frames, two datagrams each: the datagrams beyond one per
    // frame are the chunks that were reassembled. 4 MB each way is about 2900 full frames.
    const frames = (await relayCounter(relay, 'frames_in_total')) - framesBefore;
    const datagrams = (await relayCounter(relay, 'datagrams_in_total')) - datagramsBefore;
    assert.ok(datagrams - frames > 2 * 2000, `${datagrams} datagrams for ${frames} frames`);
  });

  it('with --keep-mac a guest bridged behind the interface uses the client\'s MAC and address', async () => {
    // A namespace stands in for the host of a QEMU guest: the interface and the guest's port on
    // one bridge; a second namespace, joined by a veth pair, stands in for the guest.
    const [host, guest] = [`${tag}q`, `${tag}g`];
    for (const ns of [host, guest]) {
      ip('netns', 'add', ns);
      namespaces.push(ns);
    }
    const tap = startTap([relay.url('/'), '--cert-hash', relay.certHash, '--netns', host, '--name', 'tvq0', '--keep-mac', '--json']);
    taps.push(tap);
    const assignment = JSON.parse(await tap.nextLine());
    assert.deepEqual(Object.keys(assignment), ['interface', 'mac', 'address']);
    const [port] = JSON.parse(ip('-n', host, '-j', 'link', 'show', 'dev', 'tvq0'));
    assert.notEqual(port.address, assignment.mac, 'the interface kept its own MAC');

    ip('-n', host, 'link', 'add', 'tvbr0', 'type', 'bridge');
    ip('-n', host, 'link', 'set', 'tvbr0', 'addrgenmode', 'none');  // the bridge itself stays silent
    ip('-n', host, 'link', 'add', 'vport', 'type', 'veth', 'peer', 'name', 'vguest');
    ip('-n', host, 'link', 'set', 'vguest', 'netns', guest);
    for (const member of ['tvq0', 'vport']) ip('-n', host, 'link', 'set', member, 'master', 'tvbr0');
    for (const link of ['vport', 'tvbr0']) ip('-n', host, 'link', 'set', link, 'up');
    ip('-n', guest, 'link', 'set', 'vguest', 'address', assignment.mac);
    ip('-n', guest, 'addr', 'add', `${assignment.address}/24`, 'dev', 'vguest');
    ip('-n', guest, 'link', 'set', 'vguest', 'up');

    const { code, output } = await runIn(guest, [PING, '-c', '3', '-i', '0.2', '-W', '5', sides[1].assignment.address], 30000);
    assert.equal(code, 0, output);
    assert.match(output, / 0% packet loss/);
  });

  it('SIGINT and SIGTERM detach: exit 0, the interface is gone, the line for a person was printed', async () => {
    for (const [signal, name] of [['SIGINT', 'tvt1'], ['SIGTERM', 'tvt2']]) {
      const tap = startTap([relay.url('/'), '--cert-hash', relay.certHash, '--netns', sides[0].ns, '--name', name]);
      taps.push(tap);
      assert.match(await tap.nextLine(), new RegExp(`^${name} \\(52:54(:[0-9a-f]{2}){4}\\) was assigned 10\\.0\\.0\\.\\d+$`));
      assert.match(ip('-n', sides[0].ns, 'link', 'show', 'dev', name), /state UNKNOWN|UP/);
      process.kill(tap.child.pid, signal);
      assert.equal(await tap.closed, 0, tap.stderr());
      assert.throws(() => ip('-n', sides[0].ns, 'link', 'show', 'dev', name), /does not exist/);
    }
  });
});

describe('torvane-tap says what it lacks', { skip: missing() }, () => {
  const url = 'https://127.0.0.1:9/';
  const run = (command, args) => spawnSync(command, args, { encoding: 'utf8', timeout: 15000 });
  const cases = [
    { what: 'the right to create an interface', command: '/usr/bin/setpriv',
      args: ['--bounding-set=-net_admin', '--inh-caps=-net_admin', tapPath, url],
      says: /cannot create TAP interface "tv%d": Operation not permitted \(creating an interface needs CAP_NET_ADMIN/ },
    { what: '/dev/net/tun', command: '/usr/bin/unshare',
      args: ['--mount', 'sh', '-c', `mount -t tmpfs none /dev/net && exec "${tapPath}" ${url}`],
      says: /cannot open \/dev\/net\/tun: No such file or directory \(this kernel or container has no TUN\/TAP device/ },
    { what: 'the namespace', command: tapPath, args: [url, '--netns', `tvt${process.pid}-none`],
      says: new RegExp(`no network namespace /run/netns/tvt${process.pid}-none: No such file or directory`) },
  ];
  for (const { what, command, args, says } of cases) {
    it(`without ${what}: exit 1 and one line that says so`, { skip: fs.existsSync(command) ? false : `no ${command}` }, () => {
      const result = run(command, args);
      assert.equal(result.status, 1, result.stderr);
      assert.match(result.stderr, says);
      assert.equal(result.stdout, '');
    });
  }
});

describe('an assignment that changes', { skip: missing(IP) }, () => {
  it('replaces the address on the interface and is printed again', { timeout: 60000 }, async (t) => {
    const certificate = makeCertificate();
    t.after(() => certificate.remove());
    const first = await startRelay(certificate.relayArgs);
    t.after(() => first.stop());
    const ns = `tvt${process.pid}r`;
    ip('netns', 'add', ns);
    t.after(() => { try { ip('netns', 'del', ns); } catch { /* already gone */ } });
    const tap = startTap([first.url('/'), '--cert-hash', certificate.hash, '--netns', ns, '--name', INTERFACE, '--set-address', '--json']);
    t.after(() => tap.stop());
    const before = JSON.parse(await tap.nextLine());
    assert.equal(before.address, '10.0.0.2');

    // The same relay (same certificate, same port) back with another subnet.
    assert.equal(await first.stop(), 0);
    const second = await startRelay([...certificate.relayArgs, '--listen', `127.0.0.1:${first.port}`, '--subnet', '10.9.0.0/24']);
    t.after(() => second.stop());
    const after = JSON.parse(await tap.nextLine(30000));
    assert.deepEqual(after, { ...before, address: '10.9.0.2' });
    const [link] = JSON.parse(ip('-n', ns, '-j', 'addr', 'show', 'dev', INTERFACE));
    assert.deepEqual(link.addr_info.filter((a) => a.family === 'inet').map((a) => `${a.local}/${a.prefixlen}`), ['10.9.0.2/24']);
  });
});

'use strict';
// The demo: its frame builders and parsers, two of its hosts wired back to back in memory, and
// the whole demo run against a real relay (skipped while the relay has not been built).

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { execFile, execFileSync } = require('node:child_process');
const eth = require('../../examples/lib/ethernet.js');
const { VmStack } = require('../../examples/lib/vm_stack.js');
const { streamTemplate, stampFrame, startStream, StreamReceiver, percentile } = require('../../examples/lib/burst.js');
const { relayPath, root } = require('./helpers/relay.js');

const MAC_A = [0x52, 0x54, 0x00, 0x0a, 0x0b, 0x0c];
const MAC_B = [0x52, 0x54, 0x00, 0x0d, 0x0e, 0x0f];
const IP_A = [10, 0, 0, 2];
const IP_B = [10, 0, 0, 3];

test('the Internet checksum of a known IPv4 header', () => {
  const header = Buffer.from('450000730000400040110000c0a80001c0a800c7', 'hex');
  assert.equal(eth.internetChecksum(header), 0xb861);
  header.writeUInt16BE(0xb861, 10);
  assert.equal(eth.internetChecksum(header), 0);
  // An odd length counts the last byte as the high half of a word.
  assert.equal(eth.internetChecksum(Buffer.from([0x01])), 0xfeff);
});

test('an ARP request is a broadcast who-has with IPv4-over-Ethernet fields', () => {
  const frame = eth.arpFrame({ operation: eth.ARP_REQUEST, senderMac: MAC_A, senderIp: IP_A, targetIp: IP_B });
  assert.equal(frame.length, 42);
  assert.equal(frame.toString('hex', 0, 14), 'ffffffffffff5254000a0b0c0806');
  assert.equal(frame.toString('hex', 14), '0001080006040001' + '5254000a0b0c' + '0a000002' + '000000000000' + '0a000003');
  const parsed = eth.parseArp(frame);
  assert.equal(parsed.operation, eth.ARP_REQUEST);
  assert.deepEqual(parsed.targetIp, IP_B);
});

test('ARP frames with a wrong field are refused, naming the field', () => {
  const request = () => eth.arpFrame({ operation: eth.ARP_REQUEST, senderMac: MAC_A, senderIp: IP_A, targetIp: IP_B });
  const reply = () => eth.arpFrame({ operation: eth.ARP_REPLY, senderMac: MAC_B, senderIp: IP_B, targetMac: MAC_A, targetIp: IP_A });
  const cases = [
    { name: 'hardware type', frame: request(), change: (f) => f.writeUInt16BE(6, 14), error: /hardware type is 6/ },
    { name: 'protocol type', frame: request(), change: (f) => f.writeUInt16BE(0x86dd, 16), error: /protocol type/ },
    { name: 'hardware length', frame: request(), change: (f) => { f[18] = 8; }, error: /hardware address length/ },
    { name: 'protocol length', frame: request(), change: (f) => { f[19] = 16; }, error: /protocol address length/ },
    { name: 'operation', frame: request(), change: (f) => f.writeUInt16BE(3, 20), error: /operation 3/ },
    { name: 'sender', frame: request(), change: (f) => { f[22 + 5] ^= 1; }, error: /differs from the Ethernet source/ },
    { name: 'unicast request', frame: request(), change: (f) => Buffer.from(MAC_B).copy(f, 0), error: /not broadcast/ },
    { name: 'misdirected reply', frame: reply(), change: (f) => { f[5] ^= 1; }, error: /not to its target/ },
    { name: 'truncated', frame: request(), change: (f) => f.subarray(0, 41), error: /too short/ },
  ];
  for (const { name, frame, change, error } of cases) {
    const result = change(frame);
    const changed = Buffer.isBuffer(result) ? result : frame;
    assert.throws(() => eth.parseArp(changed), error, name);
  }
  assert.equal(eth.parseArp(reply()).operation, eth.ARP_REPLY);
});

test('an ICMP echo survives a round trip of build and parse, and damage is caught', () => {
  const data = Buffer.from('0123456789abcdef');
  const build = () => eth.icmpEchoFrame({
    type: eth.ICMP_ECHO_REQUEST, sourceMac: MAC_A, destinationMac: MAC_B, sourceIp: IP_A, destinationIp: IP_B,
    identifier: 0x1234, sequence: 7, data,
  });
  const echo = eth.parseIcmpEcho(build());
  assert.equal(echo.type, eth.ICMP_ECHO_REQUEST);
  assert.equal(echo.identifier, 0x1234);
  assert.equal(echo.sequence, 7);
  assert.deepEqual(echo.data, data);
  assert.equal(echo.ip.ttl, 64);
  assert.deepEqual(echo.ip.source, IP_A);

  const cases = [
    { name: 'IPv4 header', offset: 14 + 8, error: /IPv4 header checksum/ },  // the TTL
    { name: 'ICMP payload', offset: 14 + 20 + 8, error: /ICMP checksum/ },
    { name: 'version', offset: 14, error: /IP version/ },
  ];
  for (const { name, offset, error } of cases) {
    const frame = build();
    frame[offset] ^= 0x40;
    assert.throws(() => eth.parseIcmpEcho(frame), error, name);
  }
});

test('percentiles by nearest rank', () => {
  const hundred = Float64Array.from({ length: 100 }, (_, i) => i + 1);
  assert.equal(percentile(hundred, 50), 50);
  assert.equal(percentile(hundred, 99), 99);
  assert.equal(percentile(hundred, 100), 100);
  assert.equal(percentile(Float64Array.of(4), 90), 4);
  assert.equal(percentile(new Float64Array(0), 50), null);
});

// Two hosts whose frames reach each other on the next turn of the event loop.
function backToBack() {
  const faults = [];
  const hosts = {};
  const link = (to) => (frame) => {
    const copy = Buffer.from(frame);
    setImmediate(() => hosts[to].handleFrame(copy));
    return true;
  };
  hosts.a = new VmStack({ mac: MAC_A, send: link('b'), onFault: (text) => faults.push(`a: ${text}`) });
  hosts.b = new VmStack({ mac: MAC_B, send: link('a'), onFault: (text) => faults.push(`b: ${text}`) });
  hosts.a.setAddress(IP_A);
  hosts.b.setAddress(IP_B);
  return { ...hosts, faults };
}

test('two hosts resolve each other and ping', async () => {
  const { a, b, faults } = backToBack();
  const answer = await a.resolve('10.0.0.3');
  assert.deepEqual(answer.mac, MAC_B);
  assert.equal(answer.requests, 1);
  assert.deepEqual(b.arpAnswered, [{ ip: '10.0.0.2', mac: eth.formatMac(MAC_A) }]);
  // The answering side learned the asker, as hosts do.
  assert.deepEqual(b.arpCache.get('10.0.0.2'), MAC_A);
  const reply = await a.ping('10.0.0.3', { identifier: 99, sequence: 1 });
  assert.equal(reply.bytes, 64);
  assert.equal(reply.ttl, 64);
  assert.ok(reply.ms >= 0);
  assert.deepEqual(faults, []);
});

test('a host reports a damaged frame addressed to it and ignores frames for others', () => {
  const { b, faults } = backToBack();
  const frame = eth.icmpEchoFrame({
    type: eth.ICMP_ECHO_REQUEST, sourceMac: MAC_A, destinationMac: MAC_B, sourceIp: IP_A, destinationIp: IP_B,
    identifier: 1, sequence: 1, data: Buffer.alloc(8),
  });
  frame[14 + 20 + 8] ^= 1;
  b.handleFrame(frame);
  assert.equal(faults.length, 1);
  assert.match(faults[0], /^b: ICMP checksum/);
  const elsewhere = Buffer.from(frame);
  elsewhere[5] ^= 1;
  b.handleFrame(elsewhere);
  assert.equal(faults.length, 1);
  assert.equal(b.counts.notForUs, 1);
});

test('the stream receiver counts frames, duplicates, reordering, splices and latency', () => {
  const template = streamTemplate({ frameBytes: 1514, sourceMac: MAC_A, destinationMac: MAC_B, sourceIp: IP_A, destinationIp: IP_B, port: 5001 });
  assert.equal(template.length, 1514);
  const receiver = new StreamReceiver({ frameBytes: 1514 });
  const deliver = (sequence, sentAt, receivedAt, damage) => {
    stampFrame(template, sequence, sentAt);
    const frame = Buffer.from(template);
    if (damage) damage(frame);
    receiver.accept(eth.parseUdp(frame), frame, receivedAt);
  };
  deliver(0, 0n, 1_000_000n);
  deliver(2, 0n, 2_000_000n);
  deliver(1, 0n, 3_000_000n);
  deliver(1, 0n, 3_000_000n);
  // The second chunk of another frame: the trailer disagrees with the head.
  deliver(3, 0n, 0n, (frame) => frame.writeUInt32BE(9, frame.length - 4));
  // Two frames under the same 16-bit chunk frame id, one wrap apart.
  deliver(4, 0n, 0n, (frame) => frame.writeUInt32BE(4 + 65536, frame.length - 4));
  const summary = receiver.summary();
  assert.equal(summary.received, 3);
  assert.equal(summary.duplicates, 1);
  assert.equal(summary.outOfOrder, 1);
  assert.equal(summary.damagedCount, 2);
  assert.equal(summary.wrappedIds, 1);
  assert.match(summary.damaged[0], /frame 3 ends with the sequence number 9/);
  assert.deepEqual(summary.latencyMs, { p50: 2, p90: 3, p99: 3, max: 3 });
});

test('the stream offers a refused frame again, so a full queue leaves no gap', async () => {
  const template = streamTemplate({ frameBytes: 64, sourceMac: MAC_A, destinationMac: MAC_B, sourceIp: IP_A, destinationIp: IP_B, port: 5001 });
  const accepted = [];
  let calls = 0;
  // Refuses every third offer, as a queue that is full for a moment would.
  const send = (frame) => {
    calls++;
    if (calls % 3 === 0) return false;
    accepted.push(eth.parseUdp(frame).payload.readUInt32BE(0));
    return true;
  };
  // A clock that moves 50 µs a look, so that no turn falls behind whatever the machine's load.
  let clock = 0n;
  const now = () => (clock += 50_000n);
  const result = await startStream({ send, template, rate: 2000, seconds: 0.1, now }).done;
  assert.equal(result.sent, 200);
  assert.deepEqual(accepted, Array.from({ length: 200 }, (_, i) => i));
});

const skip = fs.existsSync(relayPath) ? false : `no relay at ${relayPath} (run npm run build)`;

test('npm run demo: two machines connect, resolve, ping and stream through the relay', { skip, timeout: 30000 }, async () => {
  const { code, stdout, stderr } = await new Promise((resolve) => {
    execFile(process.execPath, [path.join(root, 'examples', 'demo.js'), '--seconds', '1'], { cwd: root, timeout: 25000 },
      (error, out, err) => resolve({ code: error ? error.code ?? error.signal : 0, stdout: out, stderr: err }));
  });
  assert.equal(code, 0, `demo failed:\n${stdout}\n${stderr}`);
  const machines = [...stdout.matchAll(/^vm-[ab]\s+(52:54(?::[0-9a-f]{2}){4})\s+(10\.0\.0\.\d+)\s+connected in/gm)];
  assert.equal(machines.length, 2, stdout);
  const [[, macA, ipA], [, macB, ipB]] = machines;
  assert.notEqual(ipA, ipB);
  assert.match(stdout, new RegExp(`^arp\\s+${ipA} asks who-has ${ipB} -> ${macB} `, 'm'));
  assert.match(stdout, new RegExp(`^arp\\s+${ipB} asks who-has ${ipA} -> ${macA} `, 'm'));
  for (const sequence of [1, 2, 3]) {
    assert.match(stdout, new RegExp(`^ping\\s+64 bytes from ${ipB}: icmp_seq=${sequence} ttl=64 time=[\\d.]+ ms$`, 'm'));
  }
  assert.match(stdout, /^burst\s+[\d.]+ s, 1514-byte frames: [\d,]+ frames\/s, \d+ Mbit\/s, loss [\d.]+ %, latency p50 [\d.]+ ms p90 [\d.]+ ms p99 [\d.]+ ms max [\d.]+ ms$/m);
  assert.match(stdout, /^done\s+clients stopped, relay stopped$/m);
});

// As root the gateway part runs in a namespace of the demo's own; otherwise it is skipped, with
// the reason, and the demo still succeeds.
test('npm run demo -- --gateway: a DHCP-configured namespace guest fetches a host page through the gateway', { skip, timeout: 60000 }, async () => {
  const { code, stdout, stderr } = await new Promise((resolve) => {
    execFile(process.execPath, [path.join(root, 'examples', 'demo.js'), '--seconds', '1', '--gateway'], { cwd: root, timeout: 55000 },
      (error, out, err) => resolve({ code: error ? error.code ?? error.signal : 0, stdout: out, stderr: err }));
  });
  assert.equal(code, 0, `demo failed:\n${stdout}\n${stderr}`);
  assert.match(stdout, /^burst\s+/m);
  if (process.getuid() !== 0) {
    assert.match(stdout, /^gateway\s+skipped: .*needs root/m);
    assert.match(stdout, /^done\s+clients stopped, relay stopped$/m);
    return;
  }
  const [, namespace, assigned] = /^gateway\s+namespace (\S+): torvane-tap made \S+ \(52:54[0-9a-f:]+\), the relay assigned (10\.0\.0\.\d+)$/m.exec(stdout) || [];
  assert.ok(namespace, stdout);
  assert.match(stdout, new RegExp(`^gateway\\s+udhcpc leased ${assigned.replace(/\./g, '\\.')}/24 from 10\\.0\\.0\\.1, router 10\\.0\\.0\\.1, DNS 10\\.0\\.0\\.254$`, 'm'));
  assert.match(stdout, /^gateway\s+the guest looked host\.torvane\.test up at 10\.0\.0\.254; the gateway asked the demo's resolver/m);
  assert.match(stdout, /^gateway\s+curl http:\/\/host\.torvane\.test:\d+\/ in the guest: 200, \d+ bytes in [\d.]+ ms: "hello from the host, /m);
  assert.match(stdout, /^done\s+clients stopped, relays stopped, namespace removed$/m);
  const namespaces = execFileSync('/usr/sbin/ip', ['netns', 'list'], { encoding: 'utf8' });
  assert.ok(!namespaces.split('\n').some((entry) => entry.split(' ')[0] === namespace), `${namespace} is still there`);
  assert.ok(!fs.existsSync(path.join('/etc/netns', namespace)), `its resolv.conf is still there`);
});

'use strict';
// The relay's DHCP server against the real relay process: an add-on client that sends a
// hand-written DHCPDISCOVER and then a DHCPREQUEST is offered and given the address Assigned
// named; a DISCOVER for another machine's MAC gets nothing and is counted; no request reaches
// another session; and with --dhcp off the requests are switched like any broadcast.

const test = require('node:test');
const assert = require('node:assert/strict');
const http = require('node:http');
const { WebTransportClient, ConnectionStatus } = require('../../lib/index.js');
const { startRelay, waitFor, notBuilt } = require('./helpers/relay.js');
const { ethernetFrame, BROADCAST } = require('./helpers/frames.js');
const { TYPES, dhcpRequestFrame, parseDhcpReply } = require('./helpers/dhcp.js');

const FOREIGN_MAC = [0x52, 0x54, 0x00, 0xde, 0xad, 0x01];

function metrics(port) {
  return new Promise((resolve, reject) => {
    http.get({ host: '127.0.0.1', port, path: '/metrics', timeout: 5000 }, (response) => {
      let body = '';
      response.setEncoding('utf8');
      response.on('data', (d) => { body += d; });
      response.on('end', () => resolve(body));
    }).on('error', reject);
  });
}

function sample(page, name) {
  const line = page.split('\n').find((l) => l.startsWith(`${name} `));
  assert.ok(line, `no sample ${name}`);
  return Number(line.split(' ')[1]);
}

async function registeredClient(t, relay) {
  const client = new WebTransportClient(relay.url('/'), relay.certHash);
  t.after(() => client.shutdown());
  await waitFor(() => client.status() === ConnectionStatus.Connected, { timeoutMs: 15000, what: 'registration' });
  return client;
}

// Frames the client receives until one is the DHCP reply with this xid; every frame taken on
// the way is kept in `seen`.
async function replyTo(client, xid, seen) {
  let reply = null;
  await waitFor(() => {
    for (const frame of client.recvAll()) {
      seen.push(frame);
      const parsed = parseDhcpReply(frame);
      if (parsed && parsed.xid === xid) reply = parsed;
    }
    return reply;
  }, { intervalMs: 2, what: `the DHCP reply to xid ${xid.toString(16)}` });
  return reply;
}

test('a guest is offered and given the address Assigned named, on its session only', { skip: notBuilt, timeout: 60000 }, async (t) => {
  const relay = await startRelay(['--metrics', '127.0.0.1:0']);
  t.after(() => relay.stop());
  const guest = await registeredClient(t, relay);
  const other = await registeredClient(t, relay);
  const mac = guest.macBytes();
  const assigned = guest.assignedIp();
  const seen = [];

  // First a DISCOVER for a MAC that is not the session's: it must go unanswered. The guest's
  // own DISCOVER after it is answered; the first is then handled too, unless the link
  // reordered them, which the counter below waits for.
  assert.ok(guest.send(dhcpRequestFrame({ sourceMac: mac, type: TYPES.DISCOVER, xid: 0xf0f0f0f0, chaddr: FOREIGN_MAC })));
  assert.ok(guest.send(dhcpRequestFrame({ sourceMac: mac, type: TYPES.DISCOVER, xid: 0x1001, chaddr: mac })));
  const offer = await replyTo(guest, 0x1001, seen);
  assert.equal(offer.type, TYPES.OFFER);
  assert.equal(offer.yiaddr, assigned);
  assert.deepEqual(offer.chaddr, mac);
  assert.equal(offer.sourceIp, '10.0.0.1');
  assert.deepEqual(offer.destinationMac, mac, 'unicast to the client without the broadcast flag');
  assert.deepEqual(offer.options.get(54), [10, 0, 0, 1]);
  assert.deepEqual(offer.options.get(1), [255, 255, 255, 0]);
  assert.deepEqual(offer.options.get(51), [0, 0, 0x0e, 0x10], 'an hour');
  assert.equal(offer.options.has(3), false, 'no router without a gateway');

  assert.ok(guest.send(dhcpRequestFrame({ sourceMac: mac, type: TYPES.REQUEST, xid: 0x1002, chaddr: mac, flags: 0x8000, requested: assigned.split('.').map(Number), serverId: [10, 0, 0, 1] })));
  const ack = await replyTo(guest, 0x1002, seen);
  assert.equal(ack.type, TYPES.ACK);
  assert.equal(ack.yiaddr, assigned);
  assert.deepEqual(ack.destinationMac, BROADCAST, 'broadcast, as the flag asked');
  assert.equal(ack.destinationIp, '255.255.255.255');

  // The other session heard none of it: the first frame it gets is this one.
  const marker = ethernetFrame(BROADCAST, mac, 64, 0xd0d0);
  assert.ok(guest.send(marker));
  const heard = await waitFor(() => { const f = other.recvAll(); return f.length ? f : null; }, { what: 'the marker frame' });
  assert.deepEqual(heard.map((f) => f.toString('hex')), [marker.toString('hex')]);

  const foreign = 'torvane_relay_drops_total{cause="dhcp_foreign_client"}';
  const page = await waitFor(async () => {
    const body = await metrics(relay.metricsPort);
    return sample(body, foreign) >= 1 ? body : null;
  }, { intervalMs: 20, what: 'the foreign DISCOVER counted' });
  assert.equal(sample(page, foreign), 1);
  assert.equal(sample(page, 'torvane_relay_dhcp_offers_total'), 1);
  assert.equal(sample(page, 'torvane_relay_dhcp_acks_total'), 1);
  assert.equal(sample(page, 'torvane_relay_frames_flooded_total'), 1, 'the marker alone');
  assert.equal(seen.filter((f) => parseDhcpReply(f)).length + guest.recvAll().length, 2, 'the foreign DISCOVER was answered');
  const logged = 'DHCP request dropped: 52:54:00:de:ad:01 is not its registered MAC';
  await waitFor(() => relay.stderr().includes(logged), { what: logged });
});

test('with --dhcp off a DISCOVER is switched to the other sessions and not answered', { skip: notBuilt, timeout: 60000 }, async (t) => {
  const relay = await startRelay(['--dhcp', 'off']);
  t.after(() => relay.stop());
  const guest = await registeredClient(t, relay);
  const other = await registeredClient(t, relay);
  const mac = guest.macBytes();
  const discover = dhcpRequestFrame({ sourceMac: mac, type: TYPES.DISCOVER, xid: 0x2001, chaddr: mac });
  assert.ok(guest.send(discover));
  const heard = await waitFor(() => { const f = other.recvAll(); return f.length ? f : null; }, { what: 'the switched DISCOVER' });
  assert.deepEqual(heard.map((f) => f.toString('hex')), [discover.toString('hex')]);
  assert.deepEqual(guest.recvAll(), []);
});

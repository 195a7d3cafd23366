'use strict';
// One virtual machine of the demo, in a Node process of its own: a WebTransportClient pinned to
// the relay's certificate and a tiny host on top of it (lib/vm_stack.js). The parent (demo.js)
// drives it over IPC with { id, op, args } and gets { id, result } or { id, error } back; on its
// own it reports { event: 'connected' | 'lost' | 'fault', ... }.
//
//   argv: name, relay URL, certificate SHA-256

const { WebTransportClient, ConnectionStatus } = require('..');
const eth = require('./lib/ethernet.js');
const { VmStack } = require('./lib/vm_stack.js');
const { streamTemplate, startStream, StreamReceiver } = require('./lib/burst.js');

const [name, url, certHash] = process.argv.slice(2);
const now = () => process.hrtime.bigint();

const createdAt = now();
const client = new WebTransportClient(url, certHash);
const stack = new VmStack({
  mac: client.macBytes(),
  send: (frame) => client.send(frame),
  onFault: (text) => report({ event: 'fault', text: `${name}: ${text}` }),
  now,
});

let connectedOnce = false;
let running = true;
let stream = null;
let receiver = null;

function report(message) {
  if (process.connected) process.send(message);
}

// Frames are taken when the client says they are waiting, so a frame waits for the host no
// longer than it takes the event loop to run the callback, and the process spends nothing while
// none come. Once the client's worker has ended (after stop), the last call lets the process go.
client.onFrames(() => {
  const frames = client.recvAll();
  if (frames.length === 0) return;
  const receivedAt = now();
  for (const frame of frames) stack.handleFrame(frame, receivedAt);
});

// The status is not announced: a look every millisecond until connected, then every 20.
function watchStatus() {
  if (!running) return;
  const status = client.status();
  if (!connectedOnce && status === ConnectionStatus.Connected) {
    connectedOnce = true;
    stack.setAddress(client.assignedIpBytes());
    report({
      event: 'connected',
      ms: Number(now() - createdAt) / 1e6,
      mac: client.macAddress(),
      ip: client.assignedIp(),
      attempts: client.connectionAttempts(),
    });
  } else if (connectedOnce && status !== ConnectionStatus.Connected) {
    connectedOnce = false;
    report({ event: 'lost', status, attempts: client.connectionAttempts() });
  }
  setTimeout(watchStatus, connectedOnce ? 20 : 1);
}

async function stop() {
  client.shutdown();
  const deadline = Date.now() + 2000;
  while (client.isConnected() && Date.now() < deadline) await new Promise((r) => setTimeout(r, 5));
  running = false;
  return { connected: client.isConnected(), status: client.status() };
}

const operations = {
  info: () => ({
    status: client.status(),
    attempts: client.connectionAttempts(),
    mac: client.macAddress(),
    ip: client.assignedIp(),
  }),
  resolve: async ({ ip }) => {
    const answer = await stack.resolve(ip);
    return { ...answer, mac: eth.formatMac(answer.mac) };
  },
  arpAnswered: () => stack.arpAnswered,
  ping: ({ ip, identifier, sequence }) => stack.ping(ip, { identifier, sequence }),
  listen: ({ port, frameBytes }) => {
    receiver = new StreamReceiver({ frameBytes });
    stack.udpListeners.set(port, (udp, frame, receivedAt) => receiver.accept(udp, frame, receivedAt));
    return true;
  },
  stream: async ({ ip, port, frameBytes, rate, seconds }) => {
    const destinationMac = stack.arpCache.get(ip);
    if (!destinationMac) throw new Error(`no ARP entry for ${ip}`);
    const template = streamTemplate({
      frameBytes,
      sourceMac: stack.mac,
      destinationMac,
      sourceIp: stack.ip,
      destinationIp: eth.parseIp(ip),
      port,
    });
    stream = startStream({ send: (frame) => client.send(frame), template, rate, seconds, now });
    return stream.done;
  },
  progress: () => ({ sent: stream ? stream.sent() : 0, received: receiver ? receiver.received : 0 }),
  streamSummary: () => receiver.summary(),
  stop,
};

process.on('message', async ({ id, op, args }) => {
  try {
    const operation = operations[op];
    if (!operation) throw new Error(`no operation "${op}"`);
    report({ id, result: await operation(args ?? {}) });
  } catch (error) {
    report({ id, error: error.message });
  }
  if (op === 'stop') process.disconnect();
});

// Ctrl-C reaches the whole process group; the parent answers it by stopping this machine in
// order, so the signal itself is not this process's business.
process.on('SIGINT', () => {});

// The parent is gone: stop the client and leave.
process.on('disconnect', () => {
  if (running) {
    client.shutdown();
    running = false;
  }
});

watchStatus();

'use strict';
// The two ways a benchmark "VM" reaches its relay, behind one face, so that the load generator
// is the same code for all of them:
//   trySend(frame)  hands one frame over, or returns false when the link pushes back;
//   onFrame(fn)     fn(frame) for every frame that arrives;
//   receiving(mode) 'off' (nobody receives: idle), 'spin' (receive at the lowest latency the link
//                   offers), 'drain' (receive a flood as a VM's network loop would);
//   mac, close().
// Our add-on ('ours') tells us of frames through onFrames() and is drained with recvAll() then,
// for every mode but 'off'. 'ours-poll' polls it instead: 'spin' polls every turn of the event
// loop, 'drain' every turn while frames come and after a millisecond's sleep when none did;
// 'ours-spin' polls every turn in both modes (busy polling, the lowest latency polling gets). A
// WebSocket delivers 'message' events by itself.

const fs = require('node:fs');
const crypto = require('node:crypto');
const WebSocket = require('ws');
const { WebTransportClient, ConnectionStatus } = require('../..');
const { Kind, benchFrame, parseMac } = require('./bench_frames');

const BROADCAST = [0xff, 0xff, 0xff, 0xff, 0xff, 0xff];

async function waitUntil(condition, { timeoutMs, what }) {
  const deadline = Date.now() + timeoutMs;
  while (!condition()) {
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 5));
  }
}

async function connectedClient(url, certHash) {
  const client = new WebTransportClient(url, certHash);
  await waitUntil(() => client.status() === ConnectionStatus.Connected, { timeoutMs: 15000, what: 'registration with the relay' });
  return client;
}

async function ourLink({ url, certHash }) {
  const client = await connectedClient(url, certHash);
  let handler = () => {};
  const take = () => {
    for (const frame of client.recvAll()) handler(frame);
  };
  return {
    mac: parseMac(client.macAddress()),
    trySend: (frame) => client.send(frame),
    onFrame: (fn) => { handler = fn; },
    receiving: (mode) => client.onFrames(mode === 'off' ? null : take),
    close: () => client.shutdown(),
  };
}

// `spinOnly`: 'drain' spins too, so that every mode but 'off' is busy polling.
async function polledLink({ url, certHash, spinOnly = false }) {
  const client = await connectedClient(url, certHash);
  let handler = () => {};
  let mode = 'off';
  let timer = null;
  let generation = 0;
  const poll = (mine) => {
    timer = null;
    if (mine !== generation) return;
    const frames = client.recvAll();
    for (const frame of frames) handler(frame);
    if (mode === 'spin' || frames.length > 0) setImmediate(poll, mine);
    else timer = setTimeout(poll, 1, mine);
  };
  return {
    mac: parseMac(client.macAddress()),
    trySend: (frame) => client.send(frame),
    onFrame: (fn) => { handler = fn; },
    receiving: (next) => {
      generation++;
      if (timer) clearTimeout(timer);
      mode = spinOnly && next === 'drain' ? 'spin' : next;
      if (next !== 'off') setImmediate(poll, generation);
    },
    close: () => client.shutdown(),
  };
}

// A locally administered unicast MAC, as a VM's emulated NIC would have.
function randomLocalMac() {
  const bytes = [...crypto.randomBytes(6)];
  bytes[0] = (bytes[0] & 0xfc) | 0x02;
  return bytes;
}

async function webSocketLink({ url, caPath, anyHostname, bufferBytes }) {
  const socket = new WebSocket(url, {
    ca: caPath ? fs.readFileSync(caPath) : undefined,
    ...(anyHostname ? { checkServerIdentity: () => undefined } : {}),
    perMessageDeflate: false,
  });
  await new Promise((resolve, reject) => {
    socket.once('open', resolve);
    socket.once('error', reject);
  });
  const mac = randomLocalMac();
  let handler = () => {};
  socket.on('message', (data) => handler(data));
  // The switch learns a MAC from the first frame it carries, as a real one does from a
  // gratuitous ARP; until then frames to it are flooded (to the one other VM here, harmlessly).
  socket.send(benchFrame({ size: 64, source: mac, destination: BROADCAST, kind: Kind.Hello }));
  return {
    mac,
    // TCP never refuses; what stands for "the NIC ring is full" is the socket's unsent bytes.
    trySend: (frame) => {
      if (socket.bufferedAmount >= bufferBytes) return false;
      socket.send(frame);
      return true;
    },
    onFrame: (fn) => { handler = fn; },
    receiving: () => {},
    close: () => socket.terminate(),
  };
}

function openLink({ transport, url, certHash, caPath, anyHostname, bufferBytes }) {
  if (transport === 'ours') return ourLink({ url, certHash });
  if (transport === 'ours-poll') return polledLink({ url, certHash });
  if (transport === 'ours-spin') return polledLink({ url, certHash, spinOnly: true });
  return webSocketLink({ url, caPath, anyHostname, bufferBytes });
}

module.exports = { openLink };

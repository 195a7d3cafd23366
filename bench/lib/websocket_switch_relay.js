'use strict';
// The yardstick relay: a learning Ethernet switch on Node's `ws`, the way relays over WebSocket
// are commonly written. Every binary message is one frame; the switch learns which socket each
// source MAC arrives on, forwards by destination MAC and floods group and unknown destinations to
// every other socket. A socket whose peer reads slowly pauses the socket feeding it (TCP's
// back-pressure carried through), so the switch queues a bounded amount and loses nothing.
//
//   node websocket_switch_relay.js                   plain WebSocket on 127.0.0.1
//   node websocket_switch_relay.js CERT.pem KEY.pem  WebSocket over TLS
//
// Its first stdout line is the JSON {"port":…}.

const fs = require('node:fs');
const http = require('node:http');
const https = require('node:https');
const { WebSocketServer } = require('ws');

// Bytes a destination may hold unsent before its sources are paused: some milliseconds of a
// fast link, enough to keep TCP's window full.
const HIGH_WATER_BYTES = 4 * 1024 * 1024;

const [certPath, keyPath] = process.argv.slice(2);
const server = certPath
  ? https.createServer({ cert: fs.readFileSync(certPath), key: fs.readFileSync(keyPath) })
  : http.createServer();
const sockets = new WebSocketServer({ server, perMessageDeflate: false });

const socketOfMac = new Map();
const macsOfSocket = new Map();

const macAt = (frame, offset) => frame.readUIntBE(offset, 6);
const isGroupAddress = (frame, offset) => (frame[offset] & 1) === 1;

function forward(target, frame, source) {
  if (target.bufferedAmount >= HIGH_WATER_BYTES && !source.isPaused) {
    source.pause();
    target.send(frame, { binary: true }, () => source.resume());
  } else {
    target.send(frame, { binary: true });
  }
}

sockets.on('connection', (socket) => {
  macsOfSocket.set(socket, new Set());
  socket.on('message', (frame, isBinary) => {
    if (!isBinary || frame.length < 14) return;
    if (!isGroupAddress(frame, 6)) {
      const source = macAt(frame, 6);
      if (socketOfMac.get(source) !== socket) {
        socketOfMac.set(source, socket);
        macsOfSocket.get(socket).add(source);
      }
    }
    const target = isGroupAddress(frame, 0) ? undefined : socketOfMac.get(macAt(frame, 0));
    if (target) {
      if (target !== socket) forward(target, frame, socket);
      return;
    }
    for (const other of sockets.clients) if (other !== socket) forward(other, frame, socket);
  });
  socket.on('close', () => {
    for (const mac of macsOfSocket.get(socket)) if (socketOfMac.get(mac) === socket) socketOfMac.delete(mac);
    macsOfSocket.delete(socket);
  });
});

server.listen(0, process.env.BENCH_LISTEN_HOST || '127.0.0.1', () => {
  console.log(JSON.stringify({ port: server.address().port }));
});
for (const signal of ['SIGINT', 'SIGTERM']) process.on(signal, () => process.exit(0));

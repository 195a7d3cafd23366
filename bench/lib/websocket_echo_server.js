'use strict';
// The comparison's server: a WebSocket echo server over TLS on 127.0.0.1, in its own process so
// that its CPU time is measured apart. Arguments: the certificate and key files. Its first
// stdout line is the JSON {"port":…}.

const fs = require('node:fs');
const https = require('node:https');
const { WebSocketServer } = require('ws');

const [certPath, keyPath] = process.argv.slice(2);
const server = https.createServer({ cert: fs.readFileSync(certPath), key: fs.readFileSync(keyPath) });
const sockets = new WebSocketServer({ server });
sockets.on('connection', (socket) => {
  socket.on('message', (data, isBinary) => socket.send(data, { binary: isBinary }));
});
server.listen(0, '127.0.0.1', () => console.log(JSON.stringify({ port: server.address().port })));
for (const signal of ['SIGINT', 'SIGTERM']) process.on(signal, () => process.exit(0));

'use strict';
// TCP endpoints for tests that run them inside network namespaces (`ip netns exec NS node …`).
//   echo HOST PORT                    serves one connection, sending back every byte it gets;
//                                     prints "listening" once it listens
//   send HOST PORT INFILE OUTFILE     sends INFILE, ends its half, writes what comes back to
//                                     OUTFILE; exits 0 when the server has closed
// Either exits 1 with the reason on stderr after 60 s.

const fs = require('node:fs');
const net = require('node:net');

const [mode, host, portText, inFile, outFile] = process.argv.slice(2);
const port = Number(portText);
const give_up = setTimeout(() => { console.error(`${mode}: not done within 60 s`); process.exit(1); }, 60000);

if (mode === 'echo') {
  const server = net.createServer({ allowHalfOpen: true }, (socket) => {
    server.close();
    socket.pipe(socket);
    socket.on('close', () => { clearTimeout(give_up); });
    socket.on('error', (e) => { console.error(`echo: ${e.message}`); process.exit(1); });
  });
  server.listen(port, host, () => console.log('listening'));
} else if (mode === 'send') {
  const out = fs.createWriteStream(outFile);
  const socket = net.connect({ host, port, allowHalfOpen: true }, () => {
    fs.createReadStream(inFile).pipe(socket);
  });
  socket.pipe(out);
  out.on('finish', () => { clearTimeout(give_up); });
  socket.on('error', (e) => { console.error(`send: ${e.message}`); process.exit(1); });
} else {
  console.error(`unknown mode ${mode}`);
  process.exit(2);
}

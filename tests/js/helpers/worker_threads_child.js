'use strict';
// A process in which only worker threads load the add-on: rounds of workers, each with three
// clients that connect to the relay and send whole and chunked frames, each worker ending one of
// three ways while its sessions are live (returning, terminate() from the parent, process.exit()
// inside the worker), one client of each with a frames callback. Node unloads the add-on when its last environment goes; the process must
// survive that. argv: relay port, certificate hash, rounds, workers per round.

const { Worker, isMainThread, parentPort, workerData } = require('node:worker_threads');

const ENDINGS = ['return', 'terminate', 'exit'];

async function main() {
  const [port, certHash, rounds, perRound] = process.argv.slice(2);
  for (let round = 0; round < Number(rounds); round++) {
    const exits = [];
    for (let i = 0; i < Number(perRound); i++) {
      const ending = ENDINGS[(round + i) % ENDINGS.length];
      const worker = new Worker(__filename, { workerData: { port, certHash, ending } });
      exits.push(new Promise((resolve, reject) => {
        worker.on('message', () => { if (ending === 'terminate') worker.terminate(); });
        worker.on('error', reject);
        worker.on('exit', resolve);
      }));
    }
    await Promise.all(exits);
  }
  console.log('all rounds done');
}

function workerMain() {
  const { WebTransportClient } = require('../../../lib/index.js');
  const url = `https://127.0.0.1:${workerData.port}/`;
  const clients = [0, 1, 2].map(() => new WebTransportClient(url, workerData.certHash));
  // One client is told of its frames instead of polled, so that environments also end with
  // notifications on their way from a session thread.
  const notified = clients[0];
  notified.onFrames(() => notified.recvAll());
  let polls = 0;
  const timer = setInterval(() => {
    for (const client of clients) {
      client.send(Buffer.alloc(3000, 1));
      client.recvAll();
    }
    if (clients.every((c) => c.isConnected()) || ++polls > 1000) {
      clearInterval(timer);
      for (const client of clients) client.send(Buffer.alloc(60000, 2));
      parentPort.postMessage('connected');
      if (workerData.ending === 'exit') process.exit(0);
      // 'return': the clients are left to the worker's teardown, sessions still up; the notified
      // one, which would keep the worker alive, after its worker has ended.
      if (workerData.ending === 'return') notified.shutdown();
    }
  }, 2);
}

if (isMainThread) {
  main().catch((error) => {
    console.error(error);
    process.exit(1);
  });
} else {
  workerMain();
}

'use strict';
// A process of its own for what only a process's exit can show: whether a frames callback keeps
// it alive, what releases it, and how a throwing callback is reported. argv: scenario, url,
// certificate hash ('' for none). It writes one line per event to stdout and sets nothing that
// keeps it alive once the scenario has started, apart from what the scenario is about.

const { Worker, isMainThread, parentPort } = require('node:worker_threads');
const { WebTransportClient, ConnectionStatus } = require('../../../lib/index.js');

const [scenario, url, certHash] = process.argv.slice(2);
const say = isMainThread
  ? (line) => process.stdout.write(`${line}\n`)
  : (line) => parentPort.postMessage(line);

let client = new WebTransportClient(url, certHash === '' ? undefined : certHash);

async function connected() {
  const deadline = Date.now() + 15000;
  while (client.status() !== ConnectionStatus.Connected) {
    if (Date.now() > deadline) throw new Error('no registration');
    await new Promise((r) => setTimeout(r, 5));
  }
  say(`mac ${client.macAddress()}`);
}

function collectGarbage() {
  global.gc();
}

const scenarios = {
  // Set and removed: nothing is left to keep the process alive.
  removed() {
    client.onFrames(() => say('called'));
    client.onFrames(null);
    say('started');
  },
  // Unreachable and collected: the callback refers to the client and must not keep it alive.
  collected() {
    const mine = client;
    mine.onFrames(() => mine.recvAll());
    client = null;
    say('started');
    // Not a closure of this scope, which holds `mine` too.
    setImmediate(collectGarbage);
  },
  // Shut down at once: the worker ends and the callback hears so, then the process may exit.
  shutdown() {
    client.onFrames((ended) => say(`called ended=${ended}`));
    client.shutdown();
    say('started');
  },
  // Connected; frames come from the parent after the MAC line. The first call shuts down.
  async listen() {
    await connected();
    client.onFrames(function (ended) {
      const frames = this.recvAll();
      say(`called ended=${ended} frames=${frames.length}`);
      if (!ended) this.shutdown();
    });
  },
  // Connected to an echo relay: one frame in flight, sent again as soon as it is back, so that
  // the event loop keeps polling between the calls. The callback is removed right after a call,
  // while the loop polls; the process must exit by itself then.
  // A 1 ms timer meanwhile shows that polling leaves the loop's other callbacks their turns.
  async echoes() {
    await connected();
    let ticks = 0;
    const timer = setInterval(() => { ticks++; }, 1);
    const started = Date.now();
    await echoRounds(2000);
    clearInterval(timer);
    say(`timer ${ticks} ${Date.now() - started}`);
    say('removed');
  },
  // The same in a worker thread that the main thread terminates while it echoes.
  async 'echoes-in-worker'() {
    if (isMainThread) {
      client.shutdown();
      const worker = new Worker(__filename, { argv: process.argv.slice(2) });
      const ended = new Promise((resolve, reject) => {
        worker.on('error', reject);
        worker.on('exit', resolve);
      });
      await new Promise((resolve) => {
        worker.on('message', (line) => {
          if (/^rounds /.test(line)) resolve();
        });
      });
      await worker.terminate();
      say(`worker ended ${await ended}`);
      return;
    }
    await connected();
    await echoRounds(500);
    say('rounds 500');
    await echoRounds(Infinity);
  },
  // Connected to an echo relay: the first call throws, the next one is still made.
  async throws() {
    await connected();
    if (process.argv.includes('--handler')) {
      process.on('uncaughtException', (error) => say(`uncaught ${error.message}`));
    }
    let calls = 0;
    client.onFrames(function (ended) {
      this.recvAll();
      calls++;
      say(`called ${calls} ended=${ended}`);
      if (calls === 1) {
        this.send(Buffer.alloc(60, 2));
        throw new Error('callback failed on purpose');
      }
      if (!ended) this.shutdown();
    });
    client.send(Buffer.alloc(60, 1));
  },
};

// Echoes one frame `rounds` times, then removes the callback.
function echoRounds(rounds) {
  return new Promise((resolve) => {
    let done = 0;
    client.onFrames(function () {
      for (const frame of this.recvAll()) {
        if (++done >= rounds) {
          this.onFrames(null);
          say(`echoed ${done}`);
          resolve();
          return;
        }
        this.send(frame);
      }
    });
    client.send(Buffer.alloc(60, 1));
  });
}

Promise.resolve(scenarios[scenario]()).catch((error) => {
  say(`failed ${error.message}`);
  process.exit(2);
});

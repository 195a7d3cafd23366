'use strict';
// A UDP fault proxy for one client and one relay, on 127.0.0.1. The client sends to the proxy's
// port; the proxy forwards from a socket of its own to the relay, like a NAT, and the relay's
// answers back to the client. Each direction has its own faults, changeable at any moment:
// random loss, burst loss, a blackhole, a fixed delay that keeps packet order; and the proxy can
// rebind (forward from a new source port from now on). Decisions come from a seeded random
// source, so a run can be repeated packet for packet.
//
// Directions: 'toRelay' (client -> relay) and 'toClient' (relay -> client); 'both' sets both.

const dgram = require('node:dgram');
const { seededRandom, randomLoss, burstLoss } = require('./fault_models.js');
const { DelayLine } = require('./delay_line.js');

const DIRECTIONS = ['toRelay', 'toClient'];
// A client that reconnects opens a new socket, so one proxy sees a few client ports in its life;
// beyond these the oldest mapping is closed, as a NAT would expire it.
const MAX_MAPPINGS = 8;
// Sockets left behind by rebinding: packets the relay still sends to them are counted, then
// dropped, as a NAT drops packets for a mapping it no longer has.
const MAX_RETIRED_SOCKETS = 8;

function bindSocket() {
  const socket = dgram.createSocket('udp4');
  // A send before 'listening' waits in Node's own queue until the bind is done.
  socket.bind(0, '127.0.0.1');
  return socket;
}

// A socket still binding has no port yet.
function boundPort(socket) {
  try {
    return socket.address().port;
  } catch {
    return null;
  }
}

function freshCounters() {
  return { seen: 0, forwarded: 0, dropped: { blackhole: 0, loss: 0, burst: 0, overflow: 0, stale: 0 } };
}

class Direction {
  constructor(name, seed, index, queueCapacity) {
    this.name = name;
    // Separate streams for each decision, so that turning one fault on does not shift the others.
    this.lossRandom = seededRandom(seed * 16 + index * 4 + 1);
    this.burstRandom = seededRandom(seed * 16 + index * 4 + 2);
    this.lossProbability = 0;
    this.dropRandom = () => false;
    this.burst = null;
    this.dropBurst = () => false;
    this.blackhole = false;
    this.delayMs = 0;
    this.counters = freshCounters();
    this.line = new DelayLine(({ packet, send }) => {
      this.counters.forwarded++;
      send(packet);
    }, { capacity: queueCapacity });
  }

  configure({ loss, burst, blackhole, delayMs }) {
    if (loss !== undefined) {
      this.dropRandom = randomLoss(loss, this.lossRandom);
      this.lossProbability = loss;
    }
    if (burst !== undefined) {
      this.dropBurst = burst ? burstLoss(burst, this.burstRandom) : () => false;
      this.burst = burst;
    }
    if (blackhole !== undefined) this.blackhole = Boolean(blackhole);
    if (delayMs !== undefined) {
      if (!(delayMs >= 0)) throw new RangeError(`delay ${delayMs} ms is negative`);
      this.delayMs = delayMs;
    }
  }

  handle(packet, send) {
    const { counters } = this;
    counters.seen++;
    // Every model draws for every packet, whatever the others decide, so that each model's
    // sequence depends only on the seed and the packet count.
    const lost = this.dropRandom();
    const burstLost = this.dropBurst();
    if (this.blackhole) counters.dropped.blackhole++;
    else if (lost) counters.dropped.loss++;
    else if (burstLost) counters.dropped.burst++;
    else if (!this.line.push({ packet, send }, this.delayMs)) counters.dropped.overflow++;
  }

  snapshot() {
    return {
      ...this.counters,
      dropped: { ...this.counters.dropped },
      queued: this.line.length,
      faults: { loss: this.lossProbability, burst: this.burst, blackhole: this.blackhole, delayMs: this.delayMs },
    };
  }
}

class FaultProxy {
  // target: the relay's { host, port }; seed: the random source's seed.
  static async start({ target, seed = 1, queueCapacity = 8192 }) {
    const proxy = new FaultProxy(target, seed, queueCapacity);
    await new Promise((resolve, reject) => {
      proxy.listener.once('error', reject);
      proxy.listener.bind(0, '127.0.0.1', () => {
        proxy.listener.off('error', reject);
        resolve();
      });
    });
    return proxy;
  }

  constructor(target, seed, queueCapacity) {
    this.target = { host: target.host ?? '127.0.0.1', port: target.port };
    this.directions = Object.fromEntries(DIRECTIONS.map((name, i) => [name, new Direction(name, seed, i, queueCapacity)]));
    this.mappings = new Map();
    this.retired = [];
    this.rebinds = 0;
    this.socketErrors = 0;
    this.closed = false;
    this.listener = dgram.createSocket('udp4');
    this.listener.on('error', () => { this.socketErrors++; });
    this.listener.on('message', (packet, from) => this.fromClient(packet, from));
  }

  get port() { return this.listener.address().port; }

  // direction: 'toRelay', 'toClient' or 'both'; settings: any of
  // { loss: probability, burst: { meanBurst, meanLoss } | null, blackhole: bool, delayMs }.
  configure(direction, settings) {
    const names = direction === 'both' ? DIRECTIONS : [direction];
    for (const name of names) {
      if (!this.directions[name]) throw new Error(`no direction "${name}"`);
      this.directions[name].configure(settings);
    }
  }

  // From now on, forward every client's packets from a new source port. The old sockets stay
  // open, dropping what the relay still sends there.
  rebind() {
    for (const mapping of this.mappings.values()) {
      this.retire(mapping.socket);
      mapping.socket = this.upstreamSocket(mapping);
    }
    this.rebinds++;
  }

  counters() {
    return {
      toRelay: this.directions.toRelay.snapshot(),
      toClient: this.directions.toClient.snapshot(),
      clients: this.mappings.size,
      upstreamPorts: [...this.mappings.values()].map((m) => boundPort(m.socket)),
      rebinds: this.rebinds,
      socketErrors: this.socketErrors,
    };
  }

  close() {
    if (this.closed) return;
    this.closed = true;
    for (const direction of Object.values(this.directions)) direction.line.close();
    for (const mapping of this.mappings.values()) mapping.socket.close();
    for (const socket of this.retired) socket.close();
    this.mappings.clear();
    this.retired = [];
    this.listener.close();
  }

  fromClient(packet, from) {
    const key = `${from.address}:${from.port}`;
    let mapping = this.mappings.get(key);
    if (!mapping) {
      mapping = { client: { address: from.address, port: from.port } };
      mapping.socket = this.upstreamSocket(mapping);
      this.mappings.set(key, mapping);
      if (this.mappings.size > MAX_MAPPINGS) {
        const [oldestKey, oldest] = this.mappings.entries().next().value;
        this.mappings.delete(oldestKey);
        oldest.closed = true;
        oldest.socket.close();
      }
    }
    // The socket is read when the packet leaves, so that a rebind during a delay applies to it.
    this.directions.toRelay.handle(packet, (p) => {
      if (!this.closed && !mapping.closed) mapping.socket.send(p, this.target.port, this.target.host);
    });
  }

  upstreamSocket(mapping) {
    const socket = bindSocket();
    socket.on('error', () => { this.socketErrors++; });
    socket.on('message', (packet) => {
      this.directions.toClient.handle(packet, (p) => {
        if (!this.closed && !mapping.closed) this.listener.send(p, mapping.client.port, mapping.client.address);
      });
    });
    return socket;
  }

  retire(socket) {
    socket.removeAllListeners('message');
    socket.on('message', () => {
      const { counters } = this.directions.toClient;
      counters.seen++;
      counters.dropped.stale++;
    });
    this.retired.push(socket);
    if (this.retired.length > MAX_RETIRED_SOCKETS) this.retired.shift().close();
  }
}

module.exports = { FaultProxy, DIRECTIONS };

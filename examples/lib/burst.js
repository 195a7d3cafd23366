'use strict';
// A paced stream of full-size UDP frames and its receiving end. Every datagram carries its
// sequence number at the start and again at the end (so a frame put together from pieces of
// two frames shows), and the sender's clock reading in nanoseconds.

const eth = require('./ethernet.js');

const SEQUENCE_OFFSET = 0;
const TIMESTAMP_OFFSET = 8;
const MINIMUM_PAYLOAD = 20;

// The frame sent for every datagram: a template whose sequence, time and IPv4 identification
// are renewed before each send (send copies the bytes at once).
function streamTemplate({ frameBytes, sourceMac, destinationMac, sourceIp, destinationIp, port }) {
  const payloadLength = frameBytes - eth.UDP_PAYLOAD_OFFSET;
  if (payloadLength < MINIMUM_PAYLOAD) throw new Error(`frames of ${frameBytes} bytes are too short for the stream`);
  const frame = eth.udpFrame({ sourceMac, destinationMac, sourceIp, destinationIp, sourcePort: port, destinationPort: port, payloadLength });
  for (let i = eth.UDP_PAYLOAD_OFFSET + TIMESTAMP_OFFSET + 8; i < frame.length - 4; i++) frame[i] = i & 0xff;
  return frame;
}

function stampFrame(frame, sequence, sentAt) {
  const payload = eth.UDP_PAYLOAD_OFFSET;
  frame.writeUInt32BE(sequence, payload + SEQUENCE_OFFSET);
  frame.writeBigUInt64BE(sentAt, payload + TIMESTAMP_OFFSET);
  frame.writeUInt32BE(sequence, frame.length - 4);
  eth.setIpv4Identification(frame, sequence);
}

const REFUSAL_LIMIT_NS = 2_000_000_000n;

// Sends rate × seconds frames at `rate` frames per second, spread evenly: each turn of the event
// loop sends the frames that are due. After a stall it catches up by at most `catchUpMs` worth of
// frames and leaves the rest unsent rather than flood the link; what was really offered is
// reported. A refused frame is offered again next turn. Returns { sent(), done }, done resolving with { sent, skipped, seconds }.
function startStream({ send, template, rate, seconds, now = () => process.hrtime.bigint(), catchUpMs = 5 }) {
  const start = now();
  const total = Math.max(1, Math.round(rate * seconds));
  const maxBurst = Math.max(1, Math.ceil((rate * catchUpMs) / 1000));
  let sent = 0;
  let skipped = 0;
  let refusedSince;
  const done = new Promise((resolve, reject) => {
    const turn = () => {
      const elapsedNs = now() - start;
      let due = Math.min(total, Math.floor((Number(elapsedNs) / 1e9) * rate) + 1) - skipped;
      if (due - sent > maxBurst) {
        skipped += due - sent - maxBurst;
        due = sent + maxBurst;
      }
      for (; sent < due; sent++) {
        stampFrame(template, sent, now());
        if (!send(template)) break;
      }
      if (sent < due) {
        // A full outbound queue refuses for a moment while the link drains; the same frame goes
        // again next turn. Only a client that refuses for seconds on end has stopped for good.
        refusedSince ??= now();
        if (now() - refusedSince > REFUSAL_LIMIT_NS) {
          reject(new Error(`the client refused frame ${sent} of the stream for ${REFUSAL_LIMIT_NS / 1_000_000_000n} s`));
          return;
        }
      } else {
        refusedSince = undefined;
      }
      if (sent + skipped >= total) {
        // The last frame went out at (total - 1) / rate; a full period more is the stream's length.
        resolve({ sent, skipped, seconds: Number(now() - start) / 1e9 + 1 / rate });
        return;
      }
      setImmediate(turn);
    };
    turn();
  });
  return { sent: () => sent, done };
}

// Collects the stream at the receiver: counts, duplicates, order, damage and one-way latency.
// The sender's stamps and the receiver's times must come from one clock (process.hrtime's
// monotonic clock is one for every process on the machine).
class StreamReceiver {
  constructor({ frameBytes }) {
    this.frameBytes = frameBytes;
    this.received = 0;
    this.duplicates = 0;
    this.outOfOrder = 0;
    this.damaged = [];  // the first few, described
    this.damagedCount = 0;
    this.wrappedIds = 0;  // damaged frames whose halves are a multiple of 65,536 frames apart
    this.highest = -1;
    this.seen = new Uint8Array(1 << 16);
    this.latencies = new Float64Array(1 << 16);
    this.firstAt = null;
    this.lastAt = null;
  }

  accept(udp, frame, receivedAt) {
    if (frame.length !== this.frameBytes) {
      this.damage(`a ${frame.length}-byte frame in a stream of ${this.frameBytes}-byte frames`);
      return;
    }
    const payload = udp.payload;
    const sequence = payload.readUInt32BE(SEQUENCE_OFFSET);
    const trailer = payload.readUInt32BE(payload.length - 4);
    if (trailer !== sequence) {
      // Halves 65,536 frames apart share a 16-bit chunk frame id: a partial frame left by a lost
      // chunk was completed by a later frame under the same, wrapped id.
      if ((trailer - sequence) % 65536 === 0) this.wrappedIds++;
      this.damage(`frame ${sequence} ends with the sequence number ${trailer}`);
      return;
    }
    this.grow(sequence);
    if (this.seen[sequence]) {
      this.duplicates++;
      return;
    }
    this.seen[sequence] = 1;
    if (sequence < this.highest) this.outOfOrder++;
    else this.highest = sequence;
    const sentAt = payload.readBigUInt64BE(TIMESTAMP_OFFSET);
    this.latencies[this.received] = Number(receivedAt - sentAt) / 1e6;
    this.received++;
    if (this.firstAt === null) this.firstAt = receivedAt;
    this.lastAt = receivedAt;
  }

  damage(text) {
    this.damagedCount++;
    if (this.damaged.length < 5) this.damaged.push(text);
  }

  grow(sequence) {
    while (sequence >= this.seen.length) {
      const seen = new Uint8Array(this.seen.length * 2);
      seen.set(this.seen);
      this.seen = seen;
    }
    while (this.received >= this.latencies.length) {
      const latencies = new Float64Array(this.latencies.length * 2);
      latencies.set(this.latencies);
      this.latencies = latencies;
    }
  }

  summary() {
    const sorted = this.latencies.slice(0, this.received).sort();
    return {
      received: this.received,
      duplicates: this.duplicates,
      outOfOrder: this.outOfOrder,
      damaged: this.damaged,
      damagedCount: this.damagedCount,
      wrappedIds: this.wrappedIds,
      latencyMs: {
        p50: percentile(sorted, 50),
        p90: percentile(sorted, 90),
        p99: percentile(sorted, 99),
        max: sorted.length ? sorted[sorted.length - 1] : null,
      },
    };
  }
}

// Nearest-rank percentile of an ascending array; null for an empty one.
function percentile(sorted, p) {
  if (sorted.length === 0) return null;
  const rank = Math.ceil((p / 100) * sorted.length);
  return sorted[Math.min(sorted.length, Math.max(1, rank)) - 1];
}

module.exports = { streamTemplate, stampFrame, startStream, StreamReceiver, percentile };

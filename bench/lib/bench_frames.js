'use strict';
// The frames every load of the side-by-side benchmark carries: real Ethernet headers (destination
// the other machine's MAC, source our own) with a local experimental EtherType, then a sequence
// number and the sender's monotonic clock. Every process on one host reads the same
// CLOCK_MONOTONIC through process.hrtime, so the receiver can take one-way times directly.

const ETHERNET_HEADER = 14;
const ETHERTYPE_LOCAL_EXPERIMENT = 0x88b5;
const SEQUENCE_OFFSET = ETHERNET_HEADER;
const CLOCK_OFFSET = SEQUENCE_OFFSET + 4;
const KIND_OFFSET = CLOCK_OFFSET + 8;
const MIN_FRAME = KIND_OFFSET + 1;

// What a frame is for; the receiver of a ping answers it with a pong.
const Kind = Object.freeze({ Hello: 0, Load: 1, Ping: 2, Pong: 3 });

function parseMac(text) {
  const bytes = text.split(':').map((part) => Number.parseInt(part, 16));
  if (bytes.length !== 6 || bytes.some((b) => !(b >= 0 && b <= 255))) throw new Error(`"${text}" is not a MAC address`);
  return bytes;
}

// A frame of `size` bytes from `source` to `destination` (byte arrays). The body past the
// header is a fixed pattern, so that no two runs differ in what they carry.
function benchFrame({ size, source, destination, kind = Kind.Load }) {
  if (size < MIN_FRAME) throw new Error(`a benchmark frame needs at least ${MIN_FRAME} bytes, not ${size}`);
  const frame = Buffer.alloc(size, 0x5a);
  frame.set(destination, 0);
  frame.set(source, 6);
  frame.writeUInt16BE(ETHERTYPE_LOCAL_EXPERIMENT, 12);
  frame[KIND_OFFSET] = kind;
  return frame;
}

// Numbers and time-stamps a frame in place, just before it is handed over.
function stamp(frame, sequence, now = process.hrtime.bigint()) {
  frame.writeUInt32BE(sequence >>> 0, SEQUENCE_OFFSET);
  frame.writeBigUInt64BE(now, CLOCK_OFFSET);
}

const isBenchFrame = (frame) => frame.length >= MIN_FRAME && frame.readUInt16BE(12) === ETHERTYPE_LOCAL_EXPERIMENT;
const sequenceOf = (frame) => frame.readUInt32BE(SEQUENCE_OFFSET);
const sentAt = (frame) => frame.readBigUInt64BE(CLOCK_OFFSET);
const kindOf = (frame) => frame[KIND_OFFSET];
const sourceMacOf = (frame) => frame.subarray(6, 12);
const destinationMacOf = (frame) => frame.subarray(0, 6);

module.exports = {
  Kind, MIN_FRAME, parseMac, benchFrame, stamp, isBenchFrame, sequenceOf, sentAt, kindOf, sourceMacOf, destinationMacOf,
};

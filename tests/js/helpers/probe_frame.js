'use strict';
// The frames fault tests and benchmarks send: real Ethernet frames (destination and source MAC,
// a local experimental EtherType) whose payload starts with what the receiver needs to measure
// them: a kind (data, or an echo of one), a sequence number and the sender's monotonic send time.

const ETHERTYPE = 0x88b5;
const KIND_DATA = 1;
const KIND_ECHO = 2;
const HEADER = 30;

// A buffer to fill and send again and again (send copies the frame before it returns).
function probeFrame(destination, source, size) {
  if (size < HEADER) throw new RangeError(`a probe frame needs ${HEADER} bytes, not ${size}`);
  const frame = Buffer.alloc(size);
  Buffer.from(destination).copy(frame, 0);
  Buffer.from(source).copy(frame, 6);
  frame.writeUInt16BE(ETHERTYPE, 12);
  frame[14] = KIND_DATA;
  return frame;
}

function stampProbe(frame, seq, sentMs) {
  frame.writeUInt32BE(seq >>> 0, 18);
  frame.writeDoubleBE(sentMs, 22);
}

// null for a frame that is not a probe.
function readProbe(frame) {
  if (frame.length < HEADER || frame.readUInt16BE(12) !== ETHERTYPE) return null;
  const kind = frame[14];
  if (kind !== KIND_DATA && kind !== KIND_ECHO) return null;
  return { kind, seq: frame.readUInt32BE(18), sentMs: frame.readDoubleBE(22) };
}

// The same frame sent back to its source, marked as an echo.
function echoOf(frame) {
  const echo = Buffer.from(frame);
  frame.copy(echo, 0, 6, 12);
  frame.copy(echo, 6, 0, 6);
  echo[14] = KIND_ECHO;
  return echo;
}

module.exports = { probeFrame, stampProbe, readProbe, echoOf, KIND_DATA, KIND_ECHO, PROBE_HEADER: HEADER };

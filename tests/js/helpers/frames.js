'use strict';
// Ethernet frames for the end-to-end tests, and collecting what a client receives.

const crypto = require('node:crypto');
const { waitFor } = require('./relay.js');

const BROADCAST = [0xff, 0xff, 0xff, 0xff, 0xff, 0xff];

// Destination and source MACs, a local experimental EtherType, then random bytes with a tag
// right after the header so that frames of one test are told apart.
function ethernetFrame(destination, source, size, tag) {
  const frame = crypto.randomBytes(size);
  Buffer.from(destination).copy(frame, 0);
  Buffer.from(source).copy(frame, 6);
  frame.writeUInt16BE(0x88b5, 12);
  if (size >= 18) frame.writeUInt32BE(tag >>> 0, 14);
  return frame;
}

// Frames of any size, 0 included: random bytes, with the index in the first four when they fit.
function numberedFrame(index, size) {
  const frame = crypto.randomBytes(size);
  if (size >= 4) frame.writeUInt32BE(index, 0);
  return frame;
}

// Takes frames from the client until `count` have arrived.
async function receiveFrames(client, count, { timeoutMs = 10000 } = {}) {
  const frames = [];
  await waitFor(() => {
    frames.push(...client.recvAll());
    return frames.length >= count;
  }, { timeoutMs, intervalMs: 2, what: `${count} frames (got ${frames.length})` });
  return frames;
}

module.exports = { BROADCAST, ethernetFrame, numberedFrame, receiveFrames };

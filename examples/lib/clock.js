'use strict';
// How far a child process's monotonic clock is from ours, measured over IPC the way NTP does:
// read ours, ask for theirs, read ours again, and take their reading to belong to the middle
// of that round trip. The round trip with the least delay gives the tightest bound.

async function estimateOffset(call, { rounds = 9 } = {}) {
  let best = null;
  for (let i = 0; i < rounds; i++) {
    const before = process.hrtime.bigint();
    const theirs = await call('clock');
    const after = process.hrtime.bigint();
    const roundTripNs = after - before;
    if (best === null || roundTripNs < best.roundTripNs) {
      best = { offsetNs: theirs - (before + roundTripNs / 2n), roundTripNs };
    }
  }
  // The error is at most half the round trip.
  return best;
}

module.exports = { estimateOffset };

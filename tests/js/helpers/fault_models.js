'use strict';
// The per-packet decisions of the fault proxy, apart from its sockets: a seeded random source,
// random loss, and burst loss after Gilbert-Elliott. Same seed, same packets dropped.

// mulberry32: a 32-bit state, fast, and good enough to draw loss decisions from. Returns a
// function giving numbers in [0, 1).
function seededRandom(seed) {
  let state = seed >>> 0;
  return () => {
    state = (state + 0x6d2b79f5) >>> 0;
    let t = state;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

// Drops each packet on its own with probability `probability`.
function randomLoss(probability, random) {
  if (!(probability >= 0 && probability <= 1)) throw new RangeError(`loss probability ${probability} is not in [0, 1]`);
  return () => probability > 0 && random() < probability;
}

// Two states: in Good every packet passes, in Bad every packet is lost (the Gilbert special
// case of Gilbert-Elliott). Leaving Bad has probability 1 / meanBurst per packet, so bursts last
// meanBurst packets on average; entering it is chosen so that Bad's share of packets, the mean
// loss, is meanLoss: p(Good->Bad) = meanLoss / (1 - meanLoss) * p(Bad->Good).
function burstLoss({ meanBurst, meanLoss }, random) {
  if (!(meanBurst >= 1)) throw new RangeError(`mean burst length ${meanBurst} is below one packet`);
  if (!(meanLoss > 0 && meanLoss < 1)) throw new RangeError(`mean loss ${meanLoss} is not in (0, 1)`);
  const leaveBad = 1 / meanBurst;
  const enterBad = Math.min(1, (meanLoss / (1 - meanLoss)) * leaveBad);
  let bad = false;
  return () => {
    bad = bad ? random() >= leaveBad : random() < enterBad;
    return bad;
  };
}

module.exports = { seededRandom, randomLoss, burstLoss };

'use strict';
// Figures from what a traffic peer (traffic_child.js) sent and received: all times are monotonic
// milliseconds, arrivals are { atMs, ageMs, seq } arrays as the peer reports them.

// The q-quantile (0..1) of numbers, by nearest rank; NaN for none.
function quantile(values, q) {
  if (values.length === 0) return NaN;
  const sorted = Float64Array.from(values).sort();
  return sorted[Math.min(sorted.length - 1, Math.max(0, Math.ceil(q * sorted.length) - 1))];
}

// When the first probe sent at or after `sentFromMs` arrived; null if none has.
function firstArrivalSentFrom(arrivals, sentFromMs) {
  let first = null;
  for (let i = 0; i < arrivals.atMs.length; i++) {
    if (arrivals.atMs[i] - arrivals.ageMs[i] >= sentFromMs && (first === null || arrivals.atMs[i] < first)) first = arrivals.atMs[i];
  }
  return first;
}

// The starts of the windows of `windowMs` between fromMs and toMs in which nothing arrived.
function silentWindows(arrivals, fromMs, toMs, windowMs = 1000) {
  const silent = [];
  for (let start = fromMs; start + windowMs <= toMs; start += windowMs) {
    if (!arrivals.atMs.some((at) => at >= start && at < start + windowMs)) silent.push(Math.round(start - fromMs));
  }
  return silent;
}

// Of the probes sent in [fromMs, toMs): how many, how many arrived (each sequence number once),
// how old they were on arrival, and what share of those arrived were older than lateMs.
function delivery(sentAtMs, arrivals, fromMs, toMs, { lateMs = 200 } = {}) {
  let sent = 0;
  for (const at of sentAtMs) if (at >= fromMs && at < toMs) sent++;
  const seen = new Set();
  const ages = [];
  for (let i = 0; i < arrivals.seq.length; i++) {
    const seq = arrivals.seq[i];
    const sentAt = sentAtMs[seq];
    if (sentAt === undefined || sentAt < fromMs || sentAt >= toMs || seen.has(seq)) continue;
    seen.add(seq);
    ages.push(arrivals.ageMs[i]);
  }
  const late = ages.filter((age) => age > lateMs).length;
  return {
    sent,
    delivered: seen.size,
    ratio: sent === 0 ? NaN : seen.size / sent,
    p50Ms: quantile(ages, 0.5),
    p99Ms: quantile(ages, 0.99),
    lateRatio: ages.length === 0 ? NaN : late / ages.length,
  };
}

module.exports = { quantile, firstArrivalSentFrom, silentWindows, delivery };

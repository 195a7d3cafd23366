'use strict';
// Percentiles of samples and medians of runs.

// The p-th percentile (0–100) by the nearest-rank method; NaN for no samples.
function percentile(samples, p) {
  if (samples.length === 0) return NaN;
  const sorted = Float64Array.from(samples).sort();
  const rank = Math.ceil((p / 100) * sorted.length);
  return sorted[Math.min(sorted.length, Math.max(1, rank)) - 1];
}

function median(values) {
  const finite = values.filter((v) => Number.isFinite(v));
  if (finite.length === 0) return NaN;
  const sorted = [...finite].sort((a, b) => a - b);
  const middle = sorted.length >> 1;
  return sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
}

// The median of each numeric field over a list of objects of the same shape (nested objects
// are taken field by field too).
function medianOfRuns(runs) {
  const out = {};
  for (const key of Object.keys(runs[0] ?? {})) {
    const values = runs.map((r) => r[key]);
    if (typeof values[0] === 'number') out[key] = median(values);
    else if (values[0] && typeof values[0] === 'object' && !Array.isArray(values[0])) out[key] = medianOfRuns(values);
  }
  return out;
}

module.exports = { percentile, median, medianOfRuns };

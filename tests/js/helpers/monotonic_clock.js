'use strict';
// Milliseconds on the system's monotonic clock (CLOCK_MONOTONIC behind process.hrtime), which
// every process on the machine shares: a time stamped in one child process can be compared with
// one read in another.

const monotonicMs = () => Number(process.hrtime.bigint()) / 1e6;

module.exports = { monotonicMs };

'use strict';
// What both benchmarks share: their options, a paced send loop, and CPU time read from /proc.

const fs = require('node:fs');

function numberOption(name, fallback) {
  const i = process.argv.indexOf(`--${name}`);
  return i >= 0 ? Number(process.argv[i + 1]) : fallback;
}

function options() {
  return {
    size: numberOption('size', 1514),
    seconds: numberOption('seconds', 5),
    rate: numberOption('rate', 20000),
  };
}

// utime + stime in seconds from a /proc stat file (clock ticks of 100 Hz on Linux).
function cpuSecondsOf(statPath) {
  const fields = fs.readFileSync(statPath, 'utf8').split(') ')[1].split(' ');
  return (Number(fields[11]) + Number(fields[12])) / 100;
}

function processCpuSeconds(pid) {
  return cpuSecondsOf(`/proc/${pid}/stat`);
}

// The same to the nanosecond, from the scheduler's run time of each of the process's threads
// (/proc/<pid>/task/<tid>/schedstat): clock ticks are too coarse for a relay that handled only a
// few frames. Threads that ended are not counted.
function processCpuSecondsFine(pid) {
  let nanoseconds = 0;
  for (const tid of fs.readdirSync(`/proc/${pid}/task`)) {
    try {
      nanoseconds += Number(fs.readFileSync(`/proc/${pid}/task/${tid}/schedstat`, 'utf8').split(' ')[0]);
    } catch {
      // The thread ended between the listing and the read.
    }
  }
  return nanoseconds / 1e9;
}

// CPU of this process's threads other than the JavaScript thread: the add-on's session worker
// (and V8's few helper threads). The JavaScript thread spins in the send loop, so its time says
// nothing about the add-on.
function workerThreadsCpuSeconds() {
  let total = 0;
  for (const tid of fs.readdirSync('/proc/self/task')) {
    if (Number(tid) !== process.pid) total += cpuSecondsOf(`/proc/self/task/${tid}/stat`);
  }
  return total;
}

// CPU of the JavaScript thread alone (the main thread, whose id is the pid), to the nanosecond.
function jsThreadCpuSeconds() {
  return Number(fs.readFileSync(`/proc/self/task/${process.pid}/schedstat`, 'utf8').split(' ')[0]) / 1e9;
}

// Offers `rate` frames per second for `seconds`, at most rate × seconds in all, each a
// `size`-byte buffer numbered in its first four bytes, then waits up to a second for the echoes.
// `received()` counts echoes so far; `poll()` runs once per turn of the loop. Returns what was
// sent and the wall time taken.
async function pacedRun({ size, seconds, rate }, { send, poll = () => {}, received }) {
  const frame = Buffer.alloc(size);
  const total = Math.round(seconds * rate);
  let sent = 0;
  const start = process.hrtime.bigint();
  const end = start + BigInt(Math.round(seconds * 1e9));
  while (process.hrtime.bigint() < end) {
    const elapsed = Number(process.hrtime.bigint() - start) / 1e9;
    while (sent < Math.min(total, elapsed * rate)) {
      frame.writeUInt32BE(sent, 0);
      send(frame);
      sent++;
    }
    poll();
    await new Promise((r) => setImmediate(r));
  }
  const drainUntil = Date.now() + 1000;
  while (Date.now() < drainUntil && received() < sent) {
    poll();
    await new Promise((r) => setTimeout(r, 1));
  }
  return { sent, wallSeconds: Number(process.hrtime.bigint() - start) / 1e9 };
}

const micros = (seconds, count) => Number(((seconds / count) * 1e6).toFixed(2));

// The figures both benchmarks report first, from what was offered and what came back.
function throughput({ size, seconds }, { sent, received, wall }) {
  return {
    frameBytes: size,
    secondsOffered: seconds,
    framesSent: sent,
    framesEchoed: received,
    lossPercent: Number((100 * (1 - received / sent)).toFixed(3)),
    framesPerSecond: Math.round(received / wall),
    mbitPerSecondEachWay: Number(((received * size * 8) / wall / 1e6).toFixed(1)),
  };
}

module.exports = {
  options, processCpuSeconds, processCpuSecondsFine, workerThreadsCpuSeconds, jsThreadCpuSeconds, pacedRun, micros,
  throughput,
};

'use strict';
// A fixed delay for packets of one direction that keeps their order, like a long link: each
// packet leaves `delayMs` after it came in, but never before the one ahead of it (so lowering
// the delay mid-run does not reorder). Holds at most `capacity` packets; one timer, for the head.

const { performance } = require('node:perf_hooks');

// A timer wakes up to this much early or late; packets due within it leave together.
const TIMER_SLACK_MS = 0.25;

class DelayLine {
  constructor(deliver, { capacity = 8192 } = {}) {
    this.deliver = deliver;
    this.capacity = capacity;
    this.queue = [];
    this.head = 0;
    this.lastDue = 0;
    this.timer = null;
  }

  get length() { return this.queue.length - this.head; }

  // False when the line is full and the packet was not taken.
  push(packet, delayMs) {
    const now = performance.now();
    if (delayMs <= 0 && this.length === 0) {
      this.deliver(packet);
      return true;
    }
    if (this.length >= this.capacity) return false;
    const due = Math.max(now + delayMs, this.lastDue);
    this.lastDue = due;
    this.queue.push({ due, packet });
    if (!this.timer) this.arm(now);
    return true;
  }

  arm(now) {
    const wait = Math.max(0, this.queue[this.head].due - now);
    this.timer = setTimeout(() => this.release(), wait);
  }

  release() {
    this.timer = null;
    const now = performance.now();
    while (this.head < this.queue.length && this.queue[this.head].due <= now + TIMER_SLACK_MS) {
      const { packet } = this.queue[this.head];
      this.queue[this.head++] = undefined;
      this.deliver(packet);
    }
    // Compact now and then rather than shifting on every packet.
    if (this.length === 0) {
      this.queue = [];
      this.head = 0;
    } else if (this.head > 1024 && this.head * 2 > this.queue.length) {
      this.queue = this.queue.slice(this.head);
      this.head = 0;
    }
    if (this.length > 0) this.arm(now);
  }

  // Drops what is queued and stops the timer.
  close() {
    if (this.timer) clearTimeout(this.timer);
    this.timer = null;
    this.queue = [];
    this.head = 0;
  }
}

module.exports = { DelayLine };

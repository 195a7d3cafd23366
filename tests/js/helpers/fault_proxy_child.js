'use strict';
// The fault proxy in a Node process of its own, so that a test's event loop, busy polling the
// add-on, never holds packets back. Driven over IPC by fault_proxy_process.js; every answer
// carries the monotonic time at which the call took effect. argv: relay port, seed, queue capacity.

const { FaultProxy } = require('./fault_proxy.js');
const { monotonicMs } = require('./monotonic_clock.js');

async function main() {
  const [port, seed, queueCapacity] = process.argv.slice(2).map(Number);
  const proxy = await FaultProxy.start({ target: { host: '127.0.0.1', port }, seed, queueCapacity });
  const methods = {
    configure: (direction, settings) => proxy.configure(direction, settings),
    rebind: () => proxy.rebind(),
    counters: () => proxy.counters(),
  };
  process.on('message', ({ id, method, args }) => {
    try {
      if (!methods[method]) throw new Error(`no method "${method}"`);
      const result = methods[method](...args);
      process.send({ id, result, at: monotonicMs() });
    } catch (error) {
      process.send({ id, error: error.message });
    }
  });
  process.on('disconnect', () => {
    proxy.close();
    process.exit(0);
  });
  process.send({ ready: true, port: proxy.port });
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});

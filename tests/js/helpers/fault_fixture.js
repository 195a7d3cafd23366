'use strict';
// Where every fault test and the fault benchmark start: a relay, the fault proxy in front of it,
// one client through the proxy and one straight to the relay, each client a traffic peer in its
// own process (traffic_child.js), both registered. `defer` takes each stop function (t.after in
// a test); everything started is stopped by its pid.

const path = require('node:path');
const { ConnectionStatus } = require('../../../lib/index.js');
const { startRelay, waitFor } = require('./relay.js');
const { startClientProcess } = require('./client_process.js');
const { startFaultProxy } = require('./fault_proxy_process.js');

const trafficChild = path.join(__dirname, 'traffic_child.js');
const REGISTER_TIMEOUT_MS = 15000;

function startTrafficPeer(url, certHash, { logLevel = 'info' } = {}) {
  return startClientProcess(url, certHash, { logLevel, entry: trafficChild });
}

async function registered(peer, what) {
  await waitFor(async () => (await peer.call('status')) === ConnectionStatus.Connected,
    { timeoutMs: REGISTER_TIMEOUT_MS, intervalMs: 10, what });
}

// Log levels: a client receiving chunked frames logs each one it reassembles at info, so one
// that takes a heavy stream is better run at warn.
async function proxiedPair(defer, { relayArgs = [], seed = 1, proxiedLogLevel = 'info', directLogLevel = 'info' } = {}) {
  const relay = await startRelay(relayArgs);
  defer(() => relay.stop());
  const proxy = await startFaultProxy(relay.port, { seed });
  defer(() => proxy.stop());
  const [proxied, direct] = await Promise.all([
    startTrafficPeer(proxy.url('/'), relay.certHash, { logLevel: proxiedLogLevel }),
    startTrafficPeer(relay.url('/'), relay.certHash, { logLevel: directLogLevel }),
  ]);
  defer(() => proxied.stop());
  defer(() => direct.stop());
  await Promise.all([registered(proxied, 'the proxied client\'s registration'), registered(direct, 'the direct client\'s registration')]);
  const [proxiedMac, directMac] = await Promise.all([proxied.call('macBytes'), direct.call('macBytes')]);
  return { relay, proxy, proxied, direct, proxiedMac, directMac };
}

// What says whether the proxied client kept its first session: its status and attempt count as
// it watched them (never anything but Connected, attempt 1, once registered), and the relay's
// log (two sessions opened, none closed or timed out).
async function sessionHistory({ relay, proxied }) {
  const log = await proxied.call('statusLog');
  const firstConnected = log.findIndex((e) => e.status === ConnectionStatus.Connected);
  const since = log.slice(firstConnected);
  const relayLog = relay.stderr();
  return {
    changesAfterRegistration: since.slice(1),
    attempts: log[log.length - 1].attempts,
    relaySessionsOpened: (relayLog.match(/ opened from /g) || []).length,
    relaySessionsEnded: relayLog.split('\n').filter((l) => / closed: | timed out: /.test(l)),
    kept() {
      return this.changesAfterRegistration.length === 0 && this.attempts === 1
        && this.relaySessionsOpened === 2 && this.relaySessionsEnded.length === 0;
    },
  };
}

module.exports = { proxiedPair, sessionHistory, startTrafficPeer, trafficChild };

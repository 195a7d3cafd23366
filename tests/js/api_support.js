'use strict';
// Shared by the api_* tests: where the add-on is, how to load it raw, and a client URL that never
// reaches a relay (port 1 on the loopback refuses at once).

const path = require('node:path');
const { root, waitFor } = require('./helpers/relay.js');

const buildDir = path.resolve(root, process.env.TORVANE_BUILD_DIR || 'build');
const addonPath = path.join(buildDir, 'torvane.node');
const unreachableUrl = 'https://127.0.0.1:1/relay';

const METHOD_NAMES = [
  'assignedIp',
  'assignedIpBytes',
  'connectionAttempts',
  'isConnected',
  'isRegistered',
  'macAddress',
  'macBytes',
  'recv',
  'recvAll',
  'send',
  'shutdown',
  'status',
];

// After the twelve: the native frames notification, then the iterator lib/ builds on it.
const ADDED_METHOD_NAMES = ['onFrames', 'frames'];

const UNWRAP_MESSAGE = 'Failed to unwrap exclusive reference of `WebTransportClient` type from napi value';

// A client whose worker ends at once (the certificate hash is unusable) has no thread left running
// when it is no longer needed: send() turns false once its queues are released.
async function waitForWorkerEnd(client) {
  await waitFor(() => client.send(Buffer.alloc(0)) === false, { what: 'the worker to end' });
}

module.exports = { root, addonPath, unreachableUrl, METHOD_NAMES, ADDED_METHOD_NAMES, UNWRAP_MESSAGE, waitFor, waitForWorkerEnd };

'use strict';
// Runs a real NATS cluster with JetStream on loopback for the relay cluster's tests: one
// nats-server process per node, ports chosen free when it starts, JetStream storage in a
// temporary folder removed when it stops. Every server is stopped by its pid.

const { spawn, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const http = require('node:http');
const { closedOf, stopProcess, waitFor } = require('./relay.js');

function findNatsServer() {
  for (const candidate of [process.env.NATS_SERVER, '/usr/bin/nats-server', '/usr/sbin/nats-server']) {
    if (candidate && fs.existsSync(candidate)) return candidate;
  }
  try {
    return execFileSync('sh', ['-c', 'command -v nats-server'], { encoding: 'utf8' }).trim() || null;
  } catch {
    return null;
  }
}

const natsServerPath = findNatsServer();
// The `skip` option of tests that need nats-server.
const natsMissing = natsServerPath ? false : 'nats-server is not installed (apt-get install nats-server)';

// Free loopback TCP ports, held open together so that none is handed out twice, then released.
async function freePorts(count) {
  const servers = [];
  try {
    for (let i = 0; i < count; ++i) {
      const server = net.createServer();
      await new Promise((resolve, reject) => {
        server.once('error', reject);
        server.listen(0, '127.0.0.1', resolve);
      });
      servers.push(server);
    }
    return servers.map((s) => s.address().port);
  } finally {
    await Promise.all(servers.map((s) => new Promise((resolve) => s.close(resolve))));
  }
}

function httpStatus(port, pathname) {
  return new Promise((resolve) => {
    const request = http.get({ host: '127.0.0.1', port, path: pathname, timeout: 1000 }, (response) => {
      let body = '';
      response.on('data', (d) => { body += d; });
      response.on('end', () => resolve({ status: response.statusCode, body }));
    });
    request.on('timeout', () => request.destroy());
    request.on('error', () => resolve({ status: 0, body: '' }));
  });
}

// Starts `size` nodes clustered with each other, and resolves once every node says it is
// healthy with JetStream (a meta leader elected).
async function startNatsCluster({ size = 3, timeoutMs = 15000 } = {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'torvane-nats-'));
  const ports = await freePorts(3 * size);
  const nodes = [];
  for (let i = 0; i < size; ++i) {
    nodes.push({ name: `n${i + 1}`, clientPort: ports[3 * i], routePort: ports[3 * i + 1], httpPort: ports[3 * i + 2] });
  }
  const routes = nodes.map((n) => `nats-route://127.0.0.1:${n.routePort}`).join(', ');
  for (const node of nodes) {
    node.config = path.join(dir, `${node.name}.conf`);
    fs.writeFileSync(node.config, [
      `server_name: ${node.name}`,
      `listen: 127.0.0.1:${node.clientPort}`,
      `http: 127.0.0.1:${node.httpPort}`,
      `jetstream { store_dir: "${path.join(dir, node.name)}" }`,
      // One node alone is no cluster: JetStream would wait for peers it never gets.
      size > 1 ? `cluster { name: torvane_test, listen: 127.0.0.1:${node.routePort}, routes: [${routes}] }` : '',
      '',
    ].join('\n'));
    node.url = `nats://127.0.0.1:${node.clientPort}`;
  }
  const cluster = {
    dir,
    nodes,
    urls: () => nodes.map((n) => n.url).join(','),
    start: (node) => {
      node.log = node.log ? `${node.log}--- started again ---\n` : '';
      node.child = spawn(natsServerPath, ['-c', node.config], { stdio: ['ignore', 'ignore', 'pipe'] });
      node.child.stderr.on('data', (d) => { node.log += d; });
      closedOf(node.child);
    },
    healthy: async (node, wait = timeoutMs) => waitFor(async () => (await httpStatus(node.httpPort, '/healthz')).status === 200, {
      timeoutMs: wait, intervalMs: 50, what: `NATS node ${node.name} healthy`,
    }),
    // kill -9: a node that dies, not one that leaves politely.
    kill: async (node) => {
      if (!node.child || node.child.exitCode !== null || node.child.signalCode !== null) return;
      node.child.kill('SIGKILL');
      await closedOf(node.child);
    },
    // Every node at the same moment: NATS wholly gone, with no node left to reconnect to.
    killAll: async () => {
      const live = nodes.filter((n) => n.child && n.child.exitCode === null && n.child.signalCode === null);
      for (const node of live) node.child.kill('SIGKILL');
      await Promise.all(live.map((n) => closedOf(n.child)));
    },
    // The node leading the JetStream stream of the bucket, from its monitoring endpoint.
    streamLeader: async (stream) => {
      for (const node of nodes) {
        if (!node.child || node.child.exitCode !== null) continue;
        const { status, body } = await httpStatus(node.httpPort, '/jsz?streams=true');
        if (status !== 200) continue;
        const info = JSON.parse(body);
        for (const account of info.account_details ?? []) {
          for (const s of account.stream_detail ?? []) {
            if (s.name === stream && s.cluster?.leader) return nodes.find((n) => n.name === s.cluster.leader);
          }
        }
      }
      return undefined;
    },
    // The live node a named client connection (a relay's "torvane-relay <id>") is on.
    nodeOf: async (connectionName) => {
      for (const node of nodes) {
        if (!node.child || node.child.exitCode !== null || node.child.signalCode !== null) continue;
        const { status, body } = await httpStatus(node.httpPort, '/connz?limit=1024');
        if (status !== 200) continue;
        if ((JSON.parse(body).connections ?? []).some((c) => c.name === connectionName)) return node;
      }
      return undefined;
    },
    stop: async () => {
      await Promise.all(nodes.filter((n) => n.child).map((n) => stopProcess(n.child)));
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
  try {
    for (const node of nodes) cluster.start(node);
    for (const node of nodes) await cluster.healthy(node);
  } catch (error) {
    await cluster.stop();
    throw error;
  }
  return cluster;
}

module.exports = { startNatsCluster, natsServerPath, natsMissing, freePorts };

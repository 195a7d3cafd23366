'use strict';
// Two network namespaces joined by the bench's TUN forwarder: "vms" (10.77.0.1) and "relay"
// (10.77.0.2), a fixed delay each way and a loss rate that can change between phases. Every
// address lives inside the namespaces; they are removed again by remove().

const { execFileSync, spawn } = require('node:child_process');
const path = require('node:path');
const readline = require('node:readline');
const { buildDir, stopProcess, closedOf } = require('../../tests/js/helpers/relay');
const { IP_COMMAND } = require('../lib/relays');

const forwarderPath = path.join(buildDir, 'torvane-bench-tun-forwarder');
const DEVICE = 'tvbench0';
const VM_ADDRESS = '10.77.0.1';
const RELAY_ADDRESS = '10.77.0.2';

const ip = (...args) => execFileSync(IP_COMMAND, args, { stdio: ['ignore', 'ignore', 'pipe'] });

// Why the impaired path cannot be built here, or null when it can.
function unavailable() {
  const fs = require('node:fs');
  if (typeof process.getuid === 'function' && process.getuid() !== 0) return 'it needs root (network namespaces)';
  if (!fs.existsSync('/dev/net/tun')) return 'there is no /dev/net/tun';
  if (!fs.existsSync(IP_COMMAND)) return `there is no ${IP_COMMAND}`;
  if (!fs.existsSync(forwarderPath)) return `${forwarderPath} is not built`;
  return null;
}

async function createImpairedPath({ delayMsEachWay, lossPercent }) {
  const tag = `tvb${process.pid}`;
  const names = { vms: `${tag}v`, relay: `${tag}r` };
  const created = [];
  let forwarder = null;
  const remove = async () => {
    if (forwarder) {
      forwarder.stdin.end();
      await Promise.race([closedOf(forwarder), new Promise((r) => setTimeout(r, 2000))]);
      await stopProcess(forwarder);
    }
    for (const name of created) {
      try { ip('netns', 'del', name); } catch { /* already gone */ }
    }
  };
  try {
    for (const name of [names.vms, names.relay]) {
      ip('netns', 'add', name);
      created.push(name);
      ip('-n', name, 'link', 'set', 'lo', 'up');
    }
    forwarder = spawn(forwarderPath, [`/run/netns/${names.vms}`, `/run/netns/${names.relay}`, DEVICE,
      String(delayMsEachWay), String(lossPercent)], { stdio: ['pipe', 'pipe', 'pipe'] });
    closedOf(forwarder);
    let stderr = '';
    forwarder.stderr.on('data', (d) => { stderr += d; });
    const replies = readline.createInterface({ input: forwarder.stdout });
    const lines = [];
    let waiter = null;
    replies.on('line', (line) => { if (waiter) { const w = waiter; waiter = null; w(line); } else lines.push(line); });
    const nextLine = () => new Promise((resolve, reject) => {
      if (lines.length) { resolve(lines.shift()); return; }
      const timer = setTimeout(() => reject(new Error(`TUN forwarder did not answer: ${stderr}`)), 5000);
      waiter = (line) => { clearTimeout(timer); resolve(line); };
    });
    if ((await nextLine()) !== 'ready') throw new Error(`TUN forwarder failed: ${stderr}`);
    for (const [name, address] of [[names.vms, VM_ADDRESS], [names.relay, RELAY_ADDRESS]]) {
      ip('-n', name, 'addr', 'add', `${address}/24`, 'dev', DEVICE);
      ip('-n', name, 'link', 'set', DEVICE, 'up');
    }
    return {
      names,
      vmAddress: VM_ADDRESS,
      relayAddress: RELAY_ADDRESS,
      setLoss: async (percent) => {
        forwarder.stdin.write(`loss ${percent}\n`);
        if ((await nextLine()) !== 'ok') throw new Error('TUN forwarder refused the loss rate');
      },
      carried: () => stderr,
      remove,
    };
  } catch (error) {
    await remove();
    throw error;
  }
}

module.exports = { createImpairedPath, unavailable };

'use strict';
// The network side of one demo virtual machine: a tiny host on an Ethernet segment. It answers
// ARP requests and ICMP echo requests for its own address, resolves other addresses with ARP,
// pings, and hands UDP datagrams to a listener. Frames come in through `handleFrame` and go out
// through the `send` function it is given.

const eth = require('./ethernet.js');

class VmStack {
  // send(frame) -> bool; onFault(text) is told of frames addressed to this host that break the
  // rules of their protocol.
  constructor({ mac, send, onFault, now = () => process.hrtime.bigint() }) {
    this.mac = [...mac];
    this.ip = null;
    this.send = send;
    this.onFault = onFault;
    this.now = now;
    this.arpCache = new Map();  // dotted IPv4 -> MAC bytes
    this.pendingArp = new Map();  // dotted IPv4 -> { resolve }
    this.pendingEcho = new Map();  // "identifier/sequence" -> { resolve, sentAt, data, peer }
    this.arpAnswered = [];  // who asked us, for the demo to show
    this.udpListeners = new Map();  // port -> (datagram, frame, receivedAt) => void
    this.counts = { frames: 0, notForUs: 0, ignored: 0 };
  }

  setAddress(ipBytes) {
    this.ip = [...ipBytes];
  }

  handleFrame(frame, receivedAt = this.now()) {
    this.counts.frames++;
    let ethernet;
    try {
      ethernet = eth.parseEthernet(frame);
    } catch (error) {
      this.onFault(error.message);
      return;
    }
    const forUs = eth.sameBytes(ethernet.destination, this.mac) || eth.sameBytes(ethernet.destination, eth.BROADCAST_MAC);
    if (!forUs) {
      this.counts.notForUs++;
      return;
    }
    try {
      if (ethernet.etherType === eth.ETHERTYPE_ARP) this.handleArp(frame);
      else if (ethernet.etherType === eth.ETHERTYPE_IPV4) this.handleIpv4(frame, receivedAt);
      else this.counts.ignored++;
    } catch (error) {
      this.onFault(error.message);
    }
  }

  handleArp(frame) {
    const arp = eth.parseArp(frame);
    if (this.ip === null || !eth.sameBytes(arp.targetIp, this.ip)) {
      this.counts.ignored++;
      return;
    }
    const senderIp = eth.formatIp(arp.senderIp);
    if (arp.operation === eth.ARP_REQUEST) {
      // Whoever asks for us will talk to us next: remember them, as hosts do.
      this.arpCache.set(senderIp, arp.senderMac);
      this.arpAnswered.push({ ip: senderIp, mac: eth.formatMac(arp.senderMac) });
      this.transmit(eth.arpFrame({
        operation: eth.ARP_REPLY,
        senderMac: this.mac,
        senderIp: this.ip,
        targetMac: arp.senderMac,
        targetIp: arp.senderIp,
      }));
      return;
    }
    if (!eth.sameBytes(arp.targetMac, this.mac)) {
      throw new Error(`ARP reply for ${eth.formatIp(arp.targetIp)} names target MAC ${eth.formatMac(arp.targetMac)}, not ours`);
    }
    this.arpCache.set(senderIp, arp.senderMac);
    const pending = this.pendingArp.get(senderIp);
    if (pending) {
      this.pendingArp.delete(senderIp);
      pending.resolve(arp.senderMac);
    }
  }

  handleIpv4(frame, receivedAt) {
    const ip = eth.parseIpv4(frame);
    if (this.ip === null || !eth.sameBytes(ip.destination, this.ip)) {
      this.counts.ignored++;
      return;
    }
    if (ip.protocol === eth.IP_PROTOCOL_ICMP) {
      this.handleIcmp(frame, ip, receivedAt);
    } else if (ip.protocol === eth.IP_PROTOCOL_UDP) {
      const udp = eth.parseUdp(frame);
      const listener = this.udpListeners.get(udp.destinationPort);
      if (listener) listener(udp, frame, receivedAt);
      else this.counts.ignored++;
    } else {
      this.counts.ignored++;
    }
  }

  handleIcmp(frame, ip, receivedAt) {
    const echo = eth.parseIcmpEcho(frame);
    if (echo.type === eth.ICMP_ECHO_REQUEST) {
      this.transmit(eth.icmpEchoFrame({
        type: eth.ICMP_ECHO_REPLY,
        sourceMac: this.mac,
        destinationMac: ip.ethernet.source,
        sourceIp: this.ip,
        destinationIp: ip.source,
        identifier: echo.identifier,
        sequence: echo.sequence,
        data: echo.data,
      }));
      return;
    }
    const key = `${echo.identifier}/${echo.sequence}`;
    const pending = this.pendingEcho.get(key);
    if (!pending) {
      this.counts.ignored++;
      return;
    }
    this.pendingEcho.delete(key);
    if (!eth.sameBytes(ip.source, pending.peer)) {
      throw new Error(`echo reply ${key} came from ${eth.formatIp(ip.source)}, not ${eth.formatIp(pending.peer)}`);
    }
    if (!echo.data.equals(pending.data)) {
      throw new Error(`echo reply ${key} carries ${echo.data.length} bytes that differ from the ${pending.data.length} sent`);
    }
    pending.resolve({
      bytes: 8 + echo.data.length,
      ttl: ip.ttl,
      ms: Number(receivedAt - pending.sentAt) / 1e6,
    });
  }

  transmit(frame) {
    if (!this.send(frame)) throw new Error('the client refused a frame: its worker has ended');
  }

  // Broadcasts who-has until a reply comes; resolves with the MAC and the time from the first
  // request. Retries like a host does, since the segment may drop a frame.
  resolve(targetIpText, { attempts = 3, intervalMs = 500 } = {}) {
    const targetIp = eth.parseIp(targetIpText);
    const started = this.now();
    return new Promise((resolve, reject) => {
      let tries = 0;
      let timer = null;
      const ask = () => {
        if (tries === attempts) {
          this.pendingArp.delete(targetIpText);
          reject(new Error(`no ARP reply for ${targetIpText} after ${attempts} requests`));
          return;
        }
        tries++;
        this.transmit(eth.arpFrame({
          operation: eth.ARP_REQUEST,
          senderMac: this.mac,
          senderIp: this.ip,
          targetIp,
        }));
        timer = setTimeout(ask, intervalMs);
      };
      this.pendingArp.set(targetIpText, {
        resolve: (mac) => {
          clearTimeout(timer);
          resolve({ mac, ms: Number(this.now() - started) / 1e6, requests: tries });
        },
      });
      ask();
    });
  }

  // One ICMP echo request with a ping-like 56-byte payload (send time, then a pattern).
  ping(targetIpText, { identifier, sequence, timeoutMs = 2000 }) {
    const peer = eth.parseIp(targetIpText);
    const peerMac = this.arpCache.get(targetIpText);
    if (!peerMac) return Promise.reject(new Error(`no ARP entry for ${targetIpText}`));
    const data = Buffer.alloc(56);
    const sentAt = this.now();
    data.writeBigUInt64BE(sentAt, 0);
    for (let i = 8; i < data.length; i++) data[i] = i;
    const key = `${identifier}/${sequence}`;
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        this.pendingEcho.delete(key);
        reject(new Error(`no echo reply from ${targetIpText} for icmp_seq=${sequence} within ${timeoutMs} ms`));
      }, timeoutMs);
      this.pendingEcho.set(key, {
        peer,
        data,
        sentAt,
        resolve: (reply) => {
          clearTimeout(timer);
          resolve(reply);
        },
      });
      this.transmit(eth.icmpEchoFrame({
        type: eth.ICMP_ECHO_REQUEST,
        sourceMac: this.mac,
        destinationMac: peerMac,
        sourceIp: this.ip,
        destinationIp: peer,
        identifier,
        sequence,
        data,
      }));
    });
  }
}

module.exports = { VmStack };

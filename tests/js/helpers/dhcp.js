'use strict';
// DHCP client messages written by hand for the end-to-end tests (Ethernet, IPv4 and UDP around
// them, checksums included), and the server's replies read back with their checksums checked.
// Independent of the relay's own codec, so that the two cannot share a mistake.

const BROADCAST_MAC = [0xff, 0xff, 0xff, 0xff, 0xff, 0xff];
const MAGIC_COOKIE = [99, 130, 83, 99];
const TYPES = { DISCOVER: 1, OFFER: 2, REQUEST: 3, ACK: 5, NAK: 6 };

function sum16(buffer, sum = 0) {
  for (let i = 0; i + 1 < buffer.length; i += 2) sum += buffer.readUInt16BE(i);
  if (buffer.length % 2) sum += buffer[buffer.length - 1] << 8;
  return sum;
}

function fold(sum) {
  while (sum > 0xffff) sum = (sum & 0xffff) + Math.floor(sum / 0x10000);
  return (~sum) & 0xffff;
}

function udpChecksum(sourceIp, destinationIp, udp) {
  const pseudo = Buffer.from([...sourceIp, ...destinationIp, 0, 17, udp.length >> 8, udp.length & 0xff]);
  return fold(sum16(udp, sum16(pseudo)));
}

// Ethernet + IPv4 + UDP 68 -> 67 around the message, broadcast from 0.0.0.0 as a client
// without an address sends it.
function udpFrame({ sourceMac, destinationMac = BROADCAST_MAC, sourceIp = [0, 0, 0, 0], destinationIp = [255, 255, 255, 255], sourcePort = 68, destinationPort = 67 }, payload) {
  const udp = Buffer.alloc(8 + payload.length);
  udp.writeUInt16BE(sourcePort, 0);
  udp.writeUInt16BE(destinationPort, 2);
  udp.writeUInt16BE(udp.length, 4);
  payload.copy(udp, 8);
  udp.writeUInt16BE(udpChecksum(sourceIp, destinationIp, udp) || 0xffff, 6);
  const ip = Buffer.alloc(20);
  ip[0] = 0x45;
  ip.writeUInt16BE(20 + udp.length, 2);
  ip[8] = 64;
  ip[9] = 17;
  Buffer.from(sourceIp).copy(ip, 12);
  Buffer.from(destinationIp).copy(ip, 16);
  ip.writeUInt16BE(fold(sum16(ip)), 10);
  const ethernet = Buffer.alloc(14);
  Buffer.from(destinationMac).copy(ethernet, 0);
  Buffer.from(sourceMac).copy(ethernet, 6);
  ethernet.writeUInt16BE(0x0800, 12);
  return Buffer.concat([ethernet, ip, udp]);
}

// A BOOTREQUEST with option 53 and, when given, 50 (requested address) and 54 (server).
function dhcpMessage({ type, xid, chaddr, flags = 0, requested, serverId }) {
  const fixed = Buffer.alloc(236);
  fixed[0] = 1;
  fixed[1] = 1;
  fixed[2] = 6;
  fixed.writeUInt32BE(xid >>> 0, 4);
  fixed.writeUInt16BE(flags, 10);
  Buffer.from(chaddr).copy(fixed, 28);
  const options = [...MAGIC_COOKIE, 53, 1, type];
  if (requested) options.push(50, 4, ...requested);
  if (serverId) options.push(54, 4, ...serverId);
  options.push(55, 4, 1, 3, 6, 51, 255);
  return Buffer.concat([fixed, Buffer.from(options)]);
}

function dhcpRequestFrame({ sourceMac, ...message }) {
  return udpFrame({ sourceMac }, dhcpMessage(message));
}

// The reply's headers and BOOTREPLY fields, or null for a frame that is not a DHCP reply with
// correct checksums.
function parseDhcpReply(frame) {
  if (frame.length < 14 + 20 + 8 + 240 || frame.readUInt16BE(12) !== 0x0800) return null;
  const ip = frame.subarray(14);
  if (ip[0] !== 0x45 || ip[9] !== 17 || fold(sum16(ip.subarray(0, 20))) !== 0) return null;
  const udp = ip.subarray(20, ip.readUInt16BE(2));
  if (udp.readUInt16BE(0) !== 67 || udp.readUInt16BE(2) !== 68) return null;
  if (udp.readUInt16BE(6) !== 0 && udpChecksum([...ip.subarray(12, 16)], [...ip.subarray(16, 20)], udp) !== 0) return null;
  const m = udp.subarray(8, udp.readUInt16BE(4));
  if (m[0] !== 2 || !m.subarray(236, 240).equals(Buffer.from(MAGIC_COOKIE))) return null;
  const options = new Map();
  for (let at = 240; at < m.length;) {
    const code = m[at++];
    if (code === 0) continue;
    if (code === 255) break;
    const length = m[at++];
    options.set(code, [...m.subarray(at, at + length)]);
    at += length;
  }
  const dotted = (bytes) => [...bytes].join('.');
  return {
    destinationMac: [...frame.subarray(0, 6)],
    sourceMac: [...frame.subarray(6, 12)],
    sourceIp: dotted(ip.subarray(12, 16)),
    destinationIp: dotted(ip.subarray(16, 20)),
    xid: m.readUInt32BE(4),
    yiaddr: dotted(m.subarray(16, 20)),
    chaddr: [...m.subarray(28, 34)],
    type: options.get(53)?.[0],
    options,
  };
}

module.exports = { TYPES, BROADCAST_MAC, dhcpRequestFrame, parseDhcpReply, udpFrame };

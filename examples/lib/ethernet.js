'use strict';
// Just enough of Ethernet, ARP, IPv4, ICMP and UDP for two virtual machines to find each other,
// ping and stream datagrams. Builders return Buffers ready for `send`; parsers take a received
// frame and either return its fields or throw an Error that says which field was wrong, so that
// a frame damaged anywhere between the two machines is named, not silently accepted.

const ETHERTYPE_IPV4 = 0x0800;
const ETHERTYPE_ARP = 0x0806;
const ETHERNET_HEADER = 14;
const IPV4_HEADER = 20;
const UDP_HEADER = 8;
const IP_PROTOCOL_ICMP = 1;
const IP_PROTOCOL_UDP = 17;
const ICMP_ECHO_REPLY = 0;
const ICMP_ECHO_REQUEST = 8;
const ARP_REQUEST = 1;
const ARP_REPLY = 2;
const BROADCAST_MAC = Object.freeze([0xff, 0xff, 0xff, 0xff, 0xff, 0xff]);
const ZERO_MAC = Object.freeze([0, 0, 0, 0, 0, 0]);

function formatMac(bytes) {
  return Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join(':');
}

function formatIp(bytes) {
  return Array.from(bytes).join('.');
}

function parseIp(text) {
  const parts = text.split('.').map(Number);
  if (parts.length !== 4 || parts.some((p) => !Number.isInteger(p) || p < 0 || p > 255)) {
    throw new Error(`"${text}" is not a dotted IPv4 address`);
  }
  return parts;
}

function sameBytes(a, b) {
  if (a.length !== b.length) return false;
  for (let i = 0; i < a.length; i++) if (a[i] !== b[i]) return false;
  return true;
}

// The Internet checksum: ones' complement of the ones' complement sum of 16-bit words.
function internetChecksum(buffer, start = 0, end = buffer.length) {
  let sum = 0;
  let i = start;
  for (; i + 1 < end; i += 2) sum += (buffer[i] << 8) | buffer[i + 1];
  if (i < end) sum += buffer[i] << 8;
  while (sum > 0xffff) sum = (sum & 0xffff) + (sum >>> 16);
  return ~sum & 0xffff;
}

function writeEthernetHeader(frame, destination, source, etherType) {
  frame.set(destination, 0);
  frame.set(source, 6);
  frame.writeUInt16BE(etherType, 12);
}

function parseEthernet(frame) {
  if (frame.length < ETHERNET_HEADER) {
    throw new Error(`frame of ${frame.length} bytes is shorter than an Ethernet header`);
  }
  return {
    destination: [...frame.subarray(0, 6)],
    source: [...frame.subarray(6, 12)],
    etherType: frame.readUInt16BE(12),
  };
}

// ARP for IPv4 over Ethernet (RFC 826): hardware type 1, protocol type 0x0800, lengths 6 and 4.
// A request is broadcast with an unknown (zero) target hardware address; a reply goes back to
// the asker alone.
function arpFrame({ operation, senderMac, senderIp, targetMac, targetIp }) {
  const frame = Buffer.alloc(ETHERNET_HEADER + 28);
  const destination = operation === ARP_REQUEST ? BROADCAST_MAC : targetMac;
  writeEthernetHeader(frame, destination, senderMac, ETHERTYPE_ARP);
  const arp = ETHERNET_HEADER;
  frame.writeUInt16BE(1, arp);
  frame.writeUInt16BE(ETHERTYPE_IPV4, arp + 2);
  frame[arp + 4] = 6;
  frame[arp + 5] = 4;
  frame.writeUInt16BE(operation, arp + 6);
  frame.set(senderMac, arp + 8);
  frame.set(senderIp, arp + 14);
  frame.set(operation === ARP_REQUEST ? ZERO_MAC : targetMac, arp + 18);
  frame.set(targetIp, arp + 24);
  return frame;
}

function parseArp(frame) {
  const ethernet = parseEthernet(frame);
  if (ethernet.etherType !== ETHERTYPE_ARP) throw new Error('not an ARP frame');
  if (frame.length < ETHERNET_HEADER + 28) throw new Error(`ARP frame of ${frame.length} bytes is too short`);
  const arp = ETHERNET_HEADER;
  const expect = (name, actual, wanted) => {
    if (actual !== wanted) throw new Error(`ARP ${name} is ${actual}, expected ${wanted}`);
  };
  expect('hardware type', frame.readUInt16BE(arp), 1);
  expect('protocol type', frame.readUInt16BE(arp + 2), ETHERTYPE_IPV4);
  expect('hardware address length', frame[arp + 4], 6);
  expect('protocol address length', frame[arp + 5], 4);
  const operation = frame.readUInt16BE(arp + 6);
  if (operation !== ARP_REQUEST && operation !== ARP_REPLY) throw new Error(`ARP operation ${operation} is neither request nor reply`);
  const fields = {
    ethernet,
    operation,
    senderMac: [...frame.subarray(arp + 8, arp + 14)],
    senderIp: [...frame.subarray(arp + 14, arp + 18)],
    targetMac: [...frame.subarray(arp + 18, arp + 24)],
    targetIp: [...frame.subarray(arp + 24, arp + 28)],
  };
  if (!sameBytes(fields.senderMac, ethernet.source)) {
    throw new Error(`ARP sender ${formatMac(fields.senderMac)} differs from the Ethernet source ${formatMac(ethernet.source)}`);
  }
  if (operation === ARP_REQUEST && !sameBytes(ethernet.destination, BROADCAST_MAC)) {
    throw new Error(`ARP request sent to ${formatMac(ethernet.destination)}, not broadcast`);
  }
  if (operation === ARP_REPLY && !sameBytes(ethernet.destination, fields.targetMac)) {
    throw new Error(`ARP reply sent to ${formatMac(ethernet.destination)}, not to its target ${formatMac(fields.targetMac)}`);
  }
  return fields;
}

// An IPv4 header without options, don't-fragment set, TTL 64, header checksum filled in.
function writeIpv4Header(frame, offset, { protocol, source, destination, payloadLength, identification, ttl = 64 }) {
  frame[offset] = 0x45;
  frame[offset + 1] = 0;
  frame.writeUInt16BE(IPV4_HEADER + payloadLength, offset + 2);
  frame.writeUInt16BE(identification & 0xffff, offset + 4);
  frame.writeUInt16BE(0x4000, offset + 6);
  frame[offset + 8] = ttl;
  frame[offset + 9] = protocol;
  frame.writeUInt16BE(0, offset + 10);
  frame.set(source, offset + 12);
  frame.set(destination, offset + 16);
  frame.writeUInt16BE(internetChecksum(frame, offset, offset + IPV4_HEADER), offset + 10);
}

function parseIpv4(frame) {
  const ethernet = parseEthernet(frame);
  if (ethernet.etherType !== ETHERTYPE_IPV4) throw new Error('not an IPv4 frame');
  const ip = ETHERNET_HEADER;
  if (frame.length < ip + IPV4_HEADER) throw new Error(`IPv4 frame of ${frame.length} bytes is too short`);
  const version = frame[ip] >> 4;
  const headerLength = (frame[ip] & 0x0f) * 4;
  if (version !== 4) throw new Error(`IP version ${version}, expected 4`);
  if (headerLength < IPV4_HEADER || frame.length < ip + headerLength) throw new Error(`IPv4 header length ${headerLength} is impossible`);
  const totalLength = frame.readUInt16BE(ip + 2);
  if (totalLength < headerLength || ip + totalLength > frame.length) {
    throw new Error(`IPv4 total length ${totalLength} does not fit the ${frame.length}-byte frame`);
  }
  if (internetChecksum(frame, ip, ip + headerLength) !== 0) {
    throw new Error(`IPv4 header checksum 0x${frame.readUInt16BE(ip + 10).toString(16).padStart(4, '0')} is wrong`);
  }
  return {
    ethernet,
    ttl: frame[ip + 8],
    protocol: frame[ip + 9],
    identification: frame.readUInt16BE(ip + 4),
    source: [...frame.subarray(ip + 12, ip + 16)],
    destination: [...frame.subarray(ip + 16, ip + 20)],
    payload: frame.subarray(ip + headerLength, ip + totalLength),
  };
}

// ICMP echo request or reply (RFC 792) in IPv4 in Ethernet.
function icmpEchoFrame({ type, sourceMac, destinationMac, sourceIp, destinationIp, identifier, sequence, data }) {
  const icmpLength = 8 + data.length;
  const frame = Buffer.alloc(ETHERNET_HEADER + IPV4_HEADER + icmpLength);
  writeEthernetHeader(frame, destinationMac, sourceMac, ETHERTYPE_IPV4);
  writeIpv4Header(frame, ETHERNET_HEADER, {
    protocol: IP_PROTOCOL_ICMP,
    source: sourceIp,
    destination: destinationIp,
    payloadLength: icmpLength,
    identification: sequence,
  });
  const icmp = ETHERNET_HEADER + IPV4_HEADER;
  frame[icmp] = type;
  frame[icmp + 1] = 0;
  frame.writeUInt16BE(identifier, icmp + 4);
  frame.writeUInt16BE(sequence, icmp + 6);
  data.copy(frame, icmp + 8);
  frame.writeUInt16BE(internetChecksum(frame, icmp, frame.length), icmp + 2);
  return frame;
}

function parseIcmpEcho(frame) {
  const ip = parseIpv4(frame);
  if (ip.protocol !== IP_PROTOCOL_ICMP) throw new Error('not an ICMP packet');
  const icmp = ip.payload;
  if (icmp.length < 8) throw new Error(`ICMP message of ${icmp.length} bytes is too short`);
  if (internetChecksum(icmp) !== 0) {
    throw new Error(`ICMP checksum 0x${icmp.readUInt16BE(2).toString(16).padStart(4, '0')} is wrong`);
  }
  const type = icmp[0];
  if (type !== ICMP_ECHO_REQUEST && type !== ICMP_ECHO_REPLY) throw new Error(`ICMP type ${type} is not an echo`);
  if (icmp[1] !== 0) throw new Error(`ICMP echo code ${icmp[1]}, expected 0`);
  return {
    ip,
    type,
    identifier: icmp.readUInt16BE(4),
    sequence: icmp.readUInt16BE(6),
    data: icmp.subarray(8),
  };
}

// UDP in IPv4 in Ethernet. The UDP checksum is left 0 ("not computed", which IPv4 allows): the
// stream below carries its own sequence number and the IPv4 header is still checked.
function udpFrame({ sourceMac, destinationMac, sourceIp, destinationIp, sourcePort, destinationPort, payloadLength, identification = 0 }) {
  const udpLength = UDP_HEADER + payloadLength;
  const frame = Buffer.alloc(ETHERNET_HEADER + IPV4_HEADER + udpLength);
  writeEthernetHeader(frame, destinationMac, sourceMac, ETHERTYPE_IPV4);
  writeIpv4Header(frame, ETHERNET_HEADER, {
    protocol: IP_PROTOCOL_UDP,
    source: sourceIp,
    destination: destinationIp,
    payloadLength: udpLength,
    identification,
  });
  const udp = ETHERNET_HEADER + IPV4_HEADER;
  frame.writeUInt16BE(sourcePort, udp);
  frame.writeUInt16BE(destinationPort, udp + 2);
  frame.writeUInt16BE(udpLength, udp + 4);
  return frame;
}

// Where a UDP frame's payload starts.
const UDP_PAYLOAD_OFFSET = ETHERNET_HEADER + IPV4_HEADER + UDP_HEADER;

// Renews the IPv4 identification and header checksum of a frame from udpFrame, for a frame
// template that is reused for every datagram of a stream.
function setIpv4Identification(frame, identification) {
  const ip = ETHERNET_HEADER;
  frame.writeUInt16BE(identification & 0xffff, ip + 4);
  frame.writeUInt16BE(0, ip + 10);
  frame.writeUInt16BE(internetChecksum(frame, ip, ip + IPV4_HEADER), ip + 10);
}

function parseUdp(frame) {
  const ip = parseIpv4(frame);
  if (ip.protocol !== IP_PROTOCOL_UDP) throw new Error('not a UDP datagram');
  const udp = ip.payload;
  if (udp.length < UDP_HEADER) throw new Error(`UDP datagram of ${udp.length} bytes is too short`);
  const length = udp.readUInt16BE(4);
  if (length !== udp.length) throw new Error(`UDP length ${length} differs from the IPv4 payload of ${udp.length} bytes`);
  return {
    ip,
    sourcePort: udp.readUInt16BE(0),
    destinationPort: udp.readUInt16BE(2),
    payload: udp.subarray(UDP_HEADER),
  };
}

module.exports = {
  ETHERTYPE_IPV4,
  ETHERTYPE_ARP,
  IP_PROTOCOL_ICMP,
  IP_PROTOCOL_UDP,
  ICMP_ECHO_REQUEST,
  ICMP_ECHO_REPLY,
  ARP_REQUEST,
  ARP_REPLY,
  BROADCAST_MAC,
  UDP_PAYLOAD_OFFSET,
  formatMac,
  formatIp,
  parseIp,
  sameBytes,
  internetChecksum,
  parseEthernet,
  arpFrame,
  parseArp,
  parseIpv4,
  icmpEchoFrame,
  parseIcmpEcho,
  udpFrame,
  setIpv4Identification,
  parseUdp,
};

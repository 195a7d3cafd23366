/*
 * Reads and builds Ethernet frames holding one IPv4 UDP datagram. peek_udp() does the cheap checks
 * and extracts the endpoints; parse_udp_frame() starts from its result, then narrows the frame to
 * the IP payload and to the UDP datagram, checking each length before using it. build_udp_frame()
 * writes the same layout in the other direction. Both directions share internet_checksum(), which
 * adds 16-bit words into a wide sum and folds it at the end.
 */
#include "relay/udp_frame.hpp"

#include <algorithm>

#include "relay/byte_order.hpp"
#include "relay/ethernet.hpp"

namespace torvane::relay {
namespace {

constexpr std::size_t kIpv4Start = kEthernetHeader;
constexpr std::uint8_t kDefaultTtl = 64;
// This flag and the 13-bit offset below share the 16-bit word at byte 6 of the IPv4 header.
constexpr std::uint16_t kMoreFragments = 0x2000;
constexpr std::uint16_t kFragmentOffset = 0x1fff;

// The caller must have checked that four bytes follow `at`.
Ipv4Address read_ip(std::span<const std::uint8_t> bytes, std::size_t at) {
  return {bytes[at], bytes[at + 1], bytes[at + 2], bytes[at + 3]};
}

// 64 bits, so that no frame the relay can carry (229,500 bytes) overflows the sum before it is
// folded.
std::uint64_t sum_words(std::span<const std::uint8_t> bytes, std::uint64_t sum) {
  std::size_t i = 0;
  for (; i + 1 < bytes.size(); i += 2) sum += read16(bytes, i);
  // An odd last byte counts as the high half of a word padded with zero: 01 02 03 sums to 0x0102 +
  // 0x0300 = 0x0402.
  if (i < bytes.size()) sum += std::uint64_t{bytes[i]} << 8;
  return sum;
}

// Adding the carry back can carry again, hence the loop: 0x1ffff becomes 0x10000, then 1, and the
// result is 0xfffe.
std::uint16_t fold(std::uint64_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

// The UDP pseudo-header's sum: source, destination, protocol and UDP length.
std::uint32_t pseudo_header_sum(const Ipv4Address& source, const Ipv4Address& destination,
                                std::size_t udp_length) {
  // Left unfolded, since internet_checksum() goes on adding to it. Four address words come to at
  // most 0x3fffc, so 32 bits are ample.
  const std::uint64_t sum = sum_words(destination, sum_words(source, 0));
  return static_cast<std::uint32_t>(sum) + kIpProtocolUdp + static_cast<std::uint32_t>(udp_length);
}

}  // namespace

// Over data that includes its own correct checksum the result is 0, which is what
// parse_udp_frame() tests for.
std::uint16_t internet_checksum(std::span<const std::uint8_t> bytes, std::uint32_t sum) {
  return fold(sum_words(bytes, sum));
}

std::optional<UdpEndpoints> peek_udp(std::span<const std::uint8_t> frame) {
  // Makes the fixed offsets below valid, up to the destination address at bytes 16 to 19 of the IP
  // header.
  if (frame.size() < kIpv4Start + kIpv4HeaderMin) return std::nullopt;
  if (read16(frame, 12) != kEtherTypeIpv4) return std::nullopt;
  const auto ip = frame.subspan(kIpv4Start);
  if ((ip[0] >> 4) != 4 || ip[9] != kIpProtocolUdp) return std::nullopt;
  // A first fragment has offset 0 and passes here; parse_udp_frame() refuses it by its
  // more-fragments flag.
  if ((read16(ip, 6) & kFragmentOffset) != 0) return std::nullopt;
  // The low four bits count 32-bit words: 5 means 20 bytes, 15 means 60. The UDP header starts
  // after any options, and the next check asks for just the 4 bytes of its ports.
  const std::size_t header_length = std::size_t{ip[0] & 0x0fu} * 4;
  if (header_length < kIpv4HeaderMin || ip.size() < header_length + 4) return std::nullopt;
  return UdpEndpoints{.destination_mac = destination_mac(frame),
                      .source_mac = source_mac(frame),
                      .destination_ip = read_ip(ip, 16),
                      .source_ip = read_ip(ip, 12),
                      .destination_port = read16(ip, header_length + 2),
                      .source_port = read16(ip, header_length)};
}

std::variant<UdpFrame, UdpFrameError> parse_udp_frame(std::span<const std::uint8_t> frame) {
  const auto endpoints = peek_udp(frame);
  if (!endpoints) return UdpFrameError{"not an IPv4 UDP frame"};
  const auto ip = frame.subspan(kIpv4Start);
  const std::size_t header_length = std::size_t{ip[0] & 0x0fu} * 4;
  const std::size_t total_length = read16(ip, 2);
  if (total_length < header_length + kUdpHeader || total_length > ip.size()) {
    return UdpFrameError{"IPv4 total length does not fit the frame"};
  }
  if ((read16(ip, 6) & kMoreFragments) != 0) return UdpFrameError{"IPv4 fragment"};
  if (internet_checksum(ip.first(header_length)) != 0) {
    return UdpFrameError{"bad IPv4 header checksum"};
  }
  // Cut at the IPv4 total length, so Ethernet padding does not count as UDP data.
  const auto udp = ip.subspan(header_length, total_length - header_length);
  const std::size_t udp_length = read16(udp, 4);
  if (udp_length < kUdpHeader || udp_length > udp.size()) {
    return UdpFrameError{"UDP length does not fit the IPv4 datagram"};
  }
  // The UDP length may be shorter than the IPv4 payload; bytes beyond it are left out of both the
  // checksum and the payload.
  const auto datagram = udp.first(udp_length);
  if (read16(udp, 6) != 0 &&
      internet_checksum(datagram, pseudo_header_sum(endpoints->source_ip, endpoints->destination_ip,
                                                    udp_length)) != 0) {
    return UdpFrameError{"bad UDP checksum"};
  }
  // The payload is a view, so the frame's bytes must outlive the result.
  return UdpFrame{*endpoints, datagram.subspan(kUdpHeader)};
}

protocol::Bytes build_udp_frame(const UdpEndpoints& endpoints,
                                std::span<const std::uint8_t> payload) {
  const std::size_t udp_length = kUdpHeader + payload.size();
  const std::size_t total_length = kIpv4HeaderMin + udp_length;
  // Zero-filled because both checksums are computed with their own field at zero; the IPv4 fields
  // not set below also stay zero.
  protocol::Bytes frame(kIpv4Start + total_length, 0);
  std::copy(endpoints.destination_mac.begin(), endpoints.destination_mac.end(), frame.begin());
  std::copy(endpoints.source_mac.begin(), endpoints.source_mac.end(), frame.begin() + 6);
  write16(frame, 12, kEtherTypeIpv4);

  const std::size_t ip = kIpv4Start;
  frame[ip] = 0x45;  // version 4, five 32-bit words of header
  // The 16-bit field limits the payload to 65535 - 20 - 8 = 65507 bytes. A payload of 100 gives a
  // UDP length of 108 and a total of 128.
  write16(frame, ip + 2, static_cast<std::uint16_t>(total_length));
  frame[ip + 8] = kDefaultTtl;
  frame[ip + 9] = kIpProtocolUdp;
  std::copy(endpoints.source_ip.begin(), endpoints.source_ip.end(), frame.begin() + ip + 12);
  std::copy(endpoints.destination_ip.begin(), endpoints.destination_ip.end(),
            frame.begin() + ip + 16);
  // Comes after every other IPv4 header field is written, as it covers all 20 bytes.
  write16(frame, ip + 10,
          internet_checksum(std::span<const std::uint8_t>(frame).subspan(ip, kIpv4HeaderMin)));

  const std::size_t udp = ip + kIpv4HeaderMin;
  write16(frame, udp, endpoints.source_port);
  write16(frame, udp + 2, endpoints.destination_port);
  write16(frame, udp + 4, static_cast<std::uint16_t>(udp_length));
  std::copy(payload.begin(), payload.end(), frame.begin() + udp + kUdpHeader);
  // Needs the ports, length and payload in place first, since it covers them all.
  std::uint16_t checksum = internet_checksum(
      std::span<const std::uint8_t>(frame).subspan(udp),
      pseudo_header_sum(endpoints.source_ip, endpoints.destination_ip, udp_length));
  // Zero says "no checksum"; a sum that comes out zero is sent as its other form.
  if (checksum == 0) checksum = 0xffff;
  write16(frame, udp + 6, checksum);
  return frame;
}

}  // namespace torvane::relay

#pragma once

// Ethernet frames that carry one IPv4 UDP datagram, the way the relay's own services (its DHCP
// server) receive and answer them: parsing checks every length and both checksums, building
// fills them in. No options in the IPv4 headers built, no fragments accepted.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <variant>

#include "protocol/envelope.hpp"
#include "relay/relay_types.hpp"

namespace torvane::relay {

inline constexpr std::uint16_t kEtherTypeIpv4 = 0x0800;
inline constexpr std::uint8_t kIpProtocolUdp = 17;
inline constexpr std::size_t kIpv4HeaderMin = 20;
inline constexpr std::size_t kUdpHeader = 8;

struct UdpEndpoints {
  MacAddress destination_mac{};
  MacAddress source_mac{};
  Ipv4Address destination_ip{};
  Ipv4Address source_ip{};
  std::uint16_t destination_port = 0;
  std::uint16_t source_port = 0;
};

// The headers of a frame that look like IPv4 UDP, read without checking checksums or that the
// payload is all there: enough to decide whether the frame is meant for a service. Empty for
// anything else, and for a fragment after the first (it has no UDP header).
std::optional<UdpEndpoints> peek_udp(std::span<const std::uint8_t> frame);

struct UdpFrame {
  UdpEndpoints endpoints;
  std::span<const std::uint8_t> payload;  // into the frame given to parse_udp_frame
};

// Why a frame that peek_udp() accepted is not a whole, correct UDP datagram.
struct UdpFrameError {
  std::string_view reason;
};

// The whole datagram, checked: IPv4 version and header length, total length within the frame
// (Ethernet padding after it is allowed), not fragmented, header checksum, UDP length within
// the IPv4 payload, and the UDP checksum unless the sender left it zero (allowed for IPv4).
std::variant<UdpFrame, UdpFrameError> parse_udp_frame(std::span<const std::uint8_t> frame);

// Ethernet + IPv4 (TTL 64, no options) + UDP with both checksums, around the payload.
// Precondition: the payload fits in an IPv4 datagram.
protocol::Bytes build_udp_frame(const UdpEndpoints& endpoints,
                                std::span<const std::uint8_t> payload);

// The Internet checksum (ones' complement of the ones' complement sum) over the bytes, folded
// into a running 32-bit sum first: pass the sum of a pseudo-header to chain.
std::uint16_t internet_checksum(std::span<const std::uint8_t> bytes, std::uint32_t sum = 0);

}  // namespace torvane::relay

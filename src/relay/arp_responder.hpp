#pragma once

// The ARP side of the relay's own port on its switch: the port holds the subnet's first address
// (where the DHCP server answers from), and a guest that sends it anything by unicast, a DHCP
// renewal first of all, must learn its MAC. The port answers requests for that address, and only
// to the session that asked: the request is never switched, so the other guests do not learn
// the asker from it. A port that speaks ARP itself (a gateway) takes the address over and this
// responder steps aside.
//
// Only ARP for IPv4 over Ethernet (RFC 826): a 28-byte body after the Ethernet header; longer
// frames are taken as padded.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "protocol/envelope.hpp"
#include "relay/relay_types.hpp"

namespace torvane::relay {

inline constexpr std::uint16_t kEtherTypeArp = 0x0806;
inline constexpr std::size_t kArpBody = 28;

// The fields of an ARP request that an answer needs.
struct ArpRequest {
  MacAddress sender_mac;
  Ipv4Address sender_ip;
  Ipv4Address target_ip;
};

// An ARP request, or why the frame is not one this port can answer.
struct ParsedArp {
  std::optional<ArpRequest> request{};
  std::string_view fault{};  // empty when request is set
};

// Reads an Ethernet frame with the ARP EtherType as an IPv4-over-Ethernet request.
ParsedArp parse_arp_request(std::span<const std::uint8_t> frame);

// The reply that says `own_ip` is at `own_mac`, sent to the asker's hardware address.
protocol::Bytes arp_reply_frame(const ArpRequest& request, const MacAddress& own_mac,
                                const Ipv4Address& own_ip);

struct ArpAnswer {
  std::optional<protocol::Bytes> reply{};
  std::string_view fault{};  // no reply: what was wrong with the frame
};

class ArpResponder {
 public:
  ArpResponder(const Ipv4Address& address, const MacAddress& mac) : address_(address), mac_(mac) {}

  // Whether the frame is ARP about the port's address, from its headers alone: the ARP
  // EtherType, sent to the broadcast MAC or the port's, with the port's address as the target.
  // Such frames are the port's to answer or drop, never to switch.
  bool is_for_port(std::span<const std::uint8_t> frame) const;

  // The answer to a frame is_for_port() accepted: a reply to a well-formed request, or the fault.
  ArpAnswer answer(std::span<const std::uint8_t> frame) const;

 private:
  Ipv4Address address_;
  MacAddress mac_;
};

}  // namespace torvane::relay

#pragma once

// DHCP messages (BOOTP with the DHCP options after the magic cookie): a client's request read
// into the few fields a server acts on, and a server's reply written out. Pure; the Ethernet,
// IPv4 and UDP around them are udp_frame's.
//
// Parsing is strict where a lenient reading could answer the wrong client or the wrong
// question: the options must lie within the message, the options a server acts on must have
// their exact lengths and appear once, the message type must be there. Option overload (the
// sname and file fields holding more options) is reported, not followed: no client needs it
// for a request, and reading options from three places is how parsers go wrong.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "protocol/envelope.hpp"
#include "relay/relay_types.hpp"

namespace torvane::relay {

inline constexpr std::uint16_t kDhcpServerPort = 67;
inline constexpr std::uint16_t kDhcpClientPort = 68;

// The BOOTP fields up to the options, then the magic cookie.
inline constexpr std::size_t kBootpFixedLength = 236;
inline constexpr std::size_t kDhcpMinimumLength = kBootpFixedLength + 4;
// BOOTP relay agents and old clients expect messages of at least this size; replies are padded.
inline constexpr std::size_t kBootpMinimumLength = 300;

inline constexpr std::uint16_t kBroadcastFlag = 0x8000;

enum class DhcpMessageType : std::uint8_t {
  Discover = 1,
  Offer = 2,
  Request = 3,
  Decline = 4,
  Ack = 5,
  Nak = 6,
  Release = 7,
  Inform = 8,
};

namespace dhcp_option {
inline constexpr std::uint8_t kPad = 0;
inline constexpr std::uint8_t kSubnetMask = 1;
inline constexpr std::uint8_t kRouter = 3;
inline constexpr std::uint8_t kDnsServer = 6;
inline constexpr std::uint8_t kRequestedAddress = 50;
inline constexpr std::uint8_t kLeaseTime = 51;
inline constexpr std::uint8_t kOverload = 52;
inline constexpr std::uint8_t kMessageType = 53;
inline constexpr std::uint8_t kServerIdentifier = 54;
inline constexpr std::uint8_t kMessage = 56;
inline constexpr std::uint8_t kRenewalTime = 58;
inline constexpr std::uint8_t kRebindingTime = 59;
inline constexpr std::uint8_t kEnd = 255;
}  // namespace dhcp_option

using HardwareAddressField = std::array<std::uint8_t, 16>;

// A client's message (op BOOTREQUEST, Ethernet hardware addresses), reduced to what a server
// acts on.
struct DhcpRequest {
  DhcpMessageType type{};
  std::uint32_t xid = 0;
  std::uint16_t flags = 0;
  Ipv4Address ciaddr{};
  Ipv4Address giaddr{};
  HardwareAddressField chaddr{};
  std::optional<Ipv4Address> requested_address{};  // option 50
  std::optional<Ipv4Address> server_identifier{};  // option 54
  bool overloaded = false;                         // option 52 present

  MacAddress client_mac() const {
    return {chaddr[0], chaddr[1], chaddr[2], chaddr[3], chaddr[4], chaddr[5]};
  }
};

struct DhcpParseError {
  std::string_view reason;
};

std::variant<DhcpRequest, DhcpParseError> parse_dhcp_request(std::span<const std::uint8_t> message);

struct DhcpOption {
  std::uint8_t code;
  protocol::Bytes value;  // at most 255 bytes
};

// A server's message (op BOOTREPLY); xid, flags, giaddr and chaddr are the request's.
struct DhcpReply {
  std::uint32_t xid = 0;
  std::uint16_t flags = 0;
  Ipv4Address ciaddr{};
  Ipv4Address yiaddr{};
  Ipv4Address giaddr{};
  HardwareAddressField chaddr{};
  // Written in this order, after the magic cookie and before the end option.
  std::vector<DhcpOption> options{};
};

// The message, padded to kBootpMinimumLength.
protocol::Bytes build_dhcp_reply(const DhcpReply& reply);

// Option values in network order.
DhcpOption address_option(std::uint8_t code, const Ipv4Address& address);
DhcpOption seconds_option(std::uint8_t code, std::uint32_t seconds);

}  // namespace torvane::relay

/*
 * Turns a client's raw DHCP bytes into a DhcpRequest and a DhcpReply back into bytes, with one
 * table of fixed offsets for both directions. Parsing checks length, op, hardware type and cookie
 * before it copies a field, then walks the options that follow the cookie and stops at the first
 * problem, returned as a DhcpParseError. Building fills a zeroed fixed part, then appends the
 * options in the caller's order; address_option and seconds_option encode values for it. No state
 * is kept between calls.
 */
#include "relay/dhcp_message.hpp"

#include <algorithm>

namespace torvane::relay {
namespace {

constexpr std::uint8_t kBootRequest = 1;
constexpr std::uint8_t kBootReply = 2;
constexpr std::uint8_t kHardwareEthernet = 1;
constexpr std::uint8_t kEthernetAddressLength = 6;
constexpr std::array<std::uint8_t, 4> kMagicCookie = {99, 130, 83, 99};

// Offsets of the fixed fields.
constexpr std::size_t kOp = 0;
constexpr std::size_t kHtype = 1;
constexpr std::size_t kHlen = 2;
constexpr std::size_t kXid = 4;
constexpr std::size_t kFlags = 10;
constexpr std::size_t kCiaddr = 12;
constexpr std::size_t kYiaddr = 16;
constexpr std::size_t kGiaddr = 24;
constexpr std::size_t kChaddr = 28;
constexpr std::size_t kCookie = kBootpFixedLength;

// Does no bounds check. parse_dhcp_request guarantees the four bytes through its minimum length
// for header fields and through length == 4 for options.
Ipv4Address read_ip(std::span<const std::uint8_t> bytes, std::size_t at) {
  return {bytes[at], bytes[at + 1], bytes[at + 2], bytes[at + 3]};
}

void write_ip(protocol::Bytes& bytes, std::size_t at, const Ipv4Address& address) {
  std::copy(address.begin(), address.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
}

// Relies on the enumerators running without gaps from Discover (1) to Inform (8).
bool is_known_type(std::uint8_t value) {
  return value >= static_cast<std::uint8_t>(DhcpMessageType::Discover) &&
         value <= static_cast<std::uint8_t>(DhcpMessageType::Inform);
}

}  // namespace

std::variant<DhcpRequest, DhcpParseError> parse_dhcp_request(
    std::span<const std::uint8_t> message) {
  // The 240 bytes cover every fixed offset and the cookie at 236 to 239, so the header reads below
  // need no checks of their own.
  if (message.size() < kDhcpMinimumLength) return DhcpParseError{"shorter than a DHCP message"};
  if (message[kOp] != kBootRequest) return DhcpParseError{"not a BOOTREQUEST"};
  if (message[kHtype] != kHardwareEthernet || message[kHlen] != kEthernetAddressLength) {
    return DhcpParseError{"hardware address is not Ethernet"};
  }
  if (!std::equal(kMagicCookie.begin(), kMagicCookie.end(), message.begin() + kCookie)) {
    return DhcpParseError{"no DHCP magic cookie"};
  }
  DhcpRequest request;
  // Each byte is widened before its shift, since a byte promoted to int could reach the sign bit
  // when shifted by 24. Bytes 12 34 56 78 (hex) give 0x12345678.
  request.xid = (std::uint32_t{message[kXid]} << 24) | (std::uint32_t{message[kXid + 1]} << 16) |
                (std::uint32_t{message[kXid + 2]} << 8) | std::uint32_t{message[kXid + 3]};
  request.flags = static_cast<std::uint16_t>((message[kFlags] << 8) | message[kFlags + 1]);
  request.ciaddr = read_ip(message, kCiaddr);
  request.giaddr = read_ip(message, kGiaddr);
  std::copy_n(message.begin() + kChaddr, request.chaddr.size(), request.chaddr.begin());

  std::optional<std::uint8_t> type;
  std::size_t at = kDhcpMinimumLength;
  bool ended = false;
  // Running out of bytes between options also ends the walk, so a message without an end option is
  // accepted; bytes after an end option are not looked at.
  while (at < message.size() && !ended) {
    const std::uint8_t code = message[at++];
    // Pad and end are single bytes with no length, so both must be handled before the length is
    // read.
    if (code == dhcp_option::kPad) continue;
    if (code == dhcp_option::kEnd) {
      ended = true;
      continue;
    }
    if (at >= message.size()) return DhcpParseError{"option without its length"};
    const std::size_t length = message[at++];
    // Here at is at most message.size(), so the subtraction cannot wrap. In a 250-byte message
    // with at at 245, a length of 5 fits and 6 is refused.
    if (length > message.size() - at) return DhcpParseError{"option runs past the message"};
    const auto value = message.subspan(at, length);
    at += length;
    switch (code) {
      case dhcp_option::kMessageType:
        // The length test also protects value[0], as an option may be empty; a second type option
        // is refused.
        if (length != 1 || type) return DhcpParseError{"bad message type option"};
        type = value[0];
        break;
      case dhcp_option::kRequestedAddress:
        if (length != 4 || request.requested_address) {
          return DhcpParseError{"bad requested address option"};
        }
        request.requested_address = read_ip(value, 0);
        break;
      case dhcp_option::kServerIdentifier:
        if (length != 4 || request.server_identifier) {
          return DhcpParseError{"bad server identifier option"};
        }
        request.server_identifier = read_ip(value, 0);
        break;
      case dhcp_option::kOverload:
        request.overloaded = true;
        break;
      default:
        break;  // options a server that hands out one fixed address has no use for
    }
  }
  if (!type) return DhcpParseError{"no message type"};
  // Checked before the cast, so that DhcpServer::reply switches only on named enumerators.
  if (!is_known_type(*type)) return DhcpParseError{"unknown message type"};
  request.type = static_cast<DhcpMessageType>(*type);
  return request;
}

protocol::Bytes build_dhcp_reply(const DhcpReply& reply) {
  protocol::Bytes message(kDhcpMinimumLength, 0);
  message[kOp] = kBootReply;
  message[kHtype] = kHardwareEthernet;
  message[kHlen] = kEthernetAddressLength;
  for (int i = 0; i < 4; ++i) {
    message[kXid + i] = static_cast<std::uint8_t>(reply.xid >> (24 - 8 * i));
  }
  message[kFlags] = static_cast<std::uint8_t>(reply.flags >> 8);
  message[kFlags + 1] = static_cast<std::uint8_t>(reply.flags);
  write_ip(message, kCiaddr, reply.ciaddr);
  write_ip(message, kYiaddr, reply.yiaddr);
  write_ip(message, kGiaddr, reply.giaddr);
  std::copy(reply.chaddr.begin(), reply.chaddr.end(), message.begin() + kChaddr);
  std::copy(kMagicCookie.begin(), kMagicCookie.end(), message.begin() + kCookie);
  for (const DhcpOption& option : reply.options) {
    message.push_back(option.code);
    // The size has one byte, so DhcpOption's limit must hold: a 256-byte value would be announced
    // as 0 and its bytes read as further options.
    message.push_back(static_cast<std::uint8_t>(option.value.size()));
    message.insert(message.end(), option.value.begin(), option.value.end());
  }
  message.push_back(dhcp_option::kEnd);
  // Padding follows the end option and only ever lengthens the message. With just a message type
  // (3 bytes) and a server identifier (6), 240 + 9 + 1 = 250 bytes grow to 300.
  if (message.size() < kBootpMinimumLength) message.resize(kBootpMinimumLength, dhcp_option::kPad);
  return message;
}

DhcpOption address_option(std::uint8_t code, const Ipv4Address& address) {
  return {code, protocol::Bytes(address.begin(), address.end())};
}

// Most significant byte first: 3600 seconds is 0x00000E10 and becomes 0, 0, 14, 16.
DhcpOption seconds_option(std::uint8_t code, std::uint32_t seconds) {
  return {code,
          {static_cast<std::uint8_t>(seconds >> 24), static_cast<std::uint8_t>(seconds >> 16),
           static_cast<std::uint8_t>(seconds >> 8), static_cast<std::uint8_t>(seconds)}};
}

}  // namespace torvane::relay

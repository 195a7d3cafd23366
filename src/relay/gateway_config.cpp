/*
 * Turns the subnet and the command line into the gateway's settings, and screens frames by
 * destination. gateway_addressing() is the one source of the gateway's addresses: with_gateway()
 * builds the DHCP options from it, so guests are pointed at the same host and nameserver the
 * engine is given. parse_port_forward() checks its fields from left to right and reports the first
 * one that fails.
 */
#include "relay/gateway_config.hpp"

#include <charconv>
#include <string>

#include "relay/ethernet.hpp"
#include "relay/udp_frame.hpp"

namespace torvane::relay {
namespace {

// Empty parts are kept, so "tcp::80" gives three parts and an empty field still counts; it is
// refused later by its own parser. The views point into the caller's text.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

// The whole text must be digits: "80x" stops before the end, and "-1" does not parse as unsigned.
// The value is read into a wider type, so 65536 is seen as too large and does not wrap to 0.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  unsigned value = 0;
  const auto* end = text.data() + text.size();
  const auto [at, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc{} || at != end || value == 0 || value > 65535) return {};
  return static_cast<std::uint16_t>(value);
}

Error bad(std::string_view text, std::string_view why) {
  return Error{"--forward " + std::string(text) + ": " + std::string(why)};
}

}  // namespace

Result<PortForward> parse_port_forward(std::string_view text, const Subnet& subnet) {
  const auto parts = split(text, ':');
  if (parts.size() != 4 && parts.size() != 5)
    return bad(text, "expected tcp|udp:[HOSTIP:]HOSTPORT:GUESTIP:GUESTPORT");
  PortForward forward;
  if (parts[0] == "udp") {
    forward.udp = true;
  } else if (parts[0] != "tcp") {
    return bad(text, "the protocol must be tcp or udp");
  }
  // Walks the fields so that both forms share the code below: the host port is parts[1] of four,
  // or parts[2] of five once the host address is taken.
  std::size_t next = 1;
  if (parts.size() == 5) {
    const auto host = parse_ipv4(parts[next++]);
    if (!host) return bad(text, "the host address is not an IPv4 address");
    forward.host_address = *host;
  }
  const auto host_port = parse_port(parts[next++]);
  if (!host_port) return bad(text, "the host port must be 1 to 65535");
  const auto guest = parse_ipv4(parts[next++]);
  if (!guest) return bad(text, "the guest address is not an IPv4 address");
  const auto guest_value = from_octets(*guest);
  if (guest_value < subnet.first_client() || guest_value > subnet.last_client())
    return bad(text, "the guest address is not a client address of " + subnet.to_string());
  const auto guest_port = parse_port(parts[next++]);
  if (!guest_port) return bad(text, "the guest port must be 1 to 65535");
  forward.host_port = *host_port;
  forward.guest_address = *guest;
  forward.guest_port = *guest_port;
  return forward;
}

GatewayAddressing gateway_addressing(const Subnet& subnet) {
  // A /24 shifts by 8 and gives 255.255.255.0. A /0 needs its own case, since shifting a 32-bit
  // value by 32 is undefined.
  const std::uint32_t mask =
      subnet.prefix_length() == 0 ? 0 : ~std::uint32_t{0} << (32 - subnet.prefix_length());
  const Ipv4Address host = to_octets(subnet.gateway());
  return {.network = to_octets(subnet.network()),
          .netmask = to_octets(mask),
          .host = host,
          .nameserver = to_octets(subnet.last_client())};
}

MacAddress gateway_mac(const Ipv4Address& address) {
  return {0x52, 0x55, address[0], address[1], address[2], address[3]};
}

bool is_host_only_destination(std::span<const std::uint8_t> frame) {
  constexpr std::size_t ip = kEthernetHeader;
  if (frame.size() < ip + kIpv4HeaderMin) return false;
  if (((frame[12] << 8) | frame[13]) != kEtherTypeIpv4 || (frame[ip] >> 4) != 4) return false;
  // The destination address starts 16 bytes into the IPv4 header, at byte 30 of the frame; its
  // first octet alone decides both /8 ranges.
  const std::uint8_t first_octet = frame[ip + 16];
  return first_octet == 0 || first_octet == 127;
}

// Works on its own copy of the settings and replaces only the router, the DNS servers and the
// server MAC; the other settings pass through unchanged.
DhcpSettings with_gateway(DhcpSettings dhcp, const Subnet& subnet) {
  const GatewayAddressing addressing = gateway_addressing(subnet);
  dhcp.router = addressing.host;
  dhcp.dns_servers = {addressing.nameserver};
  dhcp.server_mac = gateway_mac(addressing.host);
  return dhcp;
}

}  // namespace torvane::relay

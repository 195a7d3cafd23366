#pragma once

// What the relay's NAT gateway is: a virtual host on the relay's switch at the subnet's first
// address, which carries guests' traffic out through the relay host's own sockets. Pure: the
// addressing the NAT engine is given, the DHCP options that point guests at it, and the port
// forwards from the command line, all checkable without a socket.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "relay/dhcp_server.hpp"
#include "relay/relay_types.hpp"
#include "relay/subnet.hpp"
#include "util/result.hpp"

namespace torvane::relay {

// A host port whose connections (or datagrams) are carried to a port of a guest.
struct PortForward {
  bool udp = false;
  Ipv4Address host_address{127, 0, 0, 1};  // loopback unless named: other hosts are a choice
  std::uint16_t host_port = 0;
  Ipv4Address guest_address{};
  std::uint16_t guest_port = 0;

  bool operator==(const PortForward&) const = default;
};

// "tcp:HOSTPORT:GUESTIP:GUESTPORT" or "udp:...", optionally
// "tcp:HOSTIP:HOSTPORT:GUESTIP:GUESTPORT". The guest address must be one of the subnet's client
// addresses.
Result<PortForward> parse_port_forward(std::string_view text, const Subnet& subnet);

struct GatewaySettings {
  Subnet subnet;
  // Whether guests reach the relay host's loopback services through the gateway's address. Off:
  // a guest must not see what the host only offers to itself.
  bool host_loopback = false;
  std::vector<PortForward> forwards;
};

// The gateway's addresses, as the NAT engine is configured with them. Its DNS forwarder answers
// at an address of its own, the subnet's last client address, which the pool then keeps back:
// the engine takes every connection to the forwarder's address, whatever the port, to the host's
// resolver, so at the gateway's own address it would hide the host's other services.
struct GatewayAddressing {
  Ipv4Address network;
  Ipv4Address netmask;
  Ipv4Address host;
  Ipv4Address nameserver;
};

GatewayAddressing gateway_addressing(const Subnet& subnet);

// A gateway needs a client address left once its DNS forwarder has its own: /29 or larger.
inline constexpr int kMaxGatewayPrefix = 29;

// The engine's MAC for one of its addresses, a.b.c.d: 52:55:a:b:c:d. It answers ARP for the
// gateway's address with it.
MacAddress gateway_mac(const Ipv4Address& address);

// The relay's DHCP settings once a gateway answers: the gateway is the router and the DNS server,
// and the server's replies come from the gateway's MAC, the one its address has in ARP.
DhcpSettings with_gateway(DhcpSettings dhcp, const Subnet& subnet);

// Whether the frame is IPv4 to an address no packet may be sent to over a network: "this host"
// (0.0.0.0/8) or loopback (127.0.0.0/8). The engine hands such a packet to the relay host's own
// loopback, whatever its host-loopback switch says (the switch covers only the gateway's
// address), so the relay never gives it one.
bool is_host_only_destination(std::span<const std::uint8_t> frame);

// The largest frame handed to the gateway: a full Ethernet MTU. The engine would take longer
// frames and trim them to their IP length.
inline constexpr std::size_t kMaxGatewayFrame = 14 + 1500;

}  // namespace torvane::relay

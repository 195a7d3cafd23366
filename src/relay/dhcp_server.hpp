#pragma once

// The relay's DHCP server: a guest that runs a DHCP client gets the address the pool gave its
// session's MAC at registration, the one the client's Assigned named, and never another. So the
// server keeps no leases of its own: the registration is the lease, and DHCP only tells the
// guest's network stack about it.
//
// It answers from the subnet's first address (where a gateway sits, and which the pool never
// hands out) and from kRelayPortMac (or the gateway's MAC, see DhcpSettings::server_mac), and
// only the session the request came from: a request is
// never switched to the other sessions, so no other DHCP server on the LAN hears it. A request
// must come from the session's registered MAC, in the frame's source and in chaddr alike;
// anything else is dropped and reported, as are malformed and oversized messages.
//
// What it answers: DISCOVER with OFFER; REQUEST with ACK for the session's address and NAK for
// any other, or silence when the client chose another server; INFORM with an ACK without lease.
// RELEASE and DECLINE are noted: the address stays the session's, since the registration holds
// it, not DHCP.

#include <chrono>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "protocol/envelope.hpp"
#include "relay/dhcp_message.hpp"
#include "relay/relay_counters.hpp"
#include "relay/relay_types.hpp"
#include "relay/subnet.hpp"

namespace torvane::relay {

// The MAC of the relay's own port on its switch, the source of what its services send: locally
// administered (second bit of the first octet), unicast, and outside the 52:54 range clients
// draw their MACs from.
inline constexpr MacAddress kRelayPortMac = {0x02, 0x72, 0x6c, 0x79, 0x00, 0x01};

// The largest frame taken as a DHCP request: a full Ethernet MTU. Clients send a few hundred
// bytes; anything longer is refused before it is read.
inline constexpr std::size_t kMaxDhcpFrame = 14 + 1500;

struct DhcpSettings {
  bool enabled = false;
  // Options 3 and 6: only once something answers there (the gateway), so that a guest never
  // routes into a black hole. Empty: not offered.
  std::optional<Ipv4Address> router{};
  std::vector<Ipv4Address> dns_servers{};
  // How long a guest may use its address without renewing. The relay keeps a MAC's address
  // for as long as its session is open and for an hour after, so an hour is what it can
  // promise; clients renew at half of it.
  std::chrono::seconds lease_time = std::chrono::hours(1);
  // The MAC replies come from and broadcast requests may be sent to: the relay's own port's,
  // unless a gateway sits at the server's address, which answers ARP for it with a MAC of its
  // own. Then it is the gateway's, so that a guest never sees one address at two MACs (some
  // stacks learn a neighbour from any frame, and the relay's port MAC leads nowhere while the
  // gateway answers at its address).
  MacAddress server_mac = kRelayPortMac;
};

enum class DhcpDrop {
  ForeignClient,  // the frame's source or chaddr is not the session's registered MAC
  Malformed,      // not a whole, correct IPv4/UDP/DHCP message
  Oversize,       // longer than kMaxDhcpFrame
  Unsupported,    // well-formed, but nothing this server answers (relay agents, overload, ...)
};

// What happened to a request that was not dropped.
enum class DhcpEvent {
  Offered,
  Acked,
  Informed,
  Naked,
  OtherServerChosen,  // a REQUEST naming another server: no answer
  Released,
  Declined,
};

struct DhcpAnswer {
  std::optional<protocol::Bytes> reply{};  // the frame to send back to the session
  std::optional<DhcpEvent> event{};
  std::optional<DhcpDrop> dropped{};
  MacAddress foreign_mac{};   // ForeignClient: the MAC that is not the session's
  std::string_view reason{};  // Malformed, Oversize and Unsupported: what was wrong
};

// The session a request came from.
struct DhcpClient {
  MacAddress mac;
  Ipv4Address address;
};

class DhcpServer {
 public:
  DhcpServer(const Subnet& subnet, DhcpSettings settings);

  Ipv4Address server_identifier() const { return server_identifier_; }

  // Whether the frame is for this server, from its headers alone: IPv4 UDP to port 67, at the
  // server identifier, or at 255.255.255.255 or the subnet's broadcast and sent to the broadcast
  // MAC or the server's MAC. Such frames are the server's to answer or drop, never to switch.
  bool is_addressed_to_server(std::span<const std::uint8_t> frame) const;

  // The answer to a frame is_addressed_to_server() accepted.
  DhcpAnswer answer(std::span<const std::uint8_t> frame, const DhcpClient& client) const;

 private:
  DhcpAnswer reply(const DhcpRequest& request, const DhcpClient& client) const;
  protocol::Bytes frame_for(const DhcpRequest& request, DhcpMessageType type,
                            const Ipv4Address& yiaddr, const Ipv4Address& ciaddr,
                            const DhcpClient& client) const;

  Subnet subnet_;
  DhcpSettings settings_;
  Ipv4Address server_identifier_;
};

// Adds the answer's event to the relay's DHCP counters; drops are counted with the relay's
// other refusals.
void count_dhcp_event(DhcpEvent event, RelayCounters& counters);

}  // namespace torvane::relay

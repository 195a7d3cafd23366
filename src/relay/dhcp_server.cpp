#include "relay/dhcp_server.hpp"

#include <variant>

#include "relay/ethernet.hpp"
#include "relay/udp_frame.hpp"

namespace torvane::relay {
namespace {

constexpr Ipv4Address kLimitedBroadcast = {255, 255, 255, 255};
constexpr Ipv4Address kNoAddress = {0, 0, 0, 0};

std::uint32_t whole_seconds(std::chrono::seconds duration) {
  return static_cast<std::uint32_t>(duration.count());
}

Ipv4Address subnet_mask(int prefix_length) {
  const std::uint32_t mask =
      prefix_length == 0 ? 0 : ~std::uint32_t{0} << (32 - static_cast<unsigned>(prefix_length));
  return to_octets(mask);
}

DhcpAnswer dropped(DhcpDrop cause, std::string_view reason) {
  return {.dropped = cause, .reason = reason};
}

DhcpAnswer foreign(const MacAddress& mac) {
  return {.dropped = DhcpDrop::ForeignClient, .foreign_mac = mac};
}

DhcpAnswer silent(DhcpEvent event) { return {.event = event}; }

}  // namespace

DhcpServer::DhcpServer(const Subnet& subnet, DhcpSettings settings)
    : subnet_(subnet),
      settings_(std::move(settings)),
      server_identifier_(to_octets(subnet.gateway())) {}

bool DhcpServer::is_addressed_to_server(std::span<const std::uint8_t> frame) const {
  const auto udp = peek_udp(frame);
  if (!udp || udp->destination_port != kDhcpServerPort) return false;
  const Ipv4Address& to = udp->destination_ip;
  // A renewal goes to whatever MAC the guest's ARP cache holds for the server's address: the
  // address is what names this server.
  if (to == server_identifier_) return true;
  if (udp->destination_mac != kBroadcastMac && udp->destination_mac != settings_.server_mac)
    return false;
  return to == kLimitedBroadcast || to == to_octets(subnet_.broadcast());
}

DhcpAnswer DhcpServer::answer(std::span<const std::uint8_t> frame, const DhcpClient& client) const {
  if (frame.size() > kMaxDhcpFrame) return dropped(DhcpDrop::Oversize, "longer than an MTU");
  if (source_mac(frame) != client.mac) return foreign(source_mac(frame));
  const auto udp = parse_udp_frame(frame);
  if (const auto* error = std::get_if<UdpFrameError>(&udp)) {
    return dropped(DhcpDrop::Malformed, error->reason);
  }
  const UdpFrame& datagram = std::get<UdpFrame>(udp);
  if (datagram.endpoints.source_port != kDhcpClientPort) {
    return dropped(DhcpDrop::Unsupported, "not from the DHCP client port");
  }
  const auto parsed = parse_dhcp_request(datagram.payload);
  if (const auto* error = std::get_if<DhcpParseError>(&parsed)) {
    return dropped(DhcpDrop::Malformed, error->reason);
  }
  const DhcpRequest& request = std::get<DhcpRequest>(parsed);
  if (request.client_mac() != client.mac) return foreign(request.client_mac());
  if (request.giaddr != kNoAddress) {
    return dropped(DhcpDrop::Unsupported, "forwarded by a DHCP relay agent");
  }
  if (request.overloaded) return dropped(DhcpDrop::Unsupported, "option overload");
  const std::uint32_t address = from_octets(client.address);
  if (address < subnet_.first_client() || address > subnet_.last_client()) {
    // The pool hands out nothing else; should a session ever hold such an address, a guest
    // must not be told to use it.
    return dropped(DhcpDrop::Unsupported, "the session's address is not one of the pool's");
  }
  return reply(request, client);
}

DhcpAnswer DhcpServer::reply(const DhcpRequest& request, const DhcpClient& client) const {
  const Ipv4Address& mine = client.address;
  const auto ack = [&] {
    return DhcpAnswer{
        .reply = frame_for(request, DhcpMessageType::Ack, mine, request.ciaddr, client),
        .event = DhcpEvent::Acked};
  };
  const auto nak = [&] {
    return DhcpAnswer{
        .reply = frame_for(request, DhcpMessageType::Nak, kNoAddress, kNoAddress, client),
        .event = DhcpEvent::Naked};
  };
  switch (request.type) {
    case DhcpMessageType::Discover:
      return {.reply = frame_for(request, DhcpMessageType::Offer, mine, kNoAddress, client),
              .event = DhcpEvent::Offered};
    case DhcpMessageType::Request:
      if (request.server_identifier) {
        // Answering an offer. Another server's name means the client took that one's offer
        // and declines ours: it is not ours to answer.
        if (*request.server_identifier != server_identifier_) {
          return silent(DhcpEvent::OtherServerChosen);
        }
        return request.requested_address == mine && request.ciaddr == kNoAddress ? ack() : nak();
      }
      // Rebooting with an address it remembers, or renewing or rebinding the one it uses.
      if (request.requested_address) return *request.requested_address == mine ? ack() : nak();
      // A request naming no address at all has nothing to confirm; the NAK sends the client
      // back to DISCOVER at once instead of leaving it to time out.
      return request.ciaddr == mine ? ack() : nak();
    case DhcpMessageType::Inform:
      if (request.ciaddr == kNoAddress)
        return dropped(DhcpDrop::Malformed, "INFORM without ciaddr");
      return {.reply = frame_for(request, DhcpMessageType::Ack, kNoAddress, request.ciaddr, client),
              .event = DhcpEvent::Informed};
    case DhcpMessageType::Release:
      return silent(DhcpEvent::Released);
    case DhcpMessageType::Decline:
      return silent(DhcpEvent::Declined);
    case DhcpMessageType::Offer:
    case DhcpMessageType::Ack:
    case DhcpMessageType::Nak:
      break;
  }
  return dropped(DhcpDrop::Unsupported, "a server's message type from a client");
}

protocol::Bytes DhcpServer::frame_for(const DhcpRequest& request, DhcpMessageType type,
                                      const Ipv4Address& yiaddr, const Ipv4Address& ciaddr,
                                      const DhcpClient& client) const {
  DhcpReply message{.xid = request.xid,
                    .flags = request.flags,
                    .ciaddr = ciaddr,
                    .yiaddr = yiaddr,
                    .giaddr = request.giaddr,
                    .chaddr = request.chaddr,
                    .options = {}};
  auto& options = message.options;
  options.push_back({dhcp_option::kMessageType, {static_cast<std::uint8_t>(type)}});
  options.push_back(address_option(dhcp_option::kServerIdentifier, server_identifier_));
  const bool is_nak = type == DhcpMessageType::Nak;
  const bool grants_lease = !is_nak && yiaddr != kNoAddress;  // not for INFORM
  if (grants_lease) {
    options.push_back(seconds_option(dhcp_option::kLeaseTime, whole_seconds(settings_.lease_time)));
    options.push_back(
        seconds_option(dhcp_option::kRenewalTime, whole_seconds(settings_.lease_time) / 2));
    options.push_back(
        seconds_option(dhcp_option::kRebindingTime, whole_seconds(settings_.lease_time) / 8 * 7));
  }
  if (is_nak) {
    const std::string_view text = "not the address this client registered";
    options.push_back({dhcp_option::kMessage, protocol::Bytes(text.begin(), text.end())});
  } else {
    options.push_back(
        address_option(dhcp_option::kSubnetMask, subnet_mask(subnet_.prefix_length())));
    if (settings_.router)
      options.push_back(address_option(dhcp_option::kRouter, *settings_.router));
    if (!settings_.dns_servers.empty()) {
      DhcpOption dns{dhcp_option::kDnsServer, {}};
      // 63 addresses fill an option's 255 bytes; nobody configures more than a few.
      for (std::size_t i = 0; i < settings_.dns_servers.size() && i < 63; ++i) {
        dns.value.insert(dns.value.end(), settings_.dns_servers[i].begin(),
                         settings_.dns_servers[i].end());
      }
      options.push_back(std::move(dns));
    }
  }

  // Where the reply goes: a NAK and a reply the client asked to be broadcast reach it however
  // its stack is configured; a client that has its address (ciaddr) takes unicast to it, and
  // one that has none yet takes unicast to the address offered, sent to its MAC directly.
  UdpEndpoints to{.destination_mac = client.mac,
                  .source_mac = settings_.server_mac,
                  .destination_ip = yiaddr,
                  .source_ip = server_identifier_,
                  .destination_port = kDhcpClientPort,
                  .source_port = kDhcpServerPort};
  if (is_nak || (ciaddr == kNoAddress && (request.flags & kBroadcastFlag) != 0)) {
    to.destination_mac = kBroadcastMac;
    to.destination_ip = kLimitedBroadcast;
  } else if (ciaddr != kNoAddress) {
    to.destination_ip = ciaddr;
  }
  return build_udp_frame(to, build_dhcp_reply(message));
}

void count_dhcp_event(DhcpEvent event, RelayCounters& counters) {
  switch (event) {
    case DhcpEvent::Offered:
      ++counters.dhcp_offers;
      return;
    case DhcpEvent::Acked:
    case DhcpEvent::Informed:
      ++counters.dhcp_acks;
      return;
    case DhcpEvent::Naked:
      ++counters.dhcp_naks;
      return;
    case DhcpEvent::OtherServerChosen:
      ++counters.dhcp_other_server;
      return;
    case DhcpEvent::Released:
      ++counters.dhcp_releases;
      return;
    case DhcpEvent::Declined:
      ++counters.dhcp_declines;
      return;
  }
}

}  // namespace torvane::relay

/*
 * Checks a DHCP server that gives each session one fixed address. A test builds a full Ethernet
 * frame, asks is_addressed_to_server whether the server claims it, then calls answer with the
 * session's MAC and address. The answer holds either a drop with its reason, or an event with a
 * reply where one is due; replies are parsed back and checked down to ports and options. Claiming
 * comes before judging: a malformed or foreign request is still claimed and then dropped. The
 * session is passed in with each call, so many cases can share one server.
 */
#include "relay/dhcp_server.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "dhcp_testing.hpp"

namespace torvane::relay {
namespace {

using testing::Bytes;
using testing::client_request;
using testing::octets;
using testing::parse_reply;
using testing::ParsedReply;
using testing::RequestFields;

const MacAddress kMac = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
const MacAddress kOtherMac = {0x52, 0x54, 0x00, 0x65, 0x43, 0x21};
const Ipv4Address kMine = {10, 0, 0, 7};
const Ipv4Address kServer = {10, 0, 0, 1};
const Ipv4Address kElsewhere = {10, 0, 0, 8};
const Ipv4Address kZero = {0, 0, 0, 0};
const Ipv4Address kAll = {255, 255, 255, 255};
const DhcpClient kClient{kMac, kMine};

DhcpServer default_server() { return DhcpServer(Subnet{}, DhcpSettings{.enabled = true}); }

// How a reply must be addressed.
enum class Delivery { Broadcast, ToYiaddr, ToCiaddr };

struct Case {
  const char* what;
  RequestFields request;
  std::optional<DhcpEvent> event;
  std::optional<std::uint8_t> reply_type;  // empty: no reply
  // Stays zero for a NAK and for the answer to an INFORM, neither of which grants an address.
  Ipv4Address yiaddr{};
  Delivery delivery = Delivery::Broadcast;
  bool lease = false;  // options 51, 58 and 59
};

TEST(DhcpServer, AnswersEachRequestAsAServerOfOneFixedAddressShould) {
  // The fields of a REQUEST tell which state the client is in. With a server identifier it is
  // choosing among offers: ours needs the session's address in option 50 and a zero ciaddr, and
  // another server's gets silence. Without one, a requested address means a reboot and a ciaddr
  // means a renewal, and either must be the session's address or it earns a NAK. A DISCOVER asking
  // for a different address is still offered the session's own, and an INFORM is answered even
  // from an address that is not the session's.
  const Case cases[] = {
      {"DISCOVER", {.type = 1}, DhcpEvent::Offered, 2, kMine, Delivery::ToYiaddr, true},
      {"DISCOVER asking for broadcast",
       {.type = 1, .flags = 0x8000},
       DhcpEvent::Offered,
       2,
       kMine,
       Delivery::Broadcast,
       true},
      {"DISCOVER asking for another address",
       {.type = 1, .requested = kElsewhere},
       DhcpEvent::Offered,
       2,
       kMine,
       Delivery::ToYiaddr,
       true},
      {"REQUEST taking our offer",
       {.type = 3, .requested = kMine, .server_id = kServer},
       DhcpEvent::Acked,
       5,
       kMine,
       Delivery::ToYiaddr,
       true},
      {"REQUEST taking our offer, broadcast",
       {.type = 3, .flags = 0x8000, .requested = kMine, .server_id = kServer},
       DhcpEvent::Acked,
       5,
       kMine,
       Delivery::Broadcast,
       true},
      {"REQUEST for another address from us",
       {.type = 3, .requested = kElsewhere, .server_id = kServer},
       DhcpEvent::Naked,
       6,
       kZero,
       Delivery::Broadcast,
       false},
      {"REQUEST for our offer without the address",
       {.type = 3, .server_id = kServer},
       DhcpEvent::Naked,
       6,
       kZero,
       Delivery::Broadcast,
       false},
      {"REQUEST from SELECTING with ciaddr set",
       {.type = 3, .ciaddr = kMine, .requested = kMine, .server_id = kServer},
       DhcpEvent::Naked,
       6,
       kZero,
       Delivery::Broadcast,
       false},
      {"REQUEST taking another server's offer",
       {.type = 3, .requested = kMine, .server_id = {{10, 0, 0, 99}}},
       DhcpEvent::OtherServerChosen,
       std::nullopt},
      {"REQUEST after a reboot, remembered right",
       {.type = 3, .requested = kMine},
       DhcpEvent::Acked,
       5,
       kMine,
       Delivery::ToYiaddr,
       true},
      {"REQUEST after a reboot, remembered wrong",
       {.type = 3, .requested = kElsewhere},
       DhcpEvent::Naked,
       6,
       kZero,
       Delivery::Broadcast,
       false},
      {"REQUEST renewing",
       {.type = 3, .ciaddr = kMine},
       DhcpEvent::Acked,
       5,
       kMine,
       Delivery::ToCiaddr,
       true},
      {"REQUEST rebinding, broadcast flag set",
       {.type = 3, .flags = 0x8000, .ciaddr = kMine},
       DhcpEvent::Acked,
       5,
       kMine,
       Delivery::ToCiaddr,
       true},
      {"REQUEST renewing another address",
       {.type = 3, .ciaddr = kElsewhere},
       DhcpEvent::Naked,
       6,
       kZero,
       Delivery::Broadcast,
       false},
      {"REQUEST naming no address at all",
       {.type = 3},
       DhcpEvent::Naked,
       6,
       kZero,
       Delivery::Broadcast,
       false},
      {"INFORM",
       {.type = 8, .ciaddr = kMine},
       DhcpEvent::Informed,
       5,
       kZero,
       Delivery::ToCiaddr,
       false},
      {"INFORM from a static address",
       {.type = 8, .ciaddr = kElsewhere},
       DhcpEvent::Informed,
       5,
       kZero,
       Delivery::ToCiaddr,
       false},
      {"RELEASE",
       {.type = 7, .ciaddr = kMine, .server_id = kServer},
       DhcpEvent::Released,
       std::nullopt},
      {"DECLINE",
       {.type = 4, .requested = kMine, .server_id = kServer},
       DhcpEvent::Declined,
       std::nullopt},
  };
  const DhcpServer server = default_server();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RequestFields fields = c.request;
    // Each case gets its own transaction id, its index added to a base, so an echo of the wrong id
    // shows.
    fields.xid = 0x5eed0000u + static_cast<std::uint32_t>(&c - cases);
    const Bytes frame = client_request(kMac, fields);
    ASSERT_TRUE(server.is_addressed_to_server(frame));
    const DhcpAnswer answer = server.answer(frame, kClient);
    EXPECT_FALSE(answer.dropped) << answer.reason;
    EXPECT_EQ(answer.event, c.event);
    ASSERT_EQ(answer.reply.has_value(), c.reply_type.has_value());
    if (!answer.reply) continue;

    const ParsedReply reply = parse_reply(*answer.reply);
    EXPECT_EQ(reply.op, 2);
    EXPECT_EQ(reply.type(), c.reply_type);
    EXPECT_EQ(reply.xid, fields.xid);
    EXPECT_EQ(reply.flags, fields.flags);
    EXPECT_EQ(reply.chaddr, kMac);
    EXPECT_EQ(reply.yiaddr, c.yiaddr);
    EXPECT_EQ(reply.siaddr, kZero);
    EXPECT_EQ(reply.giaddr, kZero);
    // ciaddr goes back in an ACK, and nowhere else.
    EXPECT_EQ(reply.ciaddr, c.reply_type == 5 ? fields.ciaddr : kZero);
    EXPECT_GE(reply.message_size, kBootpMinimumLength);
    EXPECT_EQ(reply.option(54), octets(kServer));

    EXPECT_EQ(reply.endpoints.source_mac, kRelayPortMac);
    EXPECT_EQ(reply.endpoints.source_ip, kServer);
    EXPECT_EQ(reply.endpoints.source_port, 67);
    EXPECT_EQ(reply.endpoints.destination_port, 68);
    // A ciaddr wins over the broadcast flag: a client that fills it in already uses that address
    // and can take a unicast, so the rebinding case goes to ciaddr though its flag is set. With no
    // ciaddr the flag decides between broadcast and yiaddr. A NAK is broadcast in all these cases,
    // even to a client that sent a ciaddr, since the address it holds is the one being refused.
    switch (c.delivery) {
      case Delivery::Broadcast:
        EXPECT_EQ(reply.endpoints.destination_mac, kBroadcastMac);
        EXPECT_EQ(reply.endpoints.destination_ip, kAll);
        break;
      case Delivery::ToYiaddr:
        EXPECT_EQ(reply.endpoints.destination_mac, kMac);
        EXPECT_EQ(reply.endpoints.destination_ip, c.yiaddr);
        break;
      case Delivery::ToCiaddr:
        EXPECT_EQ(reply.endpoints.destination_mac, kMac);
        EXPECT_EQ(reply.endpoints.destination_ip, fields.ciaddr);
        break;
    }

    if (c.reply_type == 6) {
      // A NAK carries the type, the server and a message; nothing a client could configure.
      EXPECT_TRUE(reply.option(56));
      EXPECT_EQ(reply.options.size(), 3u);
      continue;
    }
    EXPECT_EQ(reply.option(1), (Bytes{255, 255, 255, 0}));
    EXPECT_FALSE(reply.option(3)) << "no router without a gateway";
    EXPECT_FALSE(reply.option(6)) << "no DNS server without a gateway";
    // The renewal and rebinding times are a half and seven eighths of the lease: 3600 gives 1800
    // and 3150. The answer to an INFORM has none of the three, as that client keeps an address it
    // already has.
    if (c.lease) {
      EXPECT_EQ(reply.seconds(51), 3600u);
      EXPECT_EQ(reply.seconds(58), 1800u);
      EXPECT_EQ(reply.seconds(59), 3150u);
    } else {
      EXPECT_FALSE(reply.option(51));
      EXPECT_FALSE(reply.option(58));
      EXPECT_FALSE(reply.option(59));
    }
  }
}

TEST(DhcpServer, OffersTheRouterDnsMaskAndLeaseItIsConfiguredWith) {
  const Subnet subnet = Subnet::parse("172.20.0.0/16").value();
  const DhcpServer server(subnet, DhcpSettings{.enabled = true,
                                               .router = {{172, 20, 0, 1}},
                                               .dns_servers = {{172, 20, 0, 1}, {172, 20, 0, 3}},
                                               .lease_time = std::chrono::seconds(600)});
  // The identifier is the first host address of the subnet and does not depend on the router
  // setting: the default server has no router and is still 10.0.0.1.
  EXPECT_EQ(server.server_identifier(), (Ipv4Address{172, 20, 0, 1}));
  const DhcpClient client{kMac, {172, 20, 3, 4}};
  for (const std::uint8_t type : {1, 3}) {
    SCOPED_TRACE(int{type});
    const DhcpAnswer answer = server.answer(
        client_request(kMac,
                       {.type = type, .requested = client.address, .server_id = {{172, 20, 0, 1}}}),
        client);
    ASSERT_TRUE(answer.reply);
    const ParsedReply reply = parse_reply(*answer.reply);
    EXPECT_EQ(reply.yiaddr, client.address);
    EXPECT_EQ(reply.option(1), (Bytes{255, 255, 0, 0}));
    EXPECT_EQ(reply.option(3), (Bytes{172, 20, 0, 1}));
    EXPECT_EQ(reply.option(6), (Bytes{172, 20, 0, 1, 172, 20, 0, 3}));
    EXPECT_EQ(reply.option(54), (Bytes{172, 20, 0, 1}));
    EXPECT_EQ(reply.seconds(51), 600u);
    EXPECT_EQ(reply.seconds(58), 300u);
    EXPECT_EQ(reply.seconds(59), 525u);
  }
}

// A frame to refuse, built when its case runs, with the drop it must cause and a fragment of the
// reason. The foreign MAC is compared only for ForeignClient drops.
struct DropCase {
  const char* what;
  std::function<Bytes()> frame;
  DhcpDrop drop;
  const char* reason = "";
  MacAddress foreign{};
};

// Writes the value high byte first, as network headers hold it. The caller has to keep both at and
// at + 1 inside the frame.
void set16(Bytes& frame, std::size_t at, std::uint16_t value) {
  frame[at] = static_cast<std::uint8_t>(value >> 8);
  frame[at + 1] = static_cast<std::uint8_t>(value);
}

TEST(DhcpServer, DropsWhatIsNotItsSessionsWellFormedRequest) {
  using testing::dhcp_request_frame;
  using testing::dhcp_request_message;
  // The chaddr and the Ethernet source must both be the session's MAC. The first two cases change
  // one each, and each time the MAC that differs is the one the answer reports.
  const DropCase cases[] = {
      {"another client's chaddr",
       [] {
         return dhcp_request_frame({.source = kMac}, dhcp_request_message({.chaddr = kOtherMac}));
       },
       DhcpDrop::ForeignClient, "", kOtherMac},
      {"another source MAC",
       [] {
         return dhcp_request_frame({.source = kOtherMac}, dhcp_request_message({.chaddr = kMac}));
       },
       DhcpDrop::ForeignClient, "", kOtherMac},
      {"bad UDP checksum",
       [] {
         Bytes f = client_request(kMac, {});
         // The Ethernet, IPv4 and UDP headers take 14 + 20 + 8 = 42 bytes, so byte 60 lies in the
         // DHCP message, and flipping a bit there leaves the UDP checksum stale.
         f[60] ^= 0x10;
         return f;
       },
       DhcpDrop::Malformed, "UDP checksum"},
      {"IPv4 fragment",
       [] {
         Bytes f = client_request(kMac, {});
         // Byte 20 holds the IPv4 flags, and 0x20 is the more-fragments bit.
         f[20] |= 0x20;
         // The checksum field at 24 has to be zero while the 20 header bytes are summed. With the
         // header checksum right again, the refusal comes from the fragment bit and not from the
         // checksum.
         set16(f, 24, 0);
         set16(f, 24, internet_checksum(std::span<const std::uint8_t>(f).subspan(14, 20)));
         return f;
       },
       DhcpDrop::Malformed, "fragment"},
      {"truncated message", [] { return dhcp_request_frame({.source = kMac}, Bytes(100, 0)); },
       DhcpDrop::Malformed, "shorter"},
      {"bad cookie",
       [] {
         Bytes m = dhcp_request_message({.chaddr = kMac});
         m[236] = 0;
         return dhcp_request_frame({.source = kMac}, m);
       },
       DhcpDrop::Malformed, "cookie"},
      {"option past the end",
       [] {
         Bytes m = dhcp_request_message({.chaddr = kMac});
         // The end option becomes a host name option that claims nine bytes with none behind it.
         m.back() = 12;
         m.push_back(9);
         return dhcp_request_frame({.source = kMac}, m);
       },
       DhcpDrop::Malformed, "runs past"},
      {"no message type",
       [] {
         Bytes m = dhcp_request_message({.chaddr = kMac});
         m[240] = 12;  // option 53 becomes a host name
         return dhcp_request_frame({.source = kMac}, m);
       },
       DhcpDrop::Malformed, "no message type"},
      {"INFORM without ciaddr", [] { return client_request(kMac, {.type = 8}); },
       DhcpDrop::Malformed, "ciaddr"},
      {"longer than an MTU",
       [] {
         Bytes m = dhcp_request_message({.chaddr = kMac});
         // 1473 bytes and 28 of IPv4 and UDP headers make 1501, one more than the Ethernet MTU of
         // 1500. The 1472 bytes used after the loop just fit.
         m.resize(1473, 0);
         return dhcp_request_frame({.source = kMac}, m);
       },
       DhcpDrop::Oversize},
      {"a server's OFFER", [] { return client_request(kMac, {.type = 2}); }, DhcpDrop::Unsupported,
       "server's message"},
      {"from a relay agent",
       [] {
         return client_request(kMac, {.giaddr = {10, 0, 0, 50}});
       },
       DhcpDrop::Unsupported, "relay agent"},
      {"option overload",
       [] {
         return client_request(kMac, {.extra_options = {52, 1, 3}});
       },
       DhcpDrop::Unsupported, "overload"},
      {"from port 67",
       [] {
         return dhcp_request_frame({.source = kMac, .source_port = 67},
                                   dhcp_request_message({.chaddr = kMac}));
       },
       DhcpDrop::Unsupported, "client port"},
  };
  const DhcpServer server = default_server();
  for (const DropCase& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes frame = c.frame();
    ASSERT_TRUE(server.is_addressed_to_server(frame));
    const DhcpAnswer answer = server.answer(frame, kClient);
    EXPECT_FALSE(answer.reply);
    EXPECT_FALSE(answer.event);
    ASSERT_EQ(answer.dropped, c.drop);
    EXPECT_NE(std::string(answer.reason).find(c.reason), std::string::npos) << answer.reason;
    if (c.drop == DhcpDrop::ForeignClient) {
      EXPECT_EQ(answer.foreign_mac, c.foreign);
    }
  }
  // A maximal request, a full MTU, is still read.
  Bytes m = testing::dhcp_request_message({.chaddr = kMac});
  // The added zeros follow the end option, so the parser takes them as padding and only the length
  // changes.
  m.resize(1472, 0);
  const DhcpAnswer full = server.answer(testing::dhcp_request_frame({.source = kMac}, m), kClient);
  EXPECT_EQ(full.event, DhcpEvent::Offered);
}

TEST(DhcpServer, NeverOffersAnAddressOutsideThePool) {
  const DhcpServer server(Subnet::parse("10.9.0.0/29").value(), DhcpSettings{.enabled = true});
  for (const Ipv4Address address : {Ipv4Address{10, 9, 0, 0}, Ipv4Address{10, 9, 0, 1},
                                    Ipv4Address{10, 9, 0, 7}, Ipv4Address{10, 0, 0, 2}}) {
    const DhcpAnswer answer = server.answer(client_request(kMac, {}), {kMac, address});
    EXPECT_FALSE(answer.reply) << format_ipv4(address);
    EXPECT_EQ(answer.dropped, DhcpDrop::Unsupported);
  }
  for (const Ipv4Address address : {Ipv4Address{10, 9, 0, 2}, Ipv4Address{10, 9, 0, 6}}) {
    EXPECT_TRUE(server.answer(client_request(kMac, {}), {kMac, address}).reply)
        << format_ipv4(address);
  }
}

TEST(DhcpServer, ClaimsOnlyFramesToItsPortAndAddresses) {
  using testing::dhcp_request_frame;
  const DhcpServer server = default_server();
  const Bytes message = testing::dhcp_request_message({.chaddr = kMac});
  struct Claim {
    const char* what;
    testing::FrameFields frame;
    bool claimed;
  };
  // The destination IP and port decide. A frame is claimed when it goes to port 67 at the server's
  // address or at a broadcast address. The destination MAC does not change that: the server's
  // address is claimed even at another guest's MAC, and a different address is left alone even at
  // the server's own MAC. A DHCP server run by another guest thus keeps its traffic.
  const Claim cases[] = {
      {"broadcast", {.source = kMac}, true},
      {"to the subnet's broadcast", {.source = kMac, .destination_ip = {10, 0, 0, 255}}, true},
      {"unicast renewal to the server",
       {.source = kMac,
        .destination = kRelayPortMac,
        .source_ip = kMine,
        .destination_ip = kServer},
       true},
      {"to the server's address, broadcast MAC",
       {.source = kMac, .source_ip = kMine, .destination_ip = kServer},
       true},
      {"to the server's address at another guest's MAC",
       {.source = kMac, .destination = kOtherMac, .source_ip = kMine, .destination_ip = kServer},
       true},
      {"to another guest's DHCP server",
       {.source = kMac, .destination = kOtherMac, .source_ip = kMine, .destination_ip = kElsewhere},
       false},
      {"broadcast MAC, another guest's address",
       {.source = kMac, .destination_ip = kElsewhere},
       false},
      {"to our MAC, another address",
       {.source = kMac, .destination = kRelayPortMac, .destination_ip = {192, 0, 2, 1}},
       false},
      {"a reply to port 68", {.source = kMac, .source_port = 67, .destination_port = 68}, false},
      {"another UDP port", {.source = kMac, .destination_port = 53}, false},
  };
  for (const Claim& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(server.is_addressed_to_server(dhcp_request_frame(c.frame, message)), c.claimed);
  }
  Bytes arp = dhcp_request_frame({.source = kMac}, message);
  // 0x0806 is the EtherType of ARP. The rest of the frame is still a valid request, so the
  // EtherType alone must rule it out.
  arp[12] = 0x08;
  arp[13] = 0x06;
  EXPECT_FALSE(server.is_addressed_to_server(arp));
}

TEST(DhcpServer, CountsEachEventInItsOwnCounter) {
  RelayCounters counters;
  for (const DhcpEvent event :
       {DhcpEvent::Offered, DhcpEvent::Acked, DhcpEvent::Informed, DhcpEvent::Naked,
        DhcpEvent::OtherServerChosen, DhcpEvent::Released, DhcpEvent::Declined, DhcpEvent::Acked}) {
    count_dhcp_event(event, counters);
  }
  EXPECT_EQ(counters.dhcp_offers, 1u);
  // Two Acked and one Informed: the answer to an INFORM is an ACK on the wire, so it adds to this
  // counter.
  EXPECT_EQ(counters.dhcp_acks, 3u);
  EXPECT_EQ(counters.dhcp_naks, 1u);
  EXPECT_EQ(counters.dhcp_other_server, 1u);
  EXPECT_EQ(counters.dhcp_releases, 1u);
  EXPECT_EQ(counters.dhcp_declines, 1u);
}

}  // namespace
}  // namespace torvane::relay

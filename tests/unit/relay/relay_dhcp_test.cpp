// The relay's DHCP server as its sessions meet it: a request is answered on the session it came
// from with that session's registered address, and never switched to anyone else.

#include <gtest/gtest.h>

#include <set>

#include "dhcp_testing.hpp"
#include "relay_harness.hpp"

namespace torvane::relay::testing {
namespace {

// The tests join sessions with A and B; kGuest is never registered, so the relay holds no address
// for it.
const MacAddress kMacA = {0x52, 0x54, 0, 0, 2, 0xa};
const MacAddress kMacB = {0x52, 0x54, 0, 0, 2, 0xb};
const MacAddress kGuest = {0x52, 0x54, 0, 0, 2, 0xc};

RelayConfig with_dhcp(bool enabled, std::string_view subnet = "10.0.0.0/24") {
  RelayConfig config;
  config.subnet = Subnet::parse(subnet).value();
  config.dhcp.enabled = enabled;
  // This is above the two MACs the refusal test ends with, so its learned count of 2 can't come
  // from a full table.
  config.max_learned_macs = 4;
  return config;
}

TEST(RelayDhcp, AnswersTheSenderAloneWithItsAssignedAddress) {
  RelayHarness h(with_dhcp(true));
  h.join(1, kMacA);
  h.join(2, kMacB);
  // The expected address is read from the relay, so the offer is checked against the registration
  // itself and not against a fixed value.
  const Ipv4Address assigned = h.relay.address_of(1).value();

  h.send_frame(1, client_request(kMacA, {.type = 1, .xid = 1}));
  auto frames = h.frames(1);
  ASSERT_EQ(frames.size(), 1u);
  const ParsedReply offer = parse_reply(frames[0]);
  // Type 2 is a DHCPOFFER, the answer to the DHCPDISCOVER (type 1) just sent.
  EXPECT_EQ(offer.type(), 2);
  EXPECT_EQ(offer.yiaddr, assigned);
  EXPECT_EQ(offer.endpoints.source_mac, kRelayPortMac);
  // Option 54 is the server identifier, which a client copies into its DHCPREQUEST to say whose
  // offer it takes.
  EXPECT_EQ(offer.option(54), octets(h.relay.gateway()));

  // The second half of the exchange: a DHCPREQUEST (type 3) that names the offered address and the
  // server that offered it.
  h.send_frame(
      1,
      client_request(
          kMacA, {.type = 3, .xid = 2, .requested = offer.yiaddr, .server_id = h.relay.gateway()}));
  // frames() decodes everything received since join(), so the offer is still at index 0 and the
  // DHCPACK (type 5) is at index 1.
  frames = h.frames(1);
  ASSERT_EQ(frames.size(), 2u);
  const ParsedReply ack = parse_reply(frames[1]);
  EXPECT_EQ(ack.type(), 5);
  EXPECT_EQ(ack.yiaddr, assigned);
  EXPECT_EQ(ack.xid, 2u);

  EXPECT_TRUE(h.received(2).empty()) << "a DHCP request reached another session";
  const RelayCounters& counters = h.relay.counters();
  EXPECT_EQ(counters.dhcp_offers, 1u);
  EXPECT_EQ(counters.dhcp_acks, 1u);
  // Only the two DHCP requests count as frames in; the Register datagrams that join() sent do not.
  EXPECT_EQ(counters.frames_in, 2u);
  EXPECT_EQ(counters.frames_out, 2u);
  EXPECT_EQ(counters.frames_flooded, 0u);
}

TEST(RelayDhcp, RequestsForOtherMacsAreDroppedCountedAndReportedNotLearned) {
  std::vector<RefusalReport> reports;
  RelayConfig config = with_dhcp(true);
  // The callback holds a reference to reports, which is declared before the harness so that it
  // outlives the relay. It has to be set before the config is moved into the harness.
  config.on_refused = [&](const RefusalReport& report) { reports.push_back(report); };
  RelayHarness h(std::move(config));
  h.join(1, kMacA);
  h.join(2, kMacB);

  h.send_frame(1, client_request(kMacA, {}));  // its own, answered
  // Another machine's chaddr from the session's own MAC, and a guest behind it asking for
  // itself: the pool gave neither of them an address.
  h.send_frame(1, dhcp_request_frame({.source = kMacA}, dhcp_request_message({.chaddr = kGuest})));
  h.send_frame(1, client_request(kGuest, {}));
  // Session B's MAC, from session A.
  h.send_frame(1, client_request(kMacB, {}));

  EXPECT_EQ(h.relay.counters().drops.dhcp_foreign_client, 3u);
  EXPECT_EQ(h.relay.counters().dhcp_offers, 1u);  // the first one was A's own request
  // The one frame is the offer; a refused request gets no reply, not even a DHCPNAK.
  EXPECT_EQ(h.frames(1).size(), 1u);
  EXPECT_TRUE(h.received(2).empty());
  // The two are the registered MACs of A and B. kGuest was seen as a client in two requests and
  // still did not become a third.
  EXPECT_EQ(h.relay.learned_mac_count(), 2u) << "a DHCP request taught the switch a MAC";
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_EQ(reports[0].cause, Refusal::DhcpForeignClient);
  // This request came from A's own source MAC, so the report names the client hardware address
  // inside the message, not the sender of the frame.
  EXPECT_EQ(reports[0].mac, kGuest);
  EXPECT_EQ(reports[1].mac, kGuest);
  EXPECT_EQ(reports[2].mac, kMacB);
  // The session reported is the one that sent the request, not session 2, which owns the MAC asked
  // for.
  EXPECT_EQ(reports[2].session, 1u);
}

TEST(RelayDhcp, MalformedRequestsAreDroppedWithTheirReason) {
  std::vector<RefusalReport> reports;
  RelayConfig config = with_dhcp(true);
  config.on_refused = [&](const RefusalReport& report) { reports.push_back(report); };
  RelayHarness h(std::move(config));
  h.join(1, kMacA);
  h.join(2, kMacB);

  Bytes bad_cookie = dhcp_request_message({.chaddr = kMacA});
  // The fixed BOOTP part is 236 bytes long, so the magic cookie takes bytes 236 to 239 and this
  // spoils its third byte.
  bad_cookie[238] = 0;
  h.send_frame(1, dhcp_request_frame({.source = kMacA}, bad_cookie));
  Bytes oversize = dhcp_request_message({.chaddr = kMacA});
  oversize.resize(4000, 0);  // chunked on its way, refused before it is read
  h.send_frame(1, dhcp_request_frame({.source = kMacA}, oversize));
  // Type 5 is a DHCPACK, which servers send. The message is well formed, so it is counted as
  // unsupported and not as malformed.
  h.send_frame(1, client_request(kMacA, {.type = 5}));

  const DropCounters& drops = h.relay.counters().drops;
  EXPECT_EQ(drops.dhcp_malformed, 1u);
  EXPECT_EQ(drops.dhcp_oversize, 1u);
  EXPECT_EQ(drops.dhcp_unsupported, 1u);
  // Even the sender hears nothing: a bad request leaves only a counter and a report behind.
  EXPECT_TRUE(h.received(1).empty());
  EXPECT_TRUE(h.received(2).empty());
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_EQ(reports[0].cause, Refusal::DhcpMalformed);
  EXPECT_EQ(reports[0].detail, "no DHCP magic cookie");
  EXPECT_EQ(reports[1].cause, Refusal::DhcpOversize);
  EXPECT_EQ(reports[2].cause, Refusal::DhcpUnsupported);
}

TEST(RelayDhcp, AChunkedRequestIsAnsweredLikeAWholeOne) {
  RelayHarness h(with_dhcp(true));
  h.join(1, kMacA);
  Bytes padded = dhcp_request_message({.chaddr = kMacA});
  // With 42 bytes of Ethernet, IPv4 and UDP headers the frame is 1242 bytes long. Zero bytes are
  // DHCP pad options, so the longer message still parses.
  padded.resize(1200, 0);  // past one Frame datagram, within an MTU
  const Bytes frame = dhcp_request_frame({.source = kMacA}, padded);
  // Without this check, a larger datagram limit would let the test pass while sending the frame
  // whole.
  ASSERT_TRUE(protocol::needs_chunks(frame.size()));
  h.send_frame(1, frame, 77);
  const auto frames = h.frames(1);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(parse_reply(frames[0]).yiaddr, h.relay.address_of(1).value());
}

TEST(RelayDhcp, OffSwitchesRequestsLikeAnyBroadcast) {
  RelayHarness h(with_dhcp(false));
  h.join(1, kMacA);
  h.join(2, kMacB);
  const Bytes discover = client_request(kMacA, {});
  h.send_frame(1, discover);
  // A switched broadcast never returns to its sender, and no server answered it.
  EXPECT_TRUE(h.received(1).empty());
  ASSERT_EQ(h.frames(2).size(), 1u);
  EXPECT_EQ(h.frames(2)[0], discover);
  EXPECT_EQ(h.relay.counters().dhcp_offers, 0u);
}

TEST(RelayDhcp, OnOtherFramesStillSwitch) {
  RelayHarness h(with_dhcp(true));
  h.join(1, kMacA);
  h.join(2, kMacB);
  // A broadcast that is not for the server: an answer from a DHCP server a guest runs.
  const Bytes reply =
      dhcp_request_frame({.source = kMacA, .source_port = 67, .destination_port = 68},
                         dhcp_request_message({.chaddr = kMacB}));
  // Ports 67 to 68 run from server to client, while requests go to port 67. The relay's server
  // must look at the direction, or it would swallow this frame for being DHCP.
  h.send_frame(1, reply);
  const Bytes plain = ethernet_frame(kBroadcastMac, kMacA, 60);
  h.send_frame(1, plain);
  EXPECT_EQ(h.frames(2), (std::vector<Bytes>{reply, plain}));
  EXPECT_TRUE(h.received(1).empty());
}

TEST(RelayDhcp, EverySessionIsOfferedItsOwnPoolAddressNeverTheServers) {
  // A /29 has eight addresses; without the network (.0), the broadcast (.7) and the gateway (.1),
  // five are left, one for each session in the loop.
  RelayHarness h(with_dhcp(true, "10.9.0.0/29"));  // clients 10.9.0.2 to 10.9.0.6
  // A set drops duplicates, so two sessions offered the same address would leave it short of the
  // five expected below.
  std::set<Ipv4Address> offered;
  for (SessionId id = 1; id <= 5; ++id) {
    const MacAddress mac = {0x52, 0x54, 0, 0, 3, static_cast<std::uint8_t>(id)};
    h.join(id, mac);
    h.send_frame(id, client_request(mac, {}));
    const auto frames = h.frames(id);
    ASSERT_EQ(frames.size(), 1u) << id;
    const ParsedReply offer = parse_reply(frames[0]);
    EXPECT_EQ(offer.yiaddr, h.relay.address_of(id).value());
    EXPECT_EQ(offer.option(54), (Bytes{10, 9, 0, 1}));
    offered.insert(offer.yiaddr);
  }
  EXPECT_EQ(offered,
            (std::set<Ipv4Address>{
                {10, 9, 0, 2}, {10, 9, 0, 3}, {10, 9, 0, 4}, {10, 9, 0, 5}, {10, 9, 0, 6}}));
}

TEST(RelayDhcp, AnUnregisteredSessionGetsNoAnswer) {
  RelayHarness h(with_dhcp(true));
  // The session is opened but sends no Register, so it has no address to be offered. The request
  // is dropped as a frame from an unregistered session before DHCP can answer it.
  h.open(1);
  h.send_frame(1, client_request(kMacA, {}));
  EXPECT_TRUE(h.received(1).empty());
  EXPECT_EQ(h.relay.counters().drops.frame_unregistered, 1u);
  EXPECT_EQ(h.relay.counters().dhcp_offers, 0u);
}

}  // namespace
}  // namespace torvane::relay::testing

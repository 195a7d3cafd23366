// The relay port's ARP as sessions meet it: a request for the port's address is answered on the
// asking session alone, never switched, and counted against that session's storm control.

#include <gtest/gtest.h>

#include "relay_harness.hpp"

namespace torvane::relay::testing {
namespace {

const MacAddress kMacA = {0x52, 0x54, 0, 0, 4, 0xa};
const MacAddress kMacB = {0x52, 0x54, 0, 0, 4, 0xb};

// DHCP is the service that makes the relay port answer for its address; with it off, requests for
// that address are flooded.
RelayConfig config(bool dhcp, double flood_rate = 0) {
  RelayConfig c;
  c.subnet = Subnet::parse("10.0.0.0/24").value();
  c.dhcp.enabled = dhcp;
  c.flood_rate = flood_rate;
  return c;
}

// Builds a broadcast ARP frame of 42 bytes, a 14-byte Ethernet header and 28 bytes of ARP. The
// sender's MAC appears twice, as Ethernet source and as ARP sender, and the target MAC is zero
// because it is what the request asks for. Operation 1 is a request, 2 a reply.
Bytes who_has(const MacAddress& from, const Ipv4Address& sender, const Ipv4Address& target,
              std::uint8_t operation = 1) {
  Bytes frame(kBroadcastMac.begin(), kBroadcastMac.end());
  frame.insert(frame.end(), from.begin(), from.end());
  // EtherType ARP, then Ethernet and IPv4 as the address types, their lengths 6 and 4, and the
  // two-byte operation.
  frame.insert(frame.end(), {0x08, 0x06, 0x00, 0x01, 0x08, 0x00, 6, 4, 0x00, operation});
  frame.insert(frame.end(), from.begin(), from.end());
  frame.insert(frame.end(), sender.begin(), sender.end());
  frame.insert(frame.end(), 6, 0x00);
  frame.insert(frame.end(), target.begin(), target.end());
  return frame;
}

TEST(RelayArp, TheAskingSessionAloneHearsThePortsMac) {
  RelayHarness h(config(true));
  h.join(1, kMacA);
  h.join(2, kMacB);
  const Ipv4Address a = h.relay.address_of(1).value();
  h.send_frame(1, who_has(kMacA, a, h.relay.gateway()));

  const auto frames = h.frames(1);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(destination_mac(frames[0]), kMacA);
  EXPECT_EQ(source_mac(frames[0]), kRelayPortMac);
  const Ipv4Address port = h.relay.gateway();
  // The ARP sender address starts at byte 28 and the target address at 38. Comparing up to the end
  // also fixes the reply at 42 bytes, without padding.
  EXPECT_EQ(Bytes(frames[0].begin() + 28, frames[0].begin() + 32), Bytes(port.begin(), port.end()));
  EXPECT_EQ(Bytes(frames[0].begin() + 38, frames[0].end()), Bytes(a.begin(), a.end()));
  EXPECT_TRUE(h.received(2).empty()) << "the request was switched";
  EXPECT_EQ(h.relay.counters().arp_replies, 1u);
  EXPECT_EQ(h.relay.counters().frames_flooded, 0u);
}

TEST(RelayArp, OtherArpIsSwitchedAndMalformedArpForThePortIsDroppedAndCounted) {
  RelayHarness h(config(true));
  h.join(1, kMacA);
  h.join(2, kMacB);
  const Ipv4Address a = h.relay.address_of(1).value();
  const Ipv4Address b = h.relay.address_of(2).value();
  h.send_frame(1, who_has(kMacA, a, b));  // for B: B answers that itself
  EXPECT_EQ(h.frames(2).size(), 1u);
  h.send_frame(1, who_has(kMacA, a, h.relay.gateway(), 2));  // a reply the port never asked for
  EXPECT_TRUE(h.frames(1).empty());
  // Still only the earlier request: the reply was dropped and not flooded, although its
  // destination is the broadcast address.
  EXPECT_EQ(h.frames(2).size(), 1u);
  EXPECT_EQ(h.relay.counters().drops.arp_malformed, 1u);
  EXPECT_EQ(h.relay.counters().arp_replies, 0u);
}

// With nobody answering at the port, the request takes the ordinary broadcast path, and another
// station may own the address.
TEST(RelayArp, WithoutAServiceAtThePortItsAddressIsNotClaimed) {
  RelayHarness h(config(false));
  h.join(1, kMacA);
  h.join(2, kMacB);
  h.send_frame(1, who_has(kMacA, h.relay.address_of(1).value(), h.relay.gateway()));
  EXPECT_TRUE(h.frames(1).empty());
  EXPECT_EQ(h.frames(2).size(), 1u);  // flooded like any broadcast
  EXPECT_EQ(h.relay.counters().arp_replies, 0u);
}

TEST(RelayArp, RequestsToThePortCountAgainstStormControl) {
  RelayHarness h(config(true, 10));
  h.join(1, kMacA);
  const Bytes request = who_has(kMacA, h.relay.address_of(1).value(), h.relay.gateway());
  // Of 30 requests 10 are answered and the other 20 are counted as over the rate, so none goes
  // missing from the counters.
  for (int i = 0; i < 30; ++i) h.send_frame(1, request);
  EXPECT_EQ(h.frames(1).size(), 10u);  // a burst of one second's worth
  EXPECT_EQ(h.relay.counters().arp_replies, 10u);
  EXPECT_EQ(h.relay.counters().drops.flood_over_rate, 20u);
}

}  // namespace
}  // namespace torvane::relay::testing

// The gateway port on the relay's switch: frames to its MAC go to it alone, broadcasts to it and
// the sessions, what it sends reaches the sessions like any port's frames; its address's ARP is
// its own, and no session may take its MAC.

#include <gtest/gtest.h>

#include "relay/gateway_config.hpp"
#include "relay_harness.hpp"

namespace torvane::relay::testing {
namespace {

const MacAddress kMacA = {0x52, 0x54, 0, 0, 7, 0xa};
const MacAddress kMacB = {0x52, 0x54, 0, 0, 7, 0xb};
// Both MACs are derived from the gateway's addresses, and the config must list them for the relay
// to treat them as the gateway's.
const MacAddress kGatewayMac = gateway_mac({10, 0, 0, 1});
const MacAddress kDnsMac = gateway_mac({10, 0, 0, 254});

struct RecordingPort : FramePort {
  void deliver(std::span<const std::uint8_t> frame) override {
    // The frame is copied because the span is read again only after the call has returned.
    frames.emplace_back(frame.begin(), frame.end());
  }
  std::vector<Bytes> frames;
};

RelayConfig with_gateway_port() {
  RelayConfig c;
  c.dhcp.enabled = true;
  c.flood_rate = 0;
  c.gateway_macs = {kGatewayMac, kDnsMac};
  return c;
}

Bytes arp_who_has_gateway(const MacAddress& from) {
  Bytes frame(kBroadcastMac.begin(), kBroadcastMac.end());
  frame.insert(frame.end(), from.begin(), from.end());
  frame.insert(frame.end(), {0x08, 0x06, 0x00, 0x01, 0x08, 0x00, 6, 4, 0x00, 1});
  frame.insert(frame.end(), from.begin(), from.end());
  frame.insert(frame.end(), {10, 0, 0, 2, 0, 0, 0, 0, 0, 0, 10, 0, 0, 1});
  return frame;
}

class RelayGateway : public ::testing::Test {
 protected:
  void SetUp() override {
    // The port only records and never answers, so whatever the sessions receive comes from the
    // relay's switching or from on_gateway_frame().
    h.relay.attach_gateway(&port);
    h.join(1, kMacA);
    h.join(2, kMacB);
  }
  RelayHarness h{with_gateway_port()};
  RecordingPort port;
};

TEST_F(RelayGateway, FramesToItsMacGoToItAlone) {
  const Bytes frame = ethernet_frame(kGatewayMac, kMacA, 600);
  h.send_frame(1, frame);
  ASSERT_EQ(port.frames.size(), 1u);
  EXPECT_EQ(port.frames[0], frame);
  EXPECT_TRUE(h.frames(2).empty());
  EXPECT_EQ(h.relay.counters().gateway_frames_in, 1u);
  // No session has this MAC, so without the port the frame would have nowhere to go.
  EXPECT_EQ(h.relay.counters().drops.no_destination, 0u);
}

TEST_F(RelayGateway, ArpForItsAddressIsItsAloneToAnswer) {
  const Bytes who_has = arp_who_has_gateway(kMacA);
  h.send_frame(1, who_has);
  ASSERT_EQ(port.frames.size(), 1u);
  EXPECT_EQ(port.frames[0], who_has);
  EXPECT_EQ(h.relay.counters().arp_replies, 0u);  // the relay's own responder stepped aside
  EXPECT_TRUE(h.frames(1).empty());
  EXPECT_TRUE(h.frames(2).empty());  // the other guests do not learn the asker from it
  // Other ARP broadcasts reach the gateway and every other session alike.
  Bytes who_has_b = who_has;
  who_has_b[41] = 3;  // asks for 10.0.0.3
  h.send_frame(1, who_has_b);
  EXPECT_EQ(port.frames.size(), 2u);
  EXPECT_EQ(h.frames(2), std::vector<Bytes>{who_has_b});
}

TEST_F(RelayGateway, ItsFramesReachTheDestinationOrEverySession) {
  const Bytes to_a = ethernet_frame(kMacA, kGatewayMac, 1514);
  h.relay.on_gateway_frame(to_a);
  EXPECT_EQ(h.frames(1), std::vector<Bytes>{to_a});
  EXPECT_TRUE(h.frames(2).empty());
  const Bytes broadcast = ethernet_frame(kBroadcastMac, kGatewayMac, 64);
  h.relay.on_gateway_frame(broadcast);
  EXPECT_EQ(h.frames(1).back(), broadcast);
  EXPECT_EQ(h.frames(2), std::vector<Bytes>{broadcast});
  // Ten bytes can't hold the 14-byte Ethernet header. The frame is dropped as a runt but still
  // counts as one of the three gateway frames below.
  h.relay.on_gateway_frame(Bytes(10, 0));
  EXPECT_EQ(h.relay.counters().gateway_frames_out, 3u);
  EXPECT_EQ(h.relay.counters().drops.runt_frame, 1u);
  EXPECT_TRUE(port.frames.empty());  // never back to itself
}

TEST_F(RelayGateway, FramesAboveAnMtuNeverReachIt) {
  // One byte over the limit is dropped and counted, while a frame of exactly the limit is
  // delivered below.
  h.send_frame(1, ethernet_frame(kGatewayMac, kMacA, kMaxGatewayFrame + 1));
  EXPECT_TRUE(port.frames.empty());
  EXPECT_EQ(h.relay.counters().drops.gateway_oversize, 1u);
  h.send_frame(1, ethernet_frame(kGatewayMac, kMacA, kMaxGatewayFrame));
  EXPECT_EQ(port.frames.size(), 1u);
}

TEST_F(RelayGateway, NoSessionMayUseItsMac) {
  // open() and not join(), since the registration is meant to fail.
  h.open(3);
  h.deliver(3, register_datagram(kGatewayMac));
  EXPECT_EQ(h.relay.mac_of(3), std::nullopt);
  // Session 1 is registered with its own MAC, but sends a frame with the gateway's as its source.
  h.send_frame(1, ethernet_frame(kMacB, kGatewayMac, 64));
  EXPECT_TRUE(h.frames(2).empty());
  // One drop is the refused registration and the other the frame, both under the same counter.
  EXPECT_EQ(h.relay.counters().drops.relay_mac, 2u);
}

TEST_F(RelayGateway, FramesToItsDnsMacGoToItToo) {
  h.send_frame(1, ethernet_frame(kDnsMac, kMacA, 100));
  EXPECT_EQ(port.frames.size(), 1u);
  EXPECT_TRUE(h.frames(2).empty());
}

TEST(RelayGatewayPool, TheDnsAddressIsNeverHandedOut) {
  RelayConfig c = with_gateway_port();
  c.subnet = Subnet::parse("10.0.0.0/29").value();  // clients .2 to .6; DNS at .6
  RelayHarness h(c);
  // Five sessions ask, but the gateway has .1 and DNS has .6, which leaves .2 to .5 for four of
  // them.
  for (SessionId id = 1; id <= 5; ++id)
    h.join(id, {0x52, 0x54, 0, 0, 8, static_cast<std::uint8_t>(id)});
  std::vector<Ipv4Address> given;
  for (SessionId id = 1; id <= 5; ++id) {
    // The fifth session has no address, so it is skipped here and shows up as the pool_exhausted
    // drop.
    if (auto address = h.relay.address_of(id)) given.push_back(*address);
  }
  EXPECT_EQ(given,
            (std::vector<Ipv4Address>{{10, 0, 0, 2}, {10, 0, 0, 3}, {10, 0, 0, 4}, {10, 0, 0, 5}}));
  EXPECT_EQ(h.relay.counters().drops.pool_exhausted, 1u);
  // Restoring a lease must not get round the reservation either, even for a MAC that holds no
  // address.
  EXPECT_FALSE(h.relay.restore_lease({0x52, 0x54, 0, 0, 9, 9}, {10, 0, 0, 6}));
}

}  // namespace
}  // namespace torvane::relay::testing

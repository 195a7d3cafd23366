// Storm control: a session's floods (broadcast, multicast, unknown unicast) are rate-limited;
// its unicast to a known session is not.

#include <gtest/gtest.h>

#include "relay_harness.hpp"

namespace torvane::relay::testing {
namespace {

const MacAddress kMacA = {0x52, 0x54, 0, 0, 0, 0xa};
const MacAddress kMacB = {0x52, 0x54, 0, 0, 0, 0xb};
// No session registers this address or sends from it, so the relay has no place to send it and
// must flood.
const MacAddress kUnknown = {0x52, 0x54, 0, 0, 0, 0x99};
const MacAddress kMulticast = {0x01, 0x00, 0x5e, 0x00, 0x00, 0xfb};

RelayConfig flood_rate(double rate) {
  RelayConfig config;
  config.flood_rate = rate;
  return config;
}

struct Case {
  const char* name;
  MacAddress destination;
  bool limited;
};

TEST(RelayStormControl, FloodsPastTheRateAreDroppedAndKnownUnicastIsNot) {
  const Case cases[] = {
      {"broadcast", kBroadcastMac, true},
      {"multicast", kMulticast, true},
      {"unknown unicast", kUnknown, true},
      {"known unicast", kMacB, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new harness for each case starts with a full allowance and zeroed counters; a shared one
    // would let the broadcast case use up what the multicast case needs.
    RelayHarness h(flood_rate(10));
    h.join(1, kMacA);
    h.join(2, kMacB);
    for (int i = 0; i < 50; ++i) h.send_frame(1, ethernet_frame(c.destination, kMacA, 60));
    // The test leaves h.now alone while sending, so nothing refills: of 50 floods 10 pass and 40
    // count as dropped, while known unicast gives 50 and 0.
    const std::size_t through = c.limited ? 10 : 50;  // a burst of one second's worth
    EXPECT_EQ(h.frames(2).size(), through);
    EXPECT_EQ(h.relay.counters().drops.flood_over_rate, 50 - through);
  }
}

TEST(RelayStormControl, TheRateRefillsAndEachSessionHasItsOwn) {
  RelayHarness h(flood_rate(10));
  h.join(1, kMacA);
  h.join(2, kMacB);
  const Bytes from_a = ethernet_frame(kBroadcastMac, kMacA, 60);
  for (int i = 0; i < 20; ++i) h.send_frame(1, from_a);
  EXPECT_EQ(h.frames(2).size(), 10u);

  // B's floods are not A's: its own bucket is full.
  for (int i = 0; i < 5; ++i) h.send_frame(2, ethernet_frame(kBroadcastMac, kMacB, 60));
  EXPECT_EQ(h.frames(1).size(), 5u);

  h.now += 500ms;  // five more for A
  for (int i = 0; i < 20; ++i) h.send_frame(1, from_a);
  EXPECT_EQ(h.frames(2).size(), 15u);
  // The first run of 20 loses 10 and the second loses 15; B's five floods add none.
  EXPECT_EQ(h.relay.counters().drops.flood_over_rate, 25u);
}

TEST(RelayStormControl, ChunkedFloodsCountOncePerFrameAndZeroTurnsItOff) {
  RelayHarness limited(flood_rate(2));
  limited.join(1, kMacA);
  limited.join(2, kMacB);
  // Each 2000-byte frame travels as three chunks under its own id. Two of the four frames arrive
  // whole and the drop counter rises by 2, not 6, because the limit is charged per frame.
  for (std::uint16_t id = 0; id < 4; ++id) {
    limited.send_frame(1, ethernet_frame(kBroadcastMac, kMacA, 2000), id);
  }
  EXPECT_EQ(limited.frames(2).size(), 2u);
  EXPECT_EQ(limited.relay.counters().drops.flood_over_rate, 2u);

  // A rate of 0 means no limit, not that every flood is refused.
  RelayHarness off(flood_rate(0));
  off.join(1, kMacA);
  off.join(2, kMacB);
  for (int i = 0; i < 5000; ++i) off.send_frame(1, ethernet_frame(kBroadcastMac, kMacA, 60));
  EXPECT_EQ(off.frames(2).size(), 5000u);
  EXPECT_EQ(off.relay.counters().drops.flood_over_rate, 0u);
}

}  // namespace
}  // namespace torvane::relay::testing

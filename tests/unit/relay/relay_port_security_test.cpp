#include <gtest/gtest.h>

#include "relay_harness.hpp"

namespace torvane::relay::testing {
namespace {

const MacAddress kMacA = {0x52, 0x54, 0, 0, 1, 0xa};
const MacAddress kMacB = {0x52, 0x54, 0, 0, 1, 0xb};
const MacAddress kMacC = {0x52, 0x54, 0, 0, 1, 0xc};
const MacAddress kGuest1 = {0x02, 0, 0, 0, 0, 1};
const MacAddress kGuest2 = {0x02, 0, 0, 0, 0, 2};

RelayConfig learning(std::size_t max_learned_macs) {
  RelayConfig config;
  config.max_learned_macs = max_learned_macs;
  return config;
}

// Session 2 (MAC B) sends frames with a source that is not its own; none of them is switched,
// and afterwards frames to A still reach session 1, the only one that may use A.
TEST(RelayPortSecurity, FramesWithASourceTheSessionMayNotUseAreDropped) {
  struct Case {
    const char* name;
    std::size_t max_learned_macs;
    MacAddress source;
    std::uint64_t DropCounters::*counter;
  };
  const Case cases[] = {
      {"another session's registered MAC", 0, kMacA, &DropCounters::source_held_elsewhere},
      {"another session's MAC, learning allowed", 4, kMacA, &DropCounters::source_held_elsewhere},
      {"a new MAC, learning not allowed", 0, kGuest1, &DropCounters::source_over_limit},
      {"broadcast", 4, kBroadcastMac, &DropCounters::source_not_unicast},
      {"multicast", 4, {0x01, 0x00, 0x5e, 0, 0, 1}, &DropCounters::source_not_unicast},
      {"all zero", 4, {0, 0, 0, 0, 0, 0}, &DropCounters::source_not_unicast},
      {"the relay port's own MAC", 4, kRelayPortMac, &DropCounters::relay_mac},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<RefusalReport> reports;
    RelayConfig config;
    config.max_learned_macs = c.max_learned_macs;
    config.on_refused = [&](const RefusalReport& report) { reports.push_back(report); };
    RelayHarness h(std::move(config));
    h.join(1, kMacA);
    h.join(2, kMacB);
    h.join(3, kMacC);
    // Whole and chunked, unicast and flooded.
    h.send_frame(2, ethernet_frame(kMacC, c.source, 60));
    h.send_frame(2, ethernet_frame(kBroadcastMac, c.source, 60));
    h.send_frame(2, ethernet_frame(kMacC, c.source, 3000), 7);
    for (const auto& [id, peer] : h.peers) EXPECT_TRUE(peer.received.empty()) << id;
    EXPECT_EQ(h.relay.counters().drops.*c.counter, 3u);
    ASSERT_EQ(reports.size(), 3u);
    EXPECT_EQ(reports[0].session, 2u);
    EXPECT_EQ(reports[0].mac, c.source);
    EXPECT_EQ(h.relay.learned_mac_count(), 3u) << "nothing learned";

    const Bytes to_a = ethernet_frame(kMacA, kMacC, 60);
    h.send_frame(3, to_a);
    EXPECT_EQ(h.frames(1), std::vector<Bytes>{to_a});
    EXPECT_TRUE(h.received(2).empty());
  }
}

// A session bridging guests may use a few more source MACs, learned on first use, up to the
// limit; a MAC another session learned first is not learned again.
TEST(RelayPortSecurity, LearnsUpToTheLimitOfMacsNobodyElseHolds) {
  RelayHarness h(learning(1));
  h.join(1, kMacA);
  h.join(2, kMacB);
  h.join(3, kMacC);
  h.send_frame(1, ethernet_frame(kMacB, kGuest1, 60));
  EXPECT_EQ(h.frames(2).size(), 1u);
  EXPECT_EQ(h.relay.counters().macs_learned, 1u);
  h.send_frame(1, ethernet_frame(kMacB, kGuest2, 60));
  EXPECT_EQ(h.frames(2).size(), 1u) << "over the limit";
  EXPECT_EQ(h.relay.counters().drops.source_over_limit, 1u);
  h.send_frame(3, ethernet_frame(kMacB, kGuest1, 60));
  EXPECT_EQ(h.frames(2).size(), 1u) << "session 1 holds the guest";
  EXPECT_EQ(h.relay.counters().drops.source_held_elsewhere, 1u);

  h.received(2).clear();
  const Bytes to_guest = ethernet_frame(kGuest1, kMacB, 60);
  h.send_frame(2, to_guest);
  EXPECT_EQ(h.frames(1), std::vector<Bytes>{to_guest});
  EXPECT_TRUE(h.received(3).empty());
}

// A Register is a stronger claim than a learned source: the registering client gets the MAC,
// and the session that had learned it may no longer use it.
TEST(RelayPortSecurity, RegisteringAMacAnotherSessionLearnedTakesIt) {
  RelayHarness h(learning(2));
  h.join(1, kMacA);
  h.join(3, kMacC);
  h.send_frame(1, ethernet_frame(kMacC, kMacB, 60));  // session 1 learns B first
  ASSERT_EQ(h.frames(3).size(), 1u);
  h.open(2);
  h.deliver(2, register_datagram(kMacB));
  ASSERT_EQ(h.received(2).size(), 1u) << "Assigned";
  EXPECT_TRUE(h.relay.take_closes().empty()) << "learning is no registration: nothing to close";
  h.received(2).clear();
  h.received(3).clear();

  h.send_frame(1, ethernet_frame(kMacC, kMacB, 60));
  EXPECT_TRUE(h.received(3).empty());
  EXPECT_EQ(h.relay.counters().drops.source_held_elsewhere, 1u);
  const Bytes to_b = ethernet_frame(kMacB, kMacC, 60);
  h.send_frame(3, to_b);
  EXPECT_EQ(h.frames(2), std::vector<Bytes>{to_b});
  EXPECT_TRUE(h.received(1).empty());
  // Session 1 got its room back.
  h.send_frame(1, ethernet_frame(kMacC, kGuest1, 60));
  h.send_frame(1, ethernet_frame(kMacC, kGuest2, 60));
  EXPECT_EQ(h.frames(3).size(), 2u);
}

}  // namespace
}  // namespace torvane::relay::testing

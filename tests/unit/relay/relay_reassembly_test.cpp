// The relay-wide reassembly budget and the sweep of stale partial frames, on the relay core
// with fake sessions.

#include <gtest/gtest.h>

#include "relay_harness.hpp"

namespace torvane::relay::testing {
namespace {

const MacAddress kMacA = {0x52, 0x54, 0, 0, 0, 0xa};
const MacAddress kMacB = {0x52, 0x54, 0, 0, 0, 0xb};
const MacAddress kMacC = {0x52, 0x54, 0, 0, 0, 0xc};

// The first chunk of a frame that announces `count` chunks; the rest never come.
Bytes opening_chunk(std::uint16_t frame_id, std::uint8_t count, std::size_t payload = 0) {
  Bytes datagram(5 + payload, 0x44);
  datagram[0] = 2;
  datagram[1] = static_cast<std::uint8_t>(frame_id >> 8);
  datagram[2] = static_cast<std::uint8_t>(frame_id);
  datagram[3] = 0;
  datagram[4] = count;
  return datagram;
}

RelayConfig budget_of(std::size_t bytes) {
  RelayConfig config;
  config.reassembly_budget = bytes;
  return config;
}

TEST(RelayReassembly, EmptyChunksAnnouncingManyPartsAreChargedTheirSlots) {
  RelayHarness h;
  h.join(1, kMacA);
  for (std::uint16_t id = 0; id < 100; ++id) h.deliver(1, opening_chunk(id, 255));
  // 100 bare headers brought 500 bytes; their slot lists hold about 8 KB each.
  EXPECT_GT(h.relay.reassembly_bytes(), 100u * 255 * sizeof(std::optional<Bytes>));
  EXPECT_LT(h.relay.reassembly_bytes(), 100u * 9 * 1024);
  h.relay.on_session_closed(1);
  EXPECT_EQ(h.relay.reassembly_bytes(), 0u) << "a closed session is charged nothing";
}

TEST(RelayReassembly, AFloodOverTheBudgetCostsTheFlooderItsOwnOldestPartialFrames) {
  constexpr std::size_t kBudget = 256 * 1024;
  RelayHarness h(budget_of(kBudget));
  h.join(1, kMacA);  // the flooder
  h.join(2, kMacB);
  h.join(3, kMacC);

  // The victim has a partial frame of its own when the flood starts.
  const Bytes frame = ethernet_frame(kMacC, kMacB, 3000);
  const auto chunks = protocol::make_chunk_datagrams(frame, 7);
  h.deliver(2, chunks[0]);
  const std::size_t victim_charge = h.relay.reassembly_bytes();

  for (std::uint16_t id = 0; id < 1000; ++id) h.deliver(1, opening_chunk(id, 255));
  EXPECT_LE(h.relay.reassembly_bytes(), kBudget);
  EXPECT_GT(h.relay.reassembly_bytes(), kBudget - 9 * 1024) << "the budget is used, not emptied";
  const auto& drops = h.relay.counters().drops;
  EXPECT_GT(drops.reassembly_over_budget, 900u);
  EXPECT_EQ(drops.reassembly_session_bound, 0u) << "within the session's own bounds";

  // The victim's partial frame survived the flood and completes.
  for (std::size_t i = 1; i < chunks.size(); ++i) h.deliver(2, chunks[i]);
  EXPECT_EQ(h.frames(3), std::vector<Bytes>{frame});
  EXPECT_GT(victim_charge, 0u);
}

TEST(RelayReassembly, EverySessionWithinItsShareKeepsItsPartialFrames) {
  // Four sessions, each holding a little under a quarter, then one of them floods.
  constexpr std::size_t kBudget = 400 * 1024;
  RelayHarness h(budget_of(kBudget));
  const MacAddress macs[] = {kMacA, kMacB, kMacC, {0x52, 0x54, 0, 0, 0, 0xd}};
  for (SessionId id = 1; id <= 4; ++id) h.join(id, macs[id - 1]);
  for (SessionId id = 2; id <= 4; ++id) {
    for (std::uint16_t frame = 0; frame < 10; ++frame) h.deliver(id, opening_chunk(frame, 200));
  }
  const std::size_t before = h.relay.reassembly_bytes();
  for (std::uint16_t frame = 0; frame < 2000; ++frame) h.deliver(1, opening_chunk(frame, 255));
  EXPECT_LE(h.relay.reassembly_bytes(), kBudget);
  EXPECT_GE(h.relay.reassembly_bytes(), before) << "the others' partial frames are all there";
  EXPECT_GT(h.relay.counters().drops.reassembly_over_budget, 0u);
}

TEST(RelayReassembly, StalePartialFramesAreSweptWhileTheSessionLives) {
  RelayHarness h;
  h.join(1, kMacA);
  h.join(2, kMacB);
  h.deliver(1, opening_chunk(1, 3, 100));
  h.deliver(1, opening_chunk(2, 3, 100));
  ASSERT_GT(h.relay.reassembly_bytes(), 0u);

  // Heartbeats only from now on: the table is never used again, so only the sweep can free it.
  h.now += 5s;
  h.deliver(1, control_datagram(R"({"type":"Heartbeat"})"));
  EXPECT_TRUE(h.relay.tick(h.now).empty());
  EXPECT_GT(h.relay.reassembly_bytes(), 0u) << "untouched for exactly the time-out: kept";
  h.now += 1s;
  h.deliver(1, control_datagram(R"({"type":"Heartbeat"})"));
  EXPECT_TRUE(h.relay.tick(h.now).empty()) << "the session itself stays open";
  EXPECT_EQ(h.relay.reassembly_bytes(), 0u);
  EXPECT_EQ(h.relay.counters().drops.reassembly_expired, 2u);
  EXPECT_EQ(h.relay.session_count(), 2u);
}

TEST(RelayReassembly, TheSessionsOwnBoundsAreCountedApart) {
  RelayConfig config;
  config.reassembly.max_entries = 4;
  RelayHarness h(config);
  h.join(1, kMacA);
  for (std::uint16_t id = 0; id < 10; ++id) h.deliver(1, opening_chunk(id, 2));
  EXPECT_EQ(h.relay.counters().drops.reassembly_session_bound, 6u);
  EXPECT_EQ(h.relay.counters().drops.reassembly_over_budget, 0u);
}

}  // namespace
}  // namespace torvane::relay::testing

#include <gtest/gtest.h>

#include "relay_harness.hpp"

namespace torvane::relay::testing {
namespace {

const MacAddress kMacA = {0x52, 0x54, 0, 0, 0, 1};

struct LivenessCase {
  const char* name;
  Bytes last_datagram;  // sent 10 s after the session opened
};

// Any datagram, even one dropped as garbage, shows the session is alive.
TEST(RelayLiveness, DroppedAfter45SilentSecondsNotBefore) {
  const LivenessCase cases[] = {
      {"heartbeat", control_datagram(R"({"type":"Heartbeat"})")},
      {"register", register_datagram(kMacA)},
      {"frame", protocol::make_frame_datagram(ethernet_frame(kMacA, kMacA, 60))},
      {"empty", {}},
      {"unknown type", {0x07, 1, 2}},
      {"bad control", control_datagram("{")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RelayHarness h;
    h.open(1, h.t0);
    h.now = h.t0 + 10s;
    h.deliver(1, c.last_datagram);
    EXPECT_TRUE(h.relay.tick(h.t0 + 10s + 44s).empty());
    EXPECT_TRUE(h.relay.tick(h.t0 + 10s + 44s + 999ms).empty());
    EXPECT_EQ(h.relay.session_count(), 1u);
    EXPECT_EQ(h.relay.tick(h.t0 + 10s + 45s), std::vector<SessionId>{1});
    EXPECT_EQ(h.relay.session_count(), 0u);
    EXPECT_EQ(h.relay.counters().sessions_timed_out, 1u);
  }
}

TEST(RelayLiveness, SilentFromTheStartIsDroppedFromOpen) {
  RelayHarness h;
  h.open(1, h.t0);
  h.open(2, h.t0 + 5s);
  EXPECT_TRUE(h.relay.tick(h.t0 + 44s).empty());
  EXPECT_EQ(h.relay.tick(h.t0 + 45s), std::vector<SessionId>{1});
  EXPECT_EQ(h.relay.tick(h.t0 + 50s), std::vector<SessionId>{2});
}

TEST(RelayLiveness, HeartbeatsEvery15sKeepSessionAlive) {
  RelayHarness h;
  h.join(1, kMacA);
  for (int beat = 1; beat <= 10; ++beat) {
    h.now = h.t0 + beat * 15s;
    h.deliver(1, control_datagram(R"({"type":"Heartbeat"})"));
    EXPECT_TRUE(h.relay.tick(h.now + 44s).empty());
  }
  EXPECT_TRUE(h.received(1).empty()) << "a heartbeat is not answered";
  EXPECT_EQ(h.relay.counters().heartbeats, 10u);
}

TEST(RelayLiveness, DroppedSessionIsForgotten) {
  RelayHarness h;
  h.join(1, kMacA);
  ASSERT_EQ(h.relay.tick(h.t0 + 45s), std::vector<SessionId>{1});
  // The server closing it afterwards is harmless, and its datagrams are no longer handled.
  h.relay.on_session_closed(1);
  EXPECT_EQ(h.relay.counters().sessions_closed, 0u);
  h.deliver(1, register_datagram(kMacA));
  EXPECT_TRUE(h.received(1).empty());
  EXPECT_EQ(h.relay.counters().drops.unknown_session, 1u);
  // Its MAC's address was kept for it.
  h.open(2);
  h.deliver(2, register_datagram(kMacA));
  EXPECT_EQ(h.relay.address_of(2), (Ipv4Address{10, 0, 0, 2}));
}

}  // namespace
}  // namespace torvane::relay::testing

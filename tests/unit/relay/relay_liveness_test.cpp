/*
 * Drives the relay core through a harness with fake sessions and a hand-set clock, and checks when
 * a session is given up: after 45 s without a datagram, or when it has not registered within the
 * grace. Datagrams arrive at h.now, while tick is handed its time outright, so a test can look
 * ahead without moving the harness's clock. A tick both returns the closes that fell due and
 * removes those sessions, so the tests compare its result and then the session count or the
 * counters.
 */
#include <gtest/gtest.h>

#include "relay_harness.hpp"

namespace torvane::relay::testing {
namespace {

const MacAddress kMacA = {0x52, 0x54, 0, 0, 0, 1};
const MacAddress kMacB = {0x52, 0x54, 0, 0, 0, 2};

struct LivenessCase {
  const char* name;
  Bytes last_datagram;  // sent 10 s after the session registered
};

// Sets only id and cause; members such as successor and silent_for keep their defaults in the
// expected closes. Order counts, as vectors are compared element by element.
std::vector<SessionClose> silent(std::initializer_list<SessionId> ids) {
  std::vector<SessionClose> closes;
  for (SessionId id : ids) closes.push_back({.session = id, .cause = CloseCause::Silent});
  return closes;
}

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
    h.join(1, kMacA);
    h.now = h.t0 + 10s;
    h.deliver(1, c.last_datagram);
    // The datagram came at 10 s, so the limit falls 55 s after t0. Had it not counted, the session
    // would be due at 45 s and this tick at 54 s would already return it.
    EXPECT_TRUE(h.relay.tick(h.t0 + 10s + 44s).empty());
    EXPECT_TRUE(h.relay.tick(h.t0 + 10s + 44s + 999ms).empty());
    EXPECT_EQ(h.relay.session_count(), 1u);
    EXPECT_EQ(h.relay.tick(h.t0 + 10s + 45s), silent({1}));
    EXPECT_EQ(h.relay.session_count(), 0u);
    EXPECT_EQ(h.relay.counters().sessions_timed_out, 1u);
  }
}

TEST(RelayLiveness, SilentFromTheStartIsDroppedFromOpen) {
  RelayConfig config;
  config.register_grace = 1h;  // so that only silence counts
  RelayHarness h(std::move(config));
  h.open(1, h.t0);
  h.open(2, h.t0 + 5s);
  EXPECT_TRUE(h.relay.tick(h.t0 + 44s).empty());
  EXPECT_EQ(h.relay.tick(h.t0 + 45s), silent({1}));
  EXPECT_EQ(h.relay.tick(h.t0 + 50s), silent({2}));
}

TEST(RelayLiveness, HeartbeatsEvery15sKeepSessionAlive) {
  RelayHarness h;
  h.join(1, kMacA);
  for (int beat = 1; beat <= 10; ++beat) {
    h.now = h.t0 + beat * 15s;
    h.deliver(1, control_datagram(R"({"type":"Heartbeat"})"));
    // Looks 44 s ahead, one short of the limit. The first such tick is at 59 s, later than the
    // join alone would allow; the next beat then arrives at 30 s, earlier than that tick.
    EXPECT_TRUE(h.relay.tick(h.now + 44s).empty());
  }
  EXPECT_TRUE(h.received(1).empty()) << "a heartbeat is not answered";
  EXPECT_EQ(h.relay.counters().heartbeats, 10u);
}

TEST(RelayLiveness, DroppedSessionIsForgotten) {
  RelayHarness h;
  h.join(1, kMacA);
  ASSERT_EQ(h.relay.tick(h.t0 + 45s), silent({1}));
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

// Heartbeats, refused Registers and frames do not keep an unregistered session open: only an
// Assigned does, and it must come within the grace.
TEST(RelayLiveness, SessionsNotRegisteredWithinTheGraceAreClosedWhateverTheySend) {
  struct Case {
    const char* name;
    Bytes datagram;  // sent every second
  };
  const Case cases[] = {
      {"heartbeats", control_datagram(R"({"type":"Heartbeat"})")},
      {"Register for a group MAC", register_datagram(kBroadcastMac)},
      {"Register for a live session's MAC", register_datagram(kMacB)},
      {"frames", protocol::make_frame_datagram(ethernet_frame(kBroadcastMac, kMacA, 60))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RelayConfig config;
    config.register_grace = 4s;
    RelayHarness h(std::move(config));
    h.join(9, kMacB);
    h.open(1, h.t0);
    for (int second = 1; second <= 3; ++second) {
      h.now = h.t0 + second * 1s;
      h.deliver(1, c.datagram);
      h.deliver(9, control_datagram(R"({"type":"Heartbeat"})"));
      EXPECT_TRUE(h.relay.tick(h.now).empty());
    }
    h.now = h.t0 + 4s;
    EXPECT_EQ(h.relay.tick(h.now),
              (std::vector<SessionClose>{{.session = 1, .cause = CloseCause::NotRegistered}}));
    EXPECT_EQ(h.relay.session_count(), 1u) << "the registered session stays";
    EXPECT_EQ(h.relay.counters().sessions_unregistered, 1u);
    EXPECT_EQ(h.relay.counters().sessions_timed_out, 0u);
    // Session 9 is registered, so the broadcast frames of the last case would have reached it had
    // the relay switched them for an unregistered session.
    EXPECT_TRUE(h.received(9).empty());
  }
}

TEST(RelayLiveness, RegisteringWithinTheGraceKeepsTheSession) {
  RelayConfig config;
  config.register_grace = 4s;
  RelayHarness h(std::move(config));
  h.open(1, h.t0);
  // One millisecond inside the grace. The tick at 30 s is past the 4 s but only 26.001 s after
  // this Register, so neither limit applies.
  h.now = h.t0 + 3999ms;
  h.deliver(1, register_datagram(kMacA));
  EXPECT_TRUE(h.relay.tick(h.t0 + 30s).empty());
  EXPECT_EQ(h.relay.mac_of(1), kMacA);
}

}  // namespace
}  // namespace torvane::relay::testing

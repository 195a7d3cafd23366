// The relay's switch and registrations with other relays of its LAN behind a ClusterPort: a
// fake port here records what the relay asks of the LAN and answers claims as the test says.

#include <gtest/gtest.h>

#include <optional>

#include "relay/cluster_port.hpp"
#include "relay_harness.hpp"

namespace torvane::relay {
namespace {

using testing::Bytes;
using testing::ethernet_frame;
using testing::register_datagram;
using testing::RelayHarness;
using namespace std::chrono_literals;

constexpr MacAddress kA{0x52, 0x54, 0, 0, 0, 0x0a};
constexpr MacAddress kB{0x52, 0x54, 0, 0, 0, 0x0b};
// kRemote stands for a station on another relay, the one address the fake LAN knows; kUnknown is
// known to nobody.
constexpr MacAddress kRemote{0x52, 0x54, 0, 0, 0, 0x77};
constexpr MacAddress kUnknown{0x52, 0x54, 0, 0, 0, 0x99};

// Records each call, copying the frames because a span only borrows them. A claim gets no answer
// from here: the test plays the LAN and calls on_claim_result itself, which lets it place other
// events between question and answer.
struct FakeLan final : ClusterPort {
  bool send_to_owner(const MacAddress& destination, std::span<const std::uint8_t> frame) override {
    // False tells the relay that no other relay is known to have the station, and the relay then
    // floods the frame.
    if (destination != kRemote) return false;
    unicasts.emplace_back(frame.begin(), frame.end());
    return true;
  }
  void flood(std::span<const std::uint8_t> frame) override {
    floods.emplace_back(frame.begin(), frame.end());
  }
  void claim(SessionId session, const MacAddress& mac, const std::string& source) override {
    claims.push_back({session, mac, source});
  }
  void registered(const MacAddress& mac) override { announced.push_back(mac); }
  void released(const MacAddress& mac) override { given_back.push_back(mac); }

  struct Claim {
    SessionId session;
    MacAddress mac;
    std::string source;
  };
  std::vector<Bytes> unicasts, floods;
  std::vector<Claim> claims;
  std::vector<MacAddress> announced, given_back;
};

class RelayClusterTest : public ::testing::Test {
 protected:
  RelayClusterTest() { h.relay.attach_cluster(&lan); }

  // Opens and registers the session, the LAN assigning the address.
  void join(SessionId id, const MacAddress& mac, std::uint8_t last_octet) {
    h.open(id);
    h.deliver(id, register_datagram(mac));
    // A Register only starts a claim when a cluster is attached; without this answer the session
    // would stay without an address.
    h.relay.on_claim_result(id, mac, {ClaimOutcome::Assigned, {10, 0, 0, last_octet}, false, {}},
                            h.now);
    // Drops the Assigned answer, so that a test starts with an empty record.
    h.received(id).clear();
  }

  // Declared before the harness so that it is built first and destroyed last; the relay holds a
  // plain pointer to it.
  FakeLan lan;
  RelayHarness h;
};

// Follows one registration from claim to release. While the claim is out the client hears nothing
// and has no address; the answer brings both and makes the relay announce the MAC.
TEST_F(RelayClusterTest, RegisterIsAnsweredWhenTheLanAssigns) {
  h.open(1);
  h.deliver(1, register_datagram(kA));
  h.deliver(1, register_datagram(kA));  // the client asks again before the answer: one claim
  ASSERT_EQ(lan.claims.size(), 1u);
  EXPECT_EQ(lan.claims[0].mac, kA);
  EXPECT_EQ(lan.claims[0].source, RelayHarness::kSource);
  EXPECT_TRUE(h.received(1).empty());
  EXPECT_FALSE(h.relay.address_of(1));

  h.relay.on_claim_result(1, kA, {ClaimOutcome::Assigned, {10, 0, 0, 42}, false, {}}, h.now);
  ASSERT_EQ(h.received(1).size(), 1u);
  EXPECT_EQ(testing::text_of(h.received(1)[0]), R"({"type":"Assigned","ip":[10,0,0,42]})");
  EXPECT_EQ(h.relay.address_of(1), (Ipv4Address{10, 0, 0, 42}));
  EXPECT_EQ(lan.announced, std::vector<MacAddress>{kA});
  // Registered, a repeated Register is answered at once without asking the LAN again.
  h.deliver(1, register_datagram(kA));
  EXPECT_EQ(h.received(1).size(), 2u);
  EXPECT_EQ(lan.claims.size(), 1u);
  // Three Registers came in but only two were answered: the repeat sent while the claim was out
  // does not count.
  EXPECT_EQ(h.relay.counters().registrations, 2u);
  // The session goes: the lease goes back to the LAN.
  h.relay.on_session_closed(1);
  EXPECT_EQ(lan.given_back, std::vector<MacAddress>{kA});
}

TEST_F(RelayClusterTest, RefusalsOfTheLanLeaveTheClientUnregistered) {
  struct Case {
    ClaimOutcome outcome;
    std::uint64_t DropCounters::*counter;
  };
  // Each refusal has a drop counter of its own, reached through a pointer to member so that one
  // loop body serves the three.
  for (const Case& c :
       {Case{ClaimOutcome::Held, &DropCounters::register_mac_held_remote},
        Case{ClaimOutcome::Unavailable, &DropCounters::register_cluster_unavailable},
        Case{ClaimOutcome::PoolExhausted, &DropCounters::pool_exhausted}}) {
    // A new relay for each case starts its counters at zero. The fake LAN is shared and keeps
    // earlier claims, so the check below compares with the count taken before.
    RelayHarness fresh;
    fresh.relay.attach_cluster(&lan);
    fresh.open(1);
    fresh.deliver(1, register_datagram(kA));
    fresh.relay.on_claim_result(1, kA, {c.outcome, {}, false, "x"}, fresh.now);
    EXPECT_TRUE(fresh.received(1).empty());
    EXPECT_FALSE(fresh.relay.address_of(1));
    EXPECT_EQ(fresh.relay.counters().drops.*(c.counter), 1u);
    // The client's next Register asks again.
    const auto before = lan.claims.size();
    fresh.deliver(1, register_datagram(kA));
    // The refusal must end the pending claim; otherwise this Register would be swallowed as a
    // repeat and the client could not register any more.
    EXPECT_EQ(lan.claims.size(), before + 1);
  }
}

// The LAN has assigned an address to a client that is gone. The relay must release it, or the
// lease would stay taken with no session behind it, and it must not announce the MAC.
TEST_F(RelayClusterTest, AnAnswerForASessionGoneIsGivenBack) {
  h.open(1);
  h.deliver(1, register_datagram(kA));
  h.relay.on_session_closed(1);
  h.relay.on_claim_result(1, kA, {ClaimOutcome::Assigned, {10, 0, 0, 5}, false, {}}, h.now);
  EXPECT_EQ(lan.given_back, std::vector<MacAddress>{kA});
  EXPECT_TRUE(lan.announced.empty());
}

// No time passes between the two Registers, so the second session is refused locally, without a
// second claim for the same MAC.
TEST_F(RelayClusterTest, ASecondLocalSessionWaitsForTheFirstsClaim) {
  h.open(1);
  h.open(2);
  h.deliver(1, register_datagram(kA));
  h.deliver(2, register_datagram(kA));
  EXPECT_EQ(lan.claims.size(), 1u);
  EXPECT_EQ(h.relay.counters().drops.register_mac_held, 1u);
}

TEST_F(RelayClusterTest, TheSameClientComingBackKeepsItsLeaseWhenItsOldSessionEnds) {
  join(1, kA, 2);
  h.now += 25s;  // the old session has gone silent: its client is back on a new one
  h.open(2);
  h.deliver(2, register_datagram(kA));
  // After 25 seconds of silence the MAC is no longer refused as held, so the new session gets a
  // claim of its own.
  ASSERT_EQ(lan.claims.size(), 2u);
  // The old session times out while the claim is out: no release may overtake it.
  h.relay.on_session_closed(1);
  // Both sessions have the same MAC, so a release for the old one would give away the lease that
  // the new one is claiming.
  EXPECT_TRUE(lan.given_back.empty());
  h.relay.on_claim_result(2, kA, {ClaimOutcome::Assigned, {10, 0, 0, 2}, false, {}}, h.now);
  EXPECT_EQ(h.relay.address_of(2), (Ipv4Address{10, 0, 0, 2}));
}

// Once the port takes the frame, the switch is done with it: no flood to the LAN and none to the
// local sessions.
TEST_F(RelayClusterTest, UnicastToAnotherRelaysStationGoesThereAlone) {
  join(1, kA, 2);
  join(2, kB, 3);
  const Bytes frame = ethernet_frame(kRemote, kA, 1514);
  h.send_frame(1, frame);
  EXPECT_EQ(lan.unicasts, std::vector<Bytes>{frame});
  EXPECT_TRUE(lan.floods.empty());
  EXPECT_TRUE(h.frames(2).empty()) << "not flooded here either";
  EXPECT_EQ(h.relay.counters().cluster_unicasts_out, 1u);
}

TEST_F(RelayClusterTest, GroupAndUnknownFramesFloodHereAndToTheLan) {
  join(1, kA, 2);
  join(2, kB, 3);
  const Bytes broadcast = ethernet_frame(kBroadcastMac, kA, 300);
  const Bytes unknown = ethernet_frame(kUnknown, kA, 300);
  const Bytes local = ethernet_frame(kB, kA, 300);
  // The three frames take different paths: the broadcast is a group address, the unknown one is
  // turned down by send_to_owner, and the last has its station on this relay and stays off the
  // LAN.
  for (const Bytes& f : {broadcast, unknown, local}) h.send_frame(1, f);
  EXPECT_EQ(lan.floods, (std::vector<Bytes>{broadcast, unknown}));
  EXPECT_TRUE(lan.unicasts.empty());
  EXPECT_EQ(h.frames(2), (std::vector<Bytes>{broadcast, unknown, local}));
}

TEST_F(RelayClusterTest, FramesFromTheLanReachTheirStationsHere) {
  join(1, kA, 2);
  join(2, kB, 3);
  // Too long for one datagram, so it leaves in chunks, and the comparison below is with the frame
  // put together again.
  const Bytes to_a = ethernet_frame(kA, kRemote, 4000);
  const Bytes broadcast = ethernet_frame(kBroadcastMac, kRemote, 60);
  // The second argument says whether the sending relay flooded the frame or sent it for a single
  // station.
  h.relay.on_cluster_frame(to_a, false);
  h.relay.on_cluster_frame(broadcast, true);
  EXPECT_EQ(h.frames(1), (std::vector<Bytes>{to_a, broadcast}));
  EXPECT_EQ(h.frames(2), (std::vector<Bytes>{broadcast}));
  EXPECT_EQ(h.relay.counters().cluster_frames_in, 2u);
  // Never sent on to the LAN again.
  EXPECT_TRUE(lan.floods.empty());
  // If relays passed on what they got from each other, a broadcast would circle among them without
  // end.
  EXPECT_TRUE(lan.unicasts.empty());
}

// Each case breaks one rule. Thirteen bytes are one short of an Ethernet header, a group address
// cannot be a source, and a MAC registered here, or the relay port's own, cannot belong to a
// station behind another relay. A unicast without a station here is dropped and not flooded.
TEST_F(RelayClusterTest, FramesFromTheLanAreCheckedLikeAnyInput) {
  join(1, kA, 2);
  struct Case {
    const char* what;
    Bytes frame;
    bool flooded;
    std::uint64_t DropCounters::*counter;
  };
  const std::vector<Case> cases = {
      {"a runt", Bytes(13, 0x02), true, &DropCounters::cluster_bad_frame},
      {"too long for any client", ethernet_frame(kA, kRemote, 229'501), false,
       &DropCounters::cluster_bad_frame},
      {"a group source", ethernet_frame(kA, kBroadcastMac, 60), false,
       &DropCounters::cluster_bad_source},
      {"a source held here", ethernet_frame(kBroadcastMac, kA, 60), true,
       &DropCounters::cluster_bad_source},
      {"the relay port's own MAC", ethernet_frame(kA, kRelayPortMac, 60), false,
       &DropCounters::cluster_bad_source},
      {"unicast for a station not here", ethernet_frame(kUnknown, kRemote, 60), false,
       &DropCounters::cluster_no_destination},
  };
  for (const Case& c : cases) {
    // Several cases share a counter, so each is measured as a step of one from its value before.
    const auto before = h.relay.counters().drops.*(c.counter);
    h.relay.on_cluster_frame(c.frame, c.flooded);
    EXPECT_EQ(h.relay.counters().drops.*(c.counter), before + 1) << c.what;
  }
  // Some of the frames were addressed to kA itself or to broadcast, and still none reached its
  // session.
  EXPECT_TRUE(h.frames(1).empty());
}

// Another relay now has the MAC, so the local session ends. The relay removes it at once and
// queues the close, which its caller collects with take_closes.
TEST_F(RelayClusterTest, AMacTakenOnAnotherRelayClosesTheSessionHere) {
  join(1, kA, 2);
  h.now += 25s;
  h.relay.on_mac_taken_elsewhere(kA, h.now);
  const auto closes = h.relay.take_closes();
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_EQ(closes[0].session, 1u);
  EXPECT_EQ(closes[0].cause, CloseCause::TakenOver);
  // Zero, because no session on this relay took over.
  EXPECT_EQ(closes[0].successor, 0u);
  // Counted from the Register in join, the last thing the session sent before the clock moved on.
  EXPECT_EQ(closes[0].silent_for, 25s);
  EXPECT_TRUE(lan.given_back.empty()) << "the lease is the other relay's";
  EXPECT_EQ(h.relay.session_count(), 0u);
}

}  // namespace
}  // namespace torvane::relay

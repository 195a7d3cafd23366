#include <gtest/gtest.h>

#include "relay_harness.hpp"

namespace torvane::relay::testing {
namespace {

const MacAddress kMacA = {0x52, 0x54, 0x00, 0x0a, 0xff, 0x01};
const MacAddress kMacB = {0x52, 0x54, 0x00, 0x0a, 0xff, 0x02};
const MacAddress kMacC = {0x52, 0x54, 0x00, 0x0a, 0xff, 0x03};

RelayConfig with_subnet(const char* cidr) {
  RelayConfig config;
  auto subnet = Subnet::parse(cidr);
  EXPECT_TRUE(subnet.ok());
  config.subnet = subnet.value();
  return config;
}

TEST(RelayRegistration, RegisterIsAnsweredWithExactAssignedBytes) {
  RelayHarness h;
  h.open(1);
  h.deliver(1, register_datagram(kMacA));
  ASSERT_EQ(h.received(1).size(), 1u);
  const Bytes& answer = h.received(1)[0];
  EXPECT_EQ(answer[0], 0x00);
  EXPECT_EQ(text_of(answer), R"({"type":"Assigned","ip":[10,0,0,2]})");
  EXPECT_EQ(h.relay.mac_of(1), kMacA);
  EXPECT_EQ(h.relay.address_of(1), (Ipv4Address{10, 0, 0, 2}));
  EXPECT_EQ(h.relay.counters().registrations, 1u);
}

TEST(RelayRegistration, SessionsGetAddressesInOrder) {
  RelayHarness h;
  const MacAddress macs[] = {kMacA, kMacB, kMacC};
  for (SessionId id = 1; id <= 3; ++id) {
    h.open(id);
    h.deliver(id, register_datagram(macs[id - 1]));
    ASSERT_EQ(h.received(id).size(), 1u);
    EXPECT_EQ(text_of(h.received(id)[0]),
              R"({"type":"Assigned","ip":[10,0,0,)" + std::to_string(id + 1) + "]}");
  }
}

TEST(RelayRegistration, ConfiguredSubnetIsUsed) {
  RelayHarness h(with_subnet("10.1.0.0/16"));
  EXPECT_EQ(h.relay.gateway(), (Ipv4Address{10, 1, 0, 1}));
  h.open(1);
  h.deliver(1, register_datagram(kMacA));
  ASSERT_EQ(h.received(1).size(), 1u);
  EXPECT_EQ(text_of(h.received(1)[0]), R"({"type":"Assigned","ip":[10,1,0,2]})");
}

TEST(RelayRegistration, RepeatedRegisterResendsSameAssigned) {
  RelayHarness h;
  h.open(1);
  h.deliver(1, register_datagram(kMacA));
  h.deliver(1, register_datagram(kMacA));
  ASSERT_EQ(h.received(1).size(), 2u);
  EXPECT_EQ(h.received(1)[0], h.received(1)[1]);
  h.join(2, kMacB);
  EXPECT_EQ(h.relay.address_of(2), (Ipv4Address{10, 0, 0, 3}));
}

// A client sends Register again until an Assigned reaches it. A repeat must leave everything as
// it was: no takeover, the address neither released nor handed out anew, the switch unchanged.
TEST(RelayRegistration, RepeatsFromTheSameSessionKeepTheAddressAndChangeNothingElse) {
  RelayHarness h(with_subnet("10.9.0.0/29"));  // room for five clients
  h.join(1, kMacA);
  h.join(2, kMacB);
  for (int repeat = 0; repeat < 3; ++repeat) h.deliver(1, register_datagram(kMacA));
  ASSERT_EQ(h.received(1).size(), 3u);
  for (const Bytes& answer : h.received(1)) {
    EXPECT_EQ(text_of(answer), R"({"type":"Assigned","ip":[10,9,0,2]})");
  }
  EXPECT_TRUE(h.received(2).empty());
  EXPECT_EQ(h.relay.mac_of(1), kMacA);
  EXPECT_EQ(h.relay.address_of(1), (Ipv4Address{10, 9, 0, 2}));
  EXPECT_EQ(h.relay.address_of(2), (Ipv4Address{10, 9, 0, 3}));
  EXPECT_EQ(h.relay.counters().takeovers, 0u);
  EXPECT_EQ(h.relay.learned_mac_count(), 2u);

  // The next MAC gets the next address: the repeats took none.
  h.join(3, kMacC);
  EXPECT_EQ(h.relay.address_of(3), (Ipv4Address{10, 9, 0, 4}));
  // Frames for the MAC still reach its session.
  h.send_frame(2, ethernet_frame(kMacA, kMacB, 60));
  EXPECT_EQ(h.frames(1).size(), 1u);
}

TEST(RelayRegistration, RepeatIsAnsweredWhenThePoolIsFull) {
  RelayHarness h(with_subnet("10.9.0.0/30"));  // room for one client
  h.join(1, kMacA);
  h.deliver(1, register_datagram(kMacA));
  ASSERT_EQ(h.received(1).size(), 1u);
  EXPECT_EQ(text_of(h.received(1)[0]), R"({"type":"Assigned","ip":[10,9,0,2]})");
  EXPECT_EQ(h.relay.counters().drops.pool_exhausted, 0u);
  // Still held by the first client: nobody else gets it.
  h.open(2);
  h.deliver(2, register_datagram(kMacB));
  EXPECT_TRUE(h.received(2).empty());
  EXPECT_EQ(h.relay.counters().drops.pool_exhausted, 1u);
}

TEST(RelayRegistration, ReturningMacGetsItsAddressBack) {
  RelayHarness h;
  h.join(1, kMacA);
  h.join(2, kMacB);
  h.relay.on_session_closed(1);
  h.join(3, kMacC);
  EXPECT_EQ(h.relay.address_of(3), (Ipv4Address{10, 0, 0, 4}));
  h.open(4);
  h.deliver(4, register_datagram(kMacA));
  ASSERT_EQ(h.received(4).size(), 1u);
  EXPECT_EQ(text_of(h.received(4)[0]), R"({"type":"Assigned","ip":[10,0,0,2]})");
}

TEST(RelayRegistration, ExhaustedPoolLeavesRegisterUnanswered) {
  RelayHarness h(with_subnet("10.9.0.0/30"));  // room for one client
  h.join(1, kMacA);
  h.open(2);
  h.deliver(2, register_datagram(kMacB));
  EXPECT_TRUE(h.received(2).empty());
  EXPECT_EQ(h.relay.mac_of(2), std::nullopt);
  EXPECT_EQ(h.relay.counters().drops.pool_exhausted, 1u);
  // The unregistered session is not flooded to.
  h.send_frame(1, ethernet_frame(kBroadcastMac, kMacA, 60));
  EXPECT_TRUE(h.received(2).empty());
  // Once the first client leaves, its address is reused.
  h.relay.on_session_closed(1);
  h.deliver(2, register_datagram(kMacB));
  ASSERT_EQ(h.received(2).size(), 1u);
  EXPECT_EQ(text_of(h.received(2)[0]), R"({"type":"Assigned","ip":[10,9,0,2]})");
}

// Another session asking for a MAC whose holder is heard from is someone else: it gets no
// answer, and the holder keeps its address and its traffic.
TEST(RelayRegistration, LiveHolderKeepsItsMac) {
  const Clock::duration silences[] = {0s, 15s, 19999ms};
  for (const auto silence : silences) {
    SCOPED_TRACE(std::chrono::duration_cast<std::chrono::milliseconds>(silence).count());
    std::vector<RefusalReport> reports;
    RelayConfig config;
    config.on_refused = [&](const RefusalReport& report) { reports.push_back(report); };
    RelayHarness h(std::move(config));
    h.join(1, kMacA);
    h.join(3, kMacB);
    h.now += silence;
    h.deliver(3, control_datagram(R"({"type":"Heartbeat"})"));
    h.open(2);
    h.deliver(2, register_datagram(kMacA));
    EXPECT_TRUE(h.received(2).empty()) << "a refused Register is not answered";
    EXPECT_EQ(h.relay.mac_of(2), std::nullopt);
    EXPECT_EQ(h.relay.mac_of(1), kMacA);
    EXPECT_EQ(h.relay.address_of(1), (Ipv4Address{10, 0, 0, 2}));
    EXPECT_TRUE(h.relay.take_closes().empty());
    EXPECT_EQ(h.relay.counters().drops.register_mac_held, 1u);
    EXPECT_EQ(h.relay.counters().takeovers, 0u);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].session, 2u);
    EXPECT_EQ(reports[0].cause, Refusal::RegisterMacHeld);
    EXPECT_EQ(reports[0].mac, kMacA);
    EXPECT_EQ(reports[0].holder, 1u);
    EXPECT_EQ(reports[0].holder_silent, silence);
    EXPECT_TRUE(reports[0].same_source);

    // Unicast and broadcast still reach the holder, never the refused session.
    h.send_frame(3, ethernet_frame(kMacA, kMacB, 60));
    h.send_frame(3, ethernet_frame(kBroadcastMac, kMacB, 60));
    EXPECT_EQ(h.frames(1).size(), 2u);
    EXPECT_TRUE(h.received(2).empty());
  }
}

// A holder silent for longer than a heartbeat period and a bit is taken to be the same client,
// lost and come back: the newer session gets the MAC and its address, and the older one is
// closed so that nobody is left believing it is registered. The pool being full is no obstacle:
// the address passes on in use.
TEST(RelayRegistration, SilentHolderIsTakenOverAndClosed) {
  RelayHarness h(with_subnet("10.9.0.0/30"));
  h.join(1, kMacA);
  h.join(3, kMacB);  // unanswered: the pool is full
  h.now += 20s;
  h.deliver(3, control_datagram(R"({"type":"Heartbeat"})"));
  h.open(2);
  h.deliver(2, register_datagram(kMacA));
  ASSERT_EQ(h.received(2).size(), 1u);
  EXPECT_EQ(text_of(h.received(2)[0]), R"({"type":"Assigned","ip":[10,9,0,2]})");
  EXPECT_EQ(h.relay.mac_of(2), kMacA);
  EXPECT_EQ(h.relay.counters().takeovers, 1u);
  EXPECT_EQ(h.relay.take_closes(), (std::vector<SessionClose>{{.session = 1,
                                                               .cause = CloseCause::TakenOver,
                                                               .successor = 2,
                                                               .mac = kMacA,
                                                               .silent_for = 20s}}));
  EXPECT_TRUE(h.relay.take_closes().empty()) << "each close is handed out once";
  EXPECT_EQ(h.relay.session_count(), 2u) << "the old session is forgotten";
  EXPECT_EQ(h.relay.mac_of(1), std::nullopt);

  // Frames for the MAC go to the new session; the old one gets nothing and is not heard.
  h.send_frame(3, ethernet_frame(kMacA, kMacB, 60));
  EXPECT_TRUE(h.received(1).empty());
  h.deliver(1, register_datagram(kMacA));
  EXPECT_EQ(h.relay.counters().drops.unknown_session, 1u);

  // The server's close of the old session does not free the address its successor uses.
  h.relay.on_session_closed(1);
  h.relay.on_session_closed(3);
  h.open(4);
  h.deliver(4, register_datagram(kMacB));
  EXPECT_TRUE(h.received(4).empty());
  EXPECT_EQ(h.relay.address_of(2), (Ipv4Address{10, 9, 0, 2}));
  // A tick hands out nothing more for the session taken over.
  EXPECT_TRUE(h.relay.tick(h.now).empty());
}

// A newcomer from another address is not the holder's client come back: however long the holder
// has been silent, the MAC is free only once the holder's session has ended.
TEST(RelayRegistration, NewcomerFromAnotherAddressWaitsForTheHolderToEnd) {
  RelayHarness h;
  h.join(1, kMacA);
  h.now += 44s;
  h.open(2, h.now, "198.51.100.7");
  h.open(3, h.now, "");  // a source nobody knows matches nobody
  h.deliver(2, register_datagram(kMacA));
  h.deliver(3, register_datagram(kMacA));
  EXPECT_TRUE(h.received(2).empty());
  EXPECT_TRUE(h.received(3).empty());
  EXPECT_EQ(h.relay.counters().drops.register_mac_held, 2u);
  EXPECT_TRUE(h.relay.take_closes().empty());
  EXPECT_EQ(h.relay.mac_of(1), kMacA);

  h.now += 1s;
  EXPECT_EQ(h.relay.tick(h.now),
            (std::vector<SessionClose>{{.session = 1, .cause = CloseCause::Silent}}));
  h.deliver(2, register_datagram(kMacA));
  ASSERT_EQ(h.received(2).size(), 1u);
  EXPECT_EQ(text_of(h.received(2)[0]), R"({"type":"Assigned","ip":[10,0,0,2]})");
  EXPECT_EQ(h.relay.counters().takeovers, 0u) << "the MAC was free, nobody was displaced";
}

TEST(RelayRegistration, TakeoverWaitIsConfigurable) {
  RelayConfig config;
  config.takeover_after = 40s;
  RelayHarness h(std::move(config));
  h.join(1, kMacA);
  h.now += 39s;
  h.open(2);
  h.deliver(2, register_datagram(kMacA));
  EXPECT_TRUE(h.received(2).empty());
  h.now += 1s;
  h.deliver(2, register_datagram(kMacA));
  EXPECT_EQ(h.received(2).size(), 1u);
  EXPECT_EQ(ids_of(h.relay.take_closes()), std::vector<SessionId>{1});
}

// No machine's interface has a group (multicast, broadcast) or all-zero address, and the
// relay's own port is not a session's to hold.
TEST(RelayRegistration, GroupZeroAndRelayMacsAreRefused) {
  const MacAddress refused[] = {
      kBroadcastMac,
      {0x01, 0x00, 0x5e, 0x00, 0x00, 0x01},  // IPv4 multicast
      {0x33, 0x33, 0x00, 0x00, 0x00, 0x01},  // IPv6 multicast
      {0x53, 0x54, 0x00, 0x00, 0x00, 0x01},  // the group bit alone
      {0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
  };
  RelayHarness h;
  SessionId id = 1;
  for (const MacAddress& mac : refused) {
    h.open(id);
    h.deliver(id, register_datagram(mac));
    EXPECT_TRUE(h.received(id).empty()) << int(mac[0]);
    EXPECT_EQ(h.relay.mac_of(id), std::nullopt);
    ++id;
  }
  EXPECT_EQ(h.relay.counters().drops.register_not_unicast, std::size(refused));
  // The MAC the relay's own port answers DHCP and ARP from is nobody else's either.
  h.open(id);
  h.deliver(id, register_datagram(kRelayPortMac));
  EXPECT_TRUE(h.received(id).empty());
  EXPECT_EQ(h.relay.counters().drops.relay_mac, 1u);
  ++id;
  EXPECT_EQ(h.relay.address_pool().in_use(), 0u);
  // A locally administered unicast MAC is fine, and gets the first address.
  h.join(id, {0x02, 0x00, 0x00, 0x00, 0x00, 0x00});
  EXPECT_EQ(h.relay.address_of(id), (Ipv4Address{10, 0, 0, 2}));
}

TEST(RelayRegistration, SessionChangingMacReleasesTheOldOne) {
  RelayHarness h;
  h.join(1, kMacA);
  h.deliver(1, register_datagram(kMacB));
  EXPECT_EQ(h.relay.mac_of(1), kMacB);
  EXPECT_EQ(h.relay.address_of(1), (Ipv4Address{10, 0, 0, 3}));
  h.open(2);
  h.deliver(2, register_datagram(kMacA));
  EXPECT_EQ(h.relay.address_of(2), (Ipv4Address{10, 0, 0, 2}));
  EXPECT_EQ(h.relay.counters().takeovers, 0u);
}

TEST(RelayRegistration, MacsGivenUpDoNotPileUpInTheSwitch) {
  RelayConfig config = with_subnet("10.0.0.0/29");
  config.max_learned_macs = 4;
  RelayHarness h(std::move(config));
  h.open(1);
  // A small pool: after the first few, every Register reuses the address given up before it.
  for (std::uint8_t i = 0; i < 200; ++i) {
    h.deliver(1, register_datagram({0x52, 0x54, 0x00, 0x00, 0x01, i}));
    ASSERT_EQ(h.relay.mac_of(1), (MacAddress{0x52, 0x54, 0x00, 0x00, 0x01, i}));
  }
  EXPECT_EQ(h.relay.learned_mac_count(), 1u);
  // Frames to a MAC given up find nobody in particular: they flood.
  h.join(2, kMacA);
  h.join(3, kMacB);
  const MacAddress given_up = {0x52, 0x54, 0x00, 0x00, 0x01, 0};
  h.send_frame(2, ethernet_frame(given_up, kMacA, 60));
  EXPECT_EQ(h.frames(1).size(), 1u);
  EXPECT_EQ(h.frames(3).size(), 1u);
}

TEST(RelayRegistration, AssignedIsReported) {
  std::vector<std::pair<SessionId, Ipv4Address>> reported;
  RelayConfig config;
  config.on_assigned = [&](SessionId id, const MacAddress& mac, const Ipv4Address& address) {
    EXPECT_EQ(mac, kMacA);
    reported.emplace_back(id, address);
  };
  RelayHarness h(std::move(config));
  h.join(5, kMacA);
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0].first, 5u);
  EXPECT_EQ(reported[0].second, (Ipv4Address{10, 0, 0, 2}));
}

}  // namespace
}  // namespace torvane::relay::testing

/*
 * Checks how addresses are bound to MACs over a client's life. assign() binds a MAC or finds its
 * earlier binding, release() leaves the binding in place but idle, and restore() adds an idle
 * binding from outside. Idle bindings keep their address until the unused ones run out, and then
 * the one idle longest goes first. Every test builds its own pool, so the addresses it expects
 * follow from the order of its own calls.
 */
#include "relay/address_pool.hpp"

#include <gtest/gtest.h>

#include <map>
#include <utility>

namespace torvane::relay {
namespace {

// The MACs differ in the last byte alone, so the number in a test is enough to tell its clients
// apart.
MacAddress mac(std::uint8_t last) { return {0x52, 0x54, 0, 0, 0, last}; }

// Uses EXPECT because gtest's ASSERT macros need a function that returns void.
Subnet subnet(const char* cidr) {
  auto parsed = Subnet::parse(cidr);
  EXPECT_TRUE(parsed.ok());
  return parsed.value();
}

TEST(AddressPool, HandsOutFromNetworkPlusTwoInOrder) {
  AddressPool pool;
  EXPECT_EQ(pool.assign(mac(1)), (Ipv4Address{10, 0, 0, 2}));
  EXPECT_EQ(pool.assign(mac(2)), (Ipv4Address{10, 0, 0, 3}));
  EXPECT_EQ(pool.assign(mac(3)), (Ipv4Address{10, 0, 0, 4}));
  EXPECT_EQ(pool.in_use(), 3u);
}

// Asking again is harmless: the second call neither takes another address nor counts the MAC
// twice.
TEST(AddressPool, SameMacInUseGetsSameAddress) {
  AddressPool pool;
  ASSERT_EQ(pool.assign(mac(1)), (Ipv4Address{10, 0, 0, 2}));
  EXPECT_EQ(pool.assign(mac(1)), (Ipv4Address{10, 0, 0, 2}));
  EXPECT_EQ(pool.in_use(), 1u);
}

TEST(AddressPool, ReturningMacGetsItsAddressBack) {
  AddressPool pool;
  ASSERT_TRUE(pool.assign(mac(1)));
  ASSERT_TRUE(pool.assign(mac(2)));
  pool.release(mac(1));
  // in_use() counts bindings that are held now, not those that are merely remembered.
  EXPECT_EQ(pool.in_use(), 1u);
  // A newcomer takes a never-used address, not the one remembered for mac 1.
  EXPECT_EQ(pool.assign(mac(3)), (Ipv4Address{10, 0, 0, 4}));
  EXPECT_EQ(pool.assign(mac(1)), (Ipv4Address{10, 0, 0, 2}));
}

// A /30 has four addresses: .0 is the network, .1 the gateway and .3 the broadcast address. A full
// pool still answers the MAC that already holds an address.
TEST(AddressPool, ExhaustedPoolAssignsNothing) {
  AddressPool pool(subnet("10.9.0.0/30"));  // one client address: .2
  EXPECT_EQ(pool.assign(mac(1)), (Ipv4Address{10, 9, 0, 2}));
  EXPECT_EQ(pool.assign(mac(2)), std::nullopt);
  EXPECT_EQ(pool.assign(mac(1)), (Ipv4Address{10, 9, 0, 2}));
}

TEST(AddressPool, NeverHandsOutGatewayNetworkOrBroadcast) {
  AddressPool pool(subnet("10.9.0.0/29"));
  // The /29 runs from .0 to .7, which leaves five clients, .2 to .6; mac(i) gets .(i + 1).
  for (std::uint8_t i = 1; i <= 5; ++i) {
    EXPECT_EQ(pool.assign(mac(i)), (Ipv4Address{10, 9, 0, static_cast<std::uint8_t>(i + 1)}));
  }
  EXPECT_EQ(pool.assign(mac(6)), std::nullopt);
}

TEST(AddressPool, ReusesLongestUnusedAddressWhenFreshOnesRunOut) {
  AddressPool pool(subnet("10.9.0.0/29"));  // .2 to .6
  for (std::uint8_t i = 1; i <= 5; ++i) ASSERT_TRUE(pool.assign(mac(i)));
  pool.release(mac(3));  // .4, released first
  pool.release(mac(1));  // .2
  // No unused address is left, so the idle binding released first gives way: .4 goes before .2,
  // although .2 is the lower number.
  EXPECT_EQ(pool.assign(mac(7)), (Ipv4Address{10, 9, 0, 4}));
  EXPECT_EQ(pool.address_of(mac(3)), std::nullopt) << "evicted MAC is forgotten";
  EXPECT_EQ(pool.assign(mac(8)), (Ipv4Address{10, 9, 0, 2}));
  // All five addresses are held again, by macs 2, 4, 5, 7 and 8, and a held one is never taken
  // away.
  EXPECT_EQ(pool.assign(mac(9)), std::nullopt);
  // mac 3 comes back to a full pool.
  EXPECT_EQ(pool.assign(mac(3)), std::nullopt);
}

TEST(AddressPool, ReassignedMacIsNoLongerEvictable) {
  AddressPool pool(subnet("10.9.0.0/30"));
  ASSERT_TRUE(pool.assign(mac(1)));
  pool.release(mac(1));
  ASSERT_EQ(pool.assign(mac(1)), (Ipv4Address{10, 9, 0, 2}));
  EXPECT_EQ(pool.assign(mac(2)), std::nullopt);
}

TEST(AddressPool, ReleaseOfUnknownOrReleasedMacChangesNothing) {
  AddressPool pool(subnet("10.9.0.0/30"));
  pool.release(mac(5));
  ASSERT_TRUE(pool.assign(mac(1)));
  pool.release(mac(1));
  // The second release must not lower the count again or make the binding idle twice.
  pool.release(mac(1));
  EXPECT_EQ(pool.in_use(), 0u);
  EXPECT_EQ(pool.assign(mac(2)), (Ipv4Address{10, 9, 0, 2}));
  EXPECT_EQ(pool.in_use(), 1u);
}

TEST(AddressPool, RestoredMacGetsItsAddressBackWhateverTheOrderOfArrival) {
  AddressPool pool;
  ASSERT_TRUE(pool.restore(mac(1), {10, 0, 0, 3}));
  ASSERT_TRUE(pool.restore(mac(2), {10, 0, 0, 2}));
  EXPECT_EQ(pool.in_use(), 0u);
  // Newcomers go around the restored addresses.
  EXPECT_EQ(pool.assign(mac(9)), (Ipv4Address{10, 0, 0, 4}));
  EXPECT_EQ(pool.assign(mac(1)), (Ipv4Address{10, 0, 0, 3}));
  EXPECT_EQ(pool.assign(mac(2)), (Ipv4Address{10, 0, 0, 2}));
  EXPECT_EQ(pool.assign(mac(8)), (Ipv4Address{10, 0, 0, 5}));
}

TEST(AddressPool, RestoreRefusesWhatThePoolCannotHonour) {
  AddressPool pool(subnet("10.9.0.0/29"));  // clients .2 to .6
  ASSERT_TRUE(pool.assign(mac(1)));         // .2
  EXPECT_FALSE(pool.restore(mac(2), {10, 9, 0, 2})) << "address already held";
  EXPECT_FALSE(pool.restore(mac(1), {10, 9, 0, 3})) << "MAC already known";
  EXPECT_FALSE(pool.restore(mac(3), {10, 9, 0, 1})) << "the gateway";
  EXPECT_FALSE(pool.restore(mac(3), {10, 9, 0, 7})) << "broadcast";
  EXPECT_FALSE(pool.restore(mac(3), {10, 0, 0, 3})) << "another subnet";
  // A refused restore leaves no trace, which is why the same MAC can still be restored to .6 on
  // the next line.
  EXPECT_EQ(pool.address_of(mac(3)), std::nullopt);
  EXPECT_TRUE(pool.restore(mac(3), {10, 9, 0, 6}));
}

TEST(AddressPool, RestoredAddressesGoToOthersOnlyWhenTheRestIsTakenOldestFirst) {
  AddressPool pool(subnet("10.9.0.0/29"));           // .2 to .6
  ASSERT_TRUE(pool.restore(mac(1), {10, 9, 0, 5}));  // restored first: expires first
  ASSERT_TRUE(pool.restore(mac(2), {10, 9, 0, 2}));
  // Three newcomers use up the addresses without a binding. Only then do the restored ones go, in
  // the order they were restored, .5 before .2.
  for (std::uint8_t i = 10; i < 13; ++i) ASSERT_TRUE(pool.assign(mac(i)));  // .3 .4 .6
  EXPECT_EQ(pool.assign(mac(13)), (Ipv4Address{10, 9, 0, 5}));
  EXPECT_EQ(pool.address_of(mac(1)), std::nullopt);
  EXPECT_EQ(pool.assign(mac(14)), (Ipv4Address{10, 9, 0, 2}));
  EXPECT_EQ(pool.assign(mac(15)), std::nullopt);
}

TEST(AddressPool, VersionMovesWithEveryChangeAndOnlyThen) {
  AddressPool pool;
  std::uint64_t seen = pool.version();
  // Compares with the version seen last and then moves on to the current one, so each call covers
  // just the steps since the previous call. Leaving one out would blame the next step for an
  // earlier change.
  const auto changed = [&] {
    const bool moved = pool.version() != seen;
    seen = pool.version();
    return moved;
  };
  ASSERT_TRUE(pool.assign(mac(1)));
  EXPECT_TRUE(changed());
  ASSERT_TRUE(pool.assign(mac(1)));
  EXPECT_FALSE(changed()) << "a repeated Register changes nothing";
  pool.release(mac(1));
  EXPECT_TRUE(changed());
  pool.release(mac(1));
  EXPECT_FALSE(changed());
  ASSERT_TRUE(pool.assign(mac(1)));
  EXPECT_TRUE(changed());
  ASSERT_TRUE(pool.restore(mac(2), {10, 0, 0, 9}));
  EXPECT_TRUE(changed());
  EXPECT_FALSE(pool.restore(mac(2), {10, 0, 0, 9}));
  EXPECT_FALSE(changed());

  std::map<MacAddress, std::pair<Ipv4Address, bool>> seen_bindings;
  pool.for_each([&](const MacAddress& m, const Ipv4Address& a, bool in_use) {
    seen_bindings[m] = {a, in_use};
  });
  // The size has to be checked before the lookups, since operator[] on a map would add a missing
  // MAC.
  EXPECT_EQ(seen_bindings.size(), 2u);
  // Held and idle bindings are both visited, and the flag tells them apart.
  EXPECT_EQ(seen_bindings[mac(1)], std::make_pair(Ipv4Address{10, 0, 0, 2}, true));
  EXPECT_EQ(seen_bindings[mac(2)], std::make_pair(Ipv4Address{10, 0, 0, 9}, false));
}

}  // namespace
}  // namespace torvane::relay

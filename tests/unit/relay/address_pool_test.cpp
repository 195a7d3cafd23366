#include "relay/address_pool.hpp"

#include <gtest/gtest.h>

namespace torvane::relay {
namespace {

MacAddress mac(std::uint8_t last) { return {0x52, 0x54, 0, 0, 0, last}; }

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
  EXPECT_EQ(pool.in_use(), 1u);
  // A newcomer takes a never-used address, not the one remembered for mac 1.
  EXPECT_EQ(pool.assign(mac(3)), (Ipv4Address{10, 0, 0, 4}));
  EXPECT_EQ(pool.assign(mac(1)), (Ipv4Address{10, 0, 0, 2}));
}

TEST(AddressPool, ExhaustedPoolAssignsNothing) {
  AddressPool pool(subnet("10.9.0.0/30"));  // one client address: .2
  EXPECT_EQ(pool.assign(mac(1)), (Ipv4Address{10, 9, 0, 2}));
  EXPECT_EQ(pool.assign(mac(2)), std::nullopt);
  EXPECT_EQ(pool.assign(mac(1)), (Ipv4Address{10, 9, 0, 2}));
}

TEST(AddressPool, NeverHandsOutGatewayNetworkOrBroadcast) {
  AddressPool pool(subnet("10.9.0.0/29"));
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
  EXPECT_EQ(pool.assign(mac(7)), (Ipv4Address{10, 9, 0, 4}));
  EXPECT_EQ(pool.address_of(mac(3)), std::nullopt) << "evicted MAC is forgotten";
  EXPECT_EQ(pool.assign(mac(8)), (Ipv4Address{10, 9, 0, 2}));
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
  pool.release(mac(1));
  EXPECT_EQ(pool.in_use(), 0u);
  EXPECT_EQ(pool.assign(mac(2)), (Ipv4Address{10, 9, 0, 2}));
  EXPECT_EQ(pool.in_use(), 1u);
}

}  // namespace
}  // namespace torvane::relay

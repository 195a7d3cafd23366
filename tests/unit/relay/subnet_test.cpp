/*
 * Checks how Subnet reads CIDR text, which texts it refuses, and which addresses it derives from
 * the network. Addresses are turned into octets before they are compared, so the expected values
 * read like dotted quads. The conversions between octets, numbers and text are checked at the end.
 */
#include "relay/subnet.hpp"

#include <gtest/gtest.h>

namespace torvane::relay {
namespace {

TEST(Subnet, DefaultIsTenZeroZeroSlash24) {
  const Subnet subnet;
  EXPECT_EQ(subnet.to_string(), "10.0.0.0/24");
  // The gateway is the network address plus one, clients start at plus two, and the last client is
  // one below the broadcast address.
  EXPECT_EQ(to_octets(subnet.gateway()), (Ipv4Address{10, 0, 0, 1}));
  EXPECT_EQ(to_octets(subnet.first_client()), (Ipv4Address{10, 0, 0, 2}));
  EXPECT_EQ(to_octets(subnet.last_client()), (Ipv4Address{10, 0, 0, 254}));
  EXPECT_EQ(to_octets(subnet.broadcast()), (Ipv4Address{10, 0, 0, 255}));
}

struct ValidCase {
  // Also the expected result of to_string, so it must be written exactly as the subnet prints
  // itself.
  const char* cidr;
  Ipv4Address gateway;
  Ipv4Address first;
  Ipv4Address last;
};

TEST(Subnet, ParsesValidCidr) {
  const ValidCase cases[] = {
      {"10.1.0.0/16", {10, 1, 0, 1}, {10, 1, 0, 2}, {10, 1, 255, 254}},
      {"192.168.7.0/24", {192, 168, 7, 1}, {192, 168, 7, 2}, {192, 168, 7, 254}},
      {"172.16.0.8/30", {172, 16, 0, 9}, {172, 16, 0, 10}, {172, 16, 0, 10}},
      {"10.0.0.0/8", {10, 0, 0, 1}, {10, 0, 0, 2}, {10, 255, 255, 254}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cidr);
    auto subnet = Subnet::parse(c.cidr);
    ASSERT_TRUE(subnet.ok()) << subnet.error().text;
    EXPECT_EQ(subnet->to_string(), c.cidr);
    EXPECT_EQ(to_octets(subnet->gateway()), c.gateway);
    EXPECT_EQ(to_octets(subnet->first_client()), c.first);
    EXPECT_EQ(to_octets(subnet->last_client()), c.last);
  }
}

TEST(Subnet, RejectsMalformedCidr) {
  // The /31 and /32 are well formed but too small: a /31 has two addresses, not enough for
  // network, gateway, client and broadcast. Signs, spaces and trailing characters are refused
  // rather than skipped.
  const char* cases[] = {"",
                         "10.0.0.0",
                         "10.0.0.0/",
                         "10.0.0/24",
                         "10.0.0.0.0/24",
                         "256.0.0.0/24",
                         "10.0.0.0/31",
                         "10.0.0.0/32",
                         "10.0.0.0/33",
                         "10.0.0.0/-1",
                         "10.0.0.0/+8",
                         " 10.0.0.0/24",
                         "10.0.0.0/24 ",
                         "10..0.0/24",
                         "a.b.c.d/24",
                         "10.0.0.0/2x"};
  for (const char* cidr : cases) {
    SCOPED_TRACE(cidr);
    const auto subnet = Subnet::parse(cidr);
    ASSERT_FALSE(subnet.ok());
    EXPECT_FALSE(subnet.error().text.empty());
  }
}

TEST(Subnet, HostBitsSetSuggestsTheNetwork) {
  // The last octet, 5, lies outside the 24-bit mask. The error must name the network that remains
  // once those bits are cleared.
  const auto subnet = Subnet::parse("10.0.0.5/24");
  ASSERT_FALSE(subnet.ok());
  EXPECT_NE(subnet.error().text.find("10.0.0.0/24"), std::string::npos) << subnet.error().text;
}

TEST(Subnet, FormatsDottedQuad) {
  EXPECT_EQ(format_ipv4({10, 0, 0, 2}), "10.0.0.2");
  EXPECT_EQ(format_ipv4({255, 0, 128, 9}), "255.0.128.9");
  // The first octet is the highest byte: 10, 1, 2, 3 become 0a, 01, 02, 03.
  EXPECT_EQ(from_octets({10, 1, 2, 3}), 0x0a010203u);
}

}  // namespace
}  // namespace torvane::relay

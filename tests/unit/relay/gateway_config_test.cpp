// The NAT gateway's configuration: port forwards as written on the command line, and the
// addresses and DHCP options that point guests at the gateway.

#include "relay/gateway_config.hpp"

#include <gtest/gtest.h>

namespace torvane::relay {
namespace {

const Subnet kSubnet = Subnet::parse("10.0.0.0/24").value();

TEST(PortForward, ReadsTcpAndUdpWithLoopbackByDefault) {
  struct Case {
    std::string_view text;
    PortForward expected;
  };
  const Case cases[] = {
      {"tcp:8080:10.0.0.2:80", {false, {127, 0, 0, 1}, 8080, {10, 0, 0, 2}, 80}},
      {"udp:5353:10.0.0.254:53", {true, {127, 0, 0, 1}, 5353, {10, 0, 0, 254}, 53}},
      {"tcp:0.0.0.0:2222:10.0.0.9:22", {false, {0, 0, 0, 0}, 2222, {10, 0, 0, 9}, 22}},
      {"tcp:65535:10.0.0.2:1", {false, {127, 0, 0, 1}, 65535, {10, 0, 0, 2}, 1}},
  };
  for (const Case& c : cases) {
    const auto parsed = parse_port_forward(c.text, kSubnet);
    ASSERT_TRUE(parsed) << c.text << ": " << parsed.error().text;
    EXPECT_EQ(parsed.value(), c.expected) << c.text;
  }
}

TEST(PortForward, RefusesWhatCannotBeForwarded) {
  struct Case {
    std::string_view text;
    std::string_view why;
  };
  // Each row breaks one rule, and "why" is a fragment of the message for that rule. Three parts or
  // six are the wrong shape; port 0 is refused on both sides, and 65536 is one past the largest
  // port.
  const Case cases[] = {
      {"sctp:8080:10.0.0.2:80", "protocol"},
      {"tcp:8080:10.0.0.2", "expected"},
      {"tcp:1:2:8080:10.0.0.2:80", "expected"},
      {"tcp:0:10.0.0.2:80", "host port"},
      {"tcp:65536:10.0.0.2:80", "host port"},
      {"tcp:80x:10.0.0.2:80", "host port"},
      {"tcp:8080:10.0.0.2:0", "guest port"},
      {"tcp:8080:10.0.0.2:", "guest port"},
      {"tcp:8080:10.0.0.1:80", "client address"},    // the gateway itself
      {"tcp:8080:10.0.0.255:80", "client address"},  // broadcast
      {"tcp:8080:10.0.1.2:80", "client address"},    // another subnet
      {"tcp:8080:10.0.0:80", "guest address"},
      {"tcp:localhost:8080:10.0.0.2:80", "host address"},
  };
  for (const Case& c : cases) {
    const auto parsed = parse_port_forward(c.text, kSubnet);
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_NE(parsed.error().text.find(c.why), std::string::npos)
        << c.text << ": " << parsed.error().text;
    // The message must also quote the whole argument, so that one bad forward among several can be
    // found.
    EXPECT_NE(parsed.error().text.find(c.text), std::string::npos) << parsed.error().text;
  }
}

TEST(GatewayAddressing, TheGatewayIsTheFirstAddressAndDnsTheLast) {
  const auto addressing = gateway_addressing(Subnet::parse("172.16.8.0/22").value());
  EXPECT_EQ(addressing.network, (Ipv4Address{172, 16, 8, 0}));
  EXPECT_EQ(addressing.netmask, (Ipv4Address{255, 255, 252, 0}));
  EXPECT_EQ(addressing.host, (Ipv4Address{172, 16, 8, 1}));
  EXPECT_EQ(addressing.nameserver, (Ipv4Address{172, 16, 11, 254}));  // the last client address
  // The MAC is 0x52, 0x55 and then the four bytes of the gateway's address, so it follows from the
  // subnet alone.
  EXPECT_EQ(gateway_mac(addressing.host), (MacAddress{0x52, 0x55, 172, 16, 8, 1}));
}

TEST(GatewayAddressing, DhcpOffersTheGatewayAsRouterAndDns) {
  DhcpSettings dhcp;
  dhcp.enabled = true;
  dhcp.lease_time = std::chrono::minutes(7);
  dhcp.dns_servers = {{192, 0, 2, 53}};
  const DhcpSettings offered = with_gateway(dhcp, kSubnet);
  EXPECT_TRUE(offered.enabled);
  EXPECT_EQ(offered.lease_time, std::chrono::minutes(7));
  EXPECT_EQ(offered.router, (Ipv4Address{10, 0, 0, 1}));
  EXPECT_EQ(offered.dns_servers, (std::vector<Ipv4Address>{{10, 0, 0, 254}}));
  EXPECT_EQ(offered.server_mac, (MacAddress{0x52, 0x55, 10, 0, 0, 1}));
  EXPECT_EQ(dhcp.server_mac, kRelayPortMac);  // without a gateway, the relay port's
}

}  // namespace
}  // namespace torvane::relay

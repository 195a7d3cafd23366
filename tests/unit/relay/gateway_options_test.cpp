// The gateway's flags: off by default, loopback closed by default, and flags that only make sense
// with a gateway refused without one.

#include <gtest/gtest.h>

#include "relay/options.hpp"

namespace torvane::relay {
namespace {

TEST(GatewayOptions, OffAndClosedByDefault) {
  const auto parsed = parse_options({});
  // std::get throws if the parse ended in an OptionsExit, so an empty command line must yield
  // options.
  const auto& options = std::get<RelayOptions>(parsed);
  EXPECT_FALSE(options.gateway);
  EXPECT_FALSE(options.gateway_host_loopback);
  EXPECT_TRUE(options.forwards.empty());
  EXPECT_EQ(options.gateway_dns, std::nullopt);  // the host's own resolvers
}

TEST(GatewayOptions, AnUpstreamResolverOnPort53UnlessGiven) {
  // The port is optional after an IPv4 address, and 53 is used when it is left out. The IPv6 case
  // puts the address in brackets, which keeps its own colons apart from the one before the port.
  const std::pair<const char*, asio::ip::udp::endpoint> cases[] = {
      {"192.0.2.53", {asio::ip::make_address("192.0.2.53"), 53}},
      // A resolver on this host's loopback is the operator's choice to make.
      {"127.0.0.1:5353", {asio::ip::make_address("127.0.0.1"), 5353}},
      {"[2001:db8::53]:53", {asio::ip::make_address("2001:db8::53"), 53}},
  };
  for (const auto& [text, endpoint] : cases) {
    const auto parsed = parse_options({"--gateway", "--gateway-dns", text});
    ASSERT_TRUE(std::holds_alternative<RelayOptions>(parsed)) << std::get<OptionsExit>(parsed).text;
    // The option is an optional compared with a plain endpoint, so a flag that was parsed but not
    // stored fails here as well.
    EXPECT_EQ(std::get<RelayOptions>(parsed).gateway_dns, endpoint) << text;
  }
}

TEST(GatewayOptions, FlagsAndRepeatedForwardsTakeEffect) {
  const auto parsed =
      parse_options({"--subnet", "10.9.0.0/24", "--gateway", "--gateway-host-loopback", "--forward",
                     "tcp:8080:10.9.0.2:80", "--forward", "udp:5000:10.9.0.3:5001"});
  ASSERT_TRUE(std::holds_alternative<RelayOptions>(parsed)) << std::get<OptionsExit>(parsed).text;
  const auto& options = std::get<RelayOptions>(parsed);
  EXPECT_TRUE(options.gateway);
  EXPECT_TRUE(options.gateway_host_loopback);
  // The size is asserted first because the next lines index the vector, which must hold the
  // forwards in command-line order.
  ASSERT_EQ(options.forwards.size(), 2u);
  EXPECT_EQ(options.forwards[0], (PortForward{false, {127, 0, 0, 1}, 8080, {10, 9, 0, 2}, 80}));
  EXPECT_EQ(options.forwards[1], (PortForward{true, {127, 0, 0, 1}, 5000, {10, 9, 0, 3}, 5001}));
}

TEST(GatewayOptions, RefusedWithoutAGatewayOrWithABadForward) {
  const std::pair<std::vector<std::string>, const char*> cases[] = {
      {{"--gateway-host-loopback"}, "--gateway-host-loopback needs --gateway"},
      {{"--forward", "tcp:8080:10.0.0.2:80"}, "--forward needs --gateway"},
      {{"--gateway", "--echo"}, "--echo"},
      // The guest address is checked against the subnet given, wherever it stands.
      {{"--gateway", "--forward", "tcp:8080:10.0.0.2:80", "--subnet", "10.9.0.0/24"},
       "not a client address of 10.9.0.0/24"},
      {{"--gateway", "--forward", "tcp:x:10.0.0.2:80"}, "host port"},
      {{"--gateway", "--subnet", "10.0.0.0/30"}, "/29 or larger"},
      {{"--gateway", "--forward", "udp:5000:10.0.0.2:5001"}, "needs --gateway-host-loopback"},
      {{"--gateway-dns", "192.0.2.53"}, "--gateway-dns needs --gateway"},
      {{"--gateway", "--gateway-dns", "resolver.example"}, "not a numeric IP address"},
      {{"--gateway", "--gateway-dns", "192.0.2.53:0"}, "the resolver's address and port"},
      {{"--gateway", "--gateway-dns", "0.0.0.0"}, "the resolver's address and port"},
      {{"--gateway", "--gateway-dns", "224.0.0.251:5353"}, "the resolver's address and port"},
      {{"--gateway", "--gateway-dns", "192.0.2.53:99999"}, "no port"},
  };
  for (const auto& [args, reason] : cases) {
    // Many rows start with "--gateway", so the trace alone does not single out a row; the message
    // printed by the last check does.
    SCOPED_TRACE(args.front());
    const auto parsed = parse_options(args);
    ASSERT_TRUE(std::holds_alternative<OptionsExit>(parsed));
    const auto& early = std::get<OptionsExit>(parsed);
    // A refusal must carry the usage error code as well as the text, since --help also ends in an
    // OptionsExit.
    EXPECT_EQ(early.code, kUsageErrorExitCode);
    EXPECT_NE(early.text.find(reason), std::string::npos) << early.text;
  }
}

}  // namespace
}  // namespace torvane::relay

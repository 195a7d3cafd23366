// The gateway's flags: off by default, loopback closed by default, and flags that only make sense
// with a gateway refused without one.

#include <gtest/gtest.h>

#include "relay/options.hpp"

namespace torvane::relay {
namespace {

TEST(GatewayOptions, OffAndClosedByDefault) {
  const auto parsed = parse_options({});
  const auto& options = std::get<RelayOptions>(parsed);
  EXPECT_FALSE(options.gateway);
  EXPECT_FALSE(options.gateway_host_loopback);
  EXPECT_TRUE(options.forwards.empty());
}

TEST(GatewayOptions, FlagsAndRepeatedForwardsTakeEffect) {
  const auto parsed =
      parse_options({"--subnet", "10.9.0.0/24", "--gateway", "--gateway-host-loopback", "--forward",
                     "tcp:8080:10.9.0.2:80", "--forward", "udp:5000:10.9.0.3:5001"});
  ASSERT_TRUE(std::holds_alternative<RelayOptions>(parsed)) << std::get<OptionsExit>(parsed).text;
  const auto& options = std::get<RelayOptions>(parsed);
  EXPECT_TRUE(options.gateway);
  EXPECT_TRUE(options.gateway_host_loopback);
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
  };
  for (const auto& [args, reason] : cases) {
    SCOPED_TRACE(args.front());
    const auto parsed = parse_options(args);
    ASSERT_TRUE(std::holds_alternative<OptionsExit>(parsed));
    const auto& early = std::get<OptionsExit>(parsed);
    EXPECT_EQ(early.code, kUsageErrorExitCode);
    EXPECT_NE(early.text.find(reason), std::string::npos) << early.text;
  }
}

}  // namespace
}  // namespace torvane::relay

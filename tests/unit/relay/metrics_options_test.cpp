#include <gtest/gtest.h>

#include "relay/options.hpp"

namespace torvane::relay {
namespace {

std::variant<RelayOptions, OptionsExit> parse_metrics(const char* value) {
  return parse_options({"--metrics", value});
}

TEST(MetricsOption, OffUnlessGiven) {
  auto parsed = parse_options({});
  ASSERT_TRUE(std::holds_alternative<RelayOptions>(parsed));
  EXPECT_FALSE(std::get<RelayOptions>(parsed).metrics.has_value());
}

TEST(MetricsOption, APortAloneServesOnLoopbackAndAnAddressIsTakenAsGiven) {
  // Port 0 is accepted here, unlike in a port forward, because a listener can leave the choice of
  // port to the system.
  const std::pair<const char*, asio::ip::tcp::endpoint> cases[] = {
      {"9464", {asio::ip::make_address("127.0.0.1"), 9464}},
      {"0", {asio::ip::make_address("127.0.0.1"), 0}},
      {"127.0.0.1:9464", {asio::ip::make_address("127.0.0.1"), 9464}},
      {"0.0.0.0:9100", {asio::ip::make_address("0.0.0.0"), 9100}},
  };
  for (const auto& [text, endpoint] : cases) {
    SCOPED_TRACE(text);
    auto parsed = parse_metrics(text);
    ASSERT_TRUE(std::holds_alternative<RelayOptions>(parsed)) << std::get<OptionsExit>(parsed).text;
    EXPECT_EQ(std::get<RelayOptions>(parsed).metrics, endpoint);
  }
}

TEST(MetricsOption, RefusesWithAReasonThatNamesTheMetricsAddress) {
  // Text that is neither a number nor has a colon is the wrong shape, while "65536" is read as a
  // port and is out of range. "::1:9464" needs brackets because its last colon could belong to the
  // address. With brackets it can be read, but is then refused for being IPv6.
  const std::pair<const char*, const char*> cases[] = {
      {"nowhere", "metrics address \"nowhere\" is not ADDRESS:PORT"},
      {"", "metrics address \"\" is not ADDRESS:PORT"},
      {"65536", "has no port from 0 to 65535"},
      {"127.0.0.1:", "has no port from 0 to 65535"},
      {"localhost:9464", "\"localhost\" is not a numeric IP address"},
      {"::1:9464", "in brackets, as in [::1]:9464"},
      {"[::1]:9464", "metrics address \"[::1]:9464\": metrics are served on IPv4 only"},
  };
  for (const auto& [text, reason] : cases) {
    SCOPED_TRACE(text);
    auto parsed = parse_metrics(text);
    ASSERT_TRUE(std::holds_alternative<OptionsExit>(parsed));
    const OptionsExit& early = std::get<OptionsExit>(parsed);
    EXPECT_EQ(early.code, kUsageErrorExitCode);
    EXPECT_NE(early.text.find(reason), std::string::npos) << early.text;
  }
}

TEST(MetricsOption, HelpNamesIt) {
  auto parsed = parse_options({"--help"});
  ASSERT_TRUE(std::holds_alternative<OptionsExit>(parsed));
  EXPECT_NE(std::get<OptionsExit>(parsed).text.find("--metrics"), std::string::npos);
}

}  // namespace
}  // namespace torvane::relay

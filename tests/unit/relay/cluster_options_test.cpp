// The relay's cluster flags: NATS URLs without credentials, a LAN name, and their companions.

#include <gtest/gtest.h>

#include "relay/options.hpp"

namespace torvane::relay {
namespace {

// `cluster` stays empty unless asked for, so code that uses it has to test it first.
TEST(ClusterOptions, AbsentByDefault) {
  const auto parsed = parse_options({});
  ASSERT_TRUE(std::holds_alternative<RelayOptions>(parsed));
  EXPECT_FALSE(std::get<RelayOptions>(parsed).cluster);
}

TEST(ClusterOptions, UrlsLanAndReplicasTakeEffect) {
  // One --cluster value holds several URLs separated by commas, and both schemes may be mixed.
  // Their order is kept.
  const auto parsed = parse_options({"--cluster", "nats://127.0.0.1:4222,tls://nats.example:4443",
                                     "--lan", "lab_1", "--lease-replicas", "3"});
  ASSERT_TRUE(std::holds_alternative<RelayOptions>(parsed));
  const auto& cluster = std::get<RelayOptions>(parsed).cluster;
  ASSERT_TRUE(cluster);
  EXPECT_EQ(cluster->urls,
            (std::vector<std::string>{"nats://127.0.0.1:4222", "tls://nats.example:4443"}));
  EXPECT_EQ(cluster->lan, "lab_1");
  EXPECT_EQ(cluster->lease_replicas, 3);
  EXPECT_FALSE(cluster->auth_file);
}

TEST(ClusterOptions, RefusalsSayWhy) {
  struct Case {
    std::vector<std::string> args;
    // A part of the message, not the whole, so the wording around it may change.
    const char* said;
  };
  // Each case breaks one rule. The two flags need each other, and anything before an @ is taken as
  // credentials, with or without a colon. A trailing comma leaves an empty last URL, which fails
  // for its missing scheme. Port 99999 is above 65535. A dot is refused in a LAN name although the
  // underscore in "lab_1" is accepted, and six replicas are refused where three are not.
  const std::vector<Case> cases = {
      {{"--cluster", "nats://127.0.0.1:4222"}, "--cluster needs --lan"},
      {{"--lan", "x"}, "--lan needs --cluster"},
      {{"--cluster", "nats://u:p@127.0.0.1:4222", "--lan", "x"},
       "credentials do not go on the command line"},
      {{"--cluster", "nats://tok@127.0.0.1:4222", "--lan", "x"},
       "credentials do not go on the command line"},
      {{"--cluster", "http://127.0.0.1:4222", "--lan", "x"}, "must begin with nats:// or tls://"},
      {{"--cluster", "nats://127.0.0.1", "--lan", "x"}, "is not SCHEME://HOST:PORT"},
      {{"--cluster", "nats://127.0.0.1:4222,", "--lan", "x"}, "must begin with"},
      {{"--cluster", "nats://127.0.0.1:99999", "--lan", "x"}, "is not SCHEME://HOST:PORT"},
      {{"--cluster", "nats://127.0.0.1:4222", "--lan", "a.b"}, "LAN name"},
      {{"--cluster", "nats://127.0.0.1:4222", "--lan", "x", "--echo"},
       "cannot be used with --cluster"},
      {{"--cluster", "nats://127.0.0.1:4222", "--lan", "x", "--lease-replicas", "6"},
       "--lease-replicas"},
  };
  for (const Case& c : cases) {
    const auto parsed = parse_options(c.args);
    // The ASSERT guards the std::get below, which would throw if the flags had been accepted.
    ASSERT_TRUE(std::holds_alternative<OptionsExit>(parsed)) << c.said;
    const auto& exit = std::get<OptionsExit>(parsed);
    EXPECT_EQ(exit.code, kUsageErrorExitCode);
    EXPECT_NE(exit.text.find(c.said), std::string::npos) << exit.text;
  }
}

}  // namespace
}  // namespace torvane::relay

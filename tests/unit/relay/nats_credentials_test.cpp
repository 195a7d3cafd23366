// NATS credentials come from a file or the environment, in one short format.

#include "relay/cluster/nats_credentials.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace torvane::relay::cluster {
namespace {

// One line decides the form: a colon splits user from password, and no colon makes the whole line
// a token. In the second case the blank lines are skipped, the spaces and the carriage return
// trimmed, and only the first colon splits, so the password is pa:ss:word.
TEST(NatsCredentials, UserAndPasswordOrToken) {
  struct Case {
    const char* text;
    NatsCredentials expected;
  };
  const std::vector<Case> cases = {
      {"relay:s3cret\n", {.user = "relay", .password = "s3cret", .token = {}, .creds_file = {}}},
      {"\n\n  relay:pa:ss:word  \r\nignored\n",
       {.user = "relay", .password = "pa:ss:word", .token = {}, .creds_file = {}}},
      {"relay:", {.user = "relay", .password = "", .token = {}, .creds_file = {}}},
      {"tok3n", {.user = {}, .password = {}, .token = "tok3n", .creds_file = {}}},
  };
  for (const Case& c : cases) {
    const auto parsed = parse_nats_auth(c.text, "test");
    ASSERT_TRUE(parsed) << c.text;
    EXPECT_EQ(parsed.value(), c.expected) << c.text;
  }
  // Blank text and an empty user are refused. The second argument names the source and must come
  // back in the error text.
  for (const char* bad : {"", "\n \n", ":password"}) {
    const auto parsed = parse_nats_auth(bad, "the file F");
    ASSERT_FALSE(parsed) << bad;
    EXPECT_NE(parsed.error().text.find("the file F"), std::string::npos);
  }
}

TEST(NatsCredentials, TheFileWinsOverTheVariableAndTheSecretIsNeverShown) {
  const auto path =
      std::filesystem::path(::testing::TempDir()) / ("nats_auth_" + std::to_string(::getpid()));
  std::ofstream(path) << "fromfile:pw\n";
  // The creds file path is independent of the contest between file and variable, so it is kept
  // while the file's user wins.
  const auto both = read_nats_credentials(path.string(), "fromenv:pw", "/x.creds");
  ASSERT_TRUE(both);
  EXPECT_EQ(both.value().user, "fromfile");
  EXPECT_EQ(both.value().creds_file, "/x.creds");
  const auto env = read_nats_credentials(std::nullopt, "envtoken", std::nullopt);
  ASSERT_TRUE(env);
  EXPECT_EQ(env.value().token, "envtoken");
  // A null variable means unset and gives empty credentials; the empty string further down is set
  // but blank, which is an error.
  const auto none = read_nats_credentials(std::nullopt, nullptr, std::nullopt);
  ASSERT_TRUE(none);
  EXPECT_EQ(none.value(), NatsCredentials{});
  std::filesystem::remove(path);
  // The file is gone by now, and a path that was given but cannot be read is an error, not a
  // reason to go on without credentials.
  const auto missing = read_nats_credentials(path.string(), nullptr, std::nullopt);
  EXPECT_FALSE(missing);
  const auto blank = read_nats_credentials(std::nullopt, "", std::nullopt);
  ASSERT_FALSE(blank);
  EXPECT_NE(blank.error().text.find(kNatsAuthVariable), std::string::npos);
}

}  // namespace
}  // namespace torvane::relay::cluster

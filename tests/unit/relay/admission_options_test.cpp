// The relay's flags for who may connect and how much one client may hold.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "relay/options.hpp"

namespace torvane::relay {
namespace {

// The result holds one of two things: the options if every flag was accepted, or an OptionsExit
// with the code and text to end with.
std::variant<RelayOptions, OptionsExit> parse(const std::vector<std::string>& args) {
  return parse_options(args);
}

// Without flags no token is asked for and no origin is listed, but the limits on handshakes,
// connections and sessions are already in force.
TEST(AdmissionOptions, DefaultsBoundOneAddressAndAskForNothing) {
  const auto parsed = parse({});
  ASSERT_TRUE(std::holds_alternative<RelayOptions>(parsed));
  const auto& options = std::get<RelayOptions>(parsed);
  EXPECT_EQ(options.retry_threshold, 64u);
  EXPECT_EQ(options.handshake_timeout, std::chrono::seconds(5));
  EXPECT_EQ(options.max_handshakes_per_address, 16u);
  EXPECT_EQ(options.max_connections_per_address, 32u);
  EXPECT_EQ(options.max_sessions_per_address, 32u);
  EXPECT_EQ(options.max_sessions_per_token, 32u);
  EXPECT_FALSE(options.token_file);
  EXPECT_TRUE(options.allowed_origins.empty());
}

TEST(AdmissionOptions, EveryFlagTakesEffect) {
  // The process id in the name keeps test processes that run side by side from sharing the file.
  const auto file =
      std::filesystem::path(::testing::TempDir()) / ("relay_tokens_" + std::to_string(::getpid()));
  // The temporary stream closes at the end of this statement, so the token is on disk before the
  // flags are parsed.
  std::ofstream(file) << "a-token\n";
  const auto parsed =
      parse({"--retry-threshold", "0", "--handshake-timeout", "2", "--max-handshakes-per-address",
             "3", "--max-connections-per-address", "4", "--max-sessions-per-address", "5",
             "--max-sessions-per-token", "0", "--token-file", file.string(), "--allow-origin",
             "https://vm.example", "--allow-origin", "http://127.0.0.1:8000"});
  // Removed before the first ASSERT, which would leave the test early. The later check compares
  // only the path, so the file is no longer needed.
  std::filesystem::remove(file);
  // The streamed text is evaluated only on failure; with valid options, std::get<OptionsExit>
  // would throw.
  ASSERT_TRUE(std::holds_alternative<RelayOptions>(parsed)) << std::get<OptionsExit>(parsed).text;
  const auto& options = std::get<RelayOptions>(parsed);
  EXPECT_EQ(options.retry_threshold, 0u);
  EXPECT_EQ(options.handshake_timeout, std::chrono::seconds(2));
  EXPECT_EQ(options.max_handshakes_per_address, 3u);
  EXPECT_EQ(options.max_connections_per_address, 4u);
  EXPECT_EQ(options.max_sessions_per_address, 5u);
  EXPECT_EQ(options.max_sessions_per_token, 0u);
  EXPECT_EQ(options.token_file, file.string());
  // A repeated --allow-origin adds to the list in the order given instead of replacing the earlier
  // value.
  EXPECT_EQ(options.allowed_origins,
            (std::vector<std::string>{"https://vm.example", "http://127.0.0.1:8000"}));
}

TEST(AdmissionOptions, UsageErrorsSayWhich) {
  // Each case has one bad value and a piece of text that the message must contain. Zero is refused
  // for the handshake timeout although other flags accept it, a token file that does not exist
  // already fails here, and an origin needs its scheme.
  const std::pair<std::vector<std::string>, const char*> cases[] = {
      {{"--retry-threshold", "5000"}, "--retry-threshold"},
      {{"--handshake-timeout", "0"}, "--handshake-timeout"},
      {{"--max-sessions-per-address", "-3"}, "--max-sessions-per-address"},
      {{"--token-file", "/nonexistent/tokens"}, "/nonexistent/tokens"},
      {{"--allow-origin", "vm.example"}, "is not an origin such as https://vm.example"},
  };
  for (const auto& [args, reason] : cases) {
    const auto parsed = parse(args);
    ASSERT_TRUE(std::holds_alternative<OptionsExit>(parsed)) << args.front();
    const auto& early = std::get<OptionsExit>(parsed);
    EXPECT_EQ(early.code, kUsageErrorExitCode);
    EXPECT_NE(early.text.find(reason), std::string::npos) << early.text;
  }
}

}  // namespace
}  // namespace torvane::relay

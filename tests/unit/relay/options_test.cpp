/*
 * Runs argument lists through the relay's command-line parser and checks both outcomes: filled-in
 * options, or an early exit with a code and a text. Two helpers unwrap the parser's variant, one
 * for each outcome, and record a test failure when the other one comes back. The listen address
 * parser is also called directly, since its refusals have several distinct reasons. Tests that
 * need an existing certificate and key use a fixture that writes both files to a temporary folder
 * and removes them afterwards.
 */
#include "relay/options.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace torvane::relay {
namespace {

// Unwraps a successful parse. ADD_FAILURE does not end the test, and gtest's ASSERT macros cannot
// be used in a function that returns a value, so after an unexpected exit the caller goes on with
// default options and may report further mismatches.
RelayOptions parse_ok(const std::vector<std::string>& args) {
  auto parsed = parse_options(args);
  if (const auto* early = std::get_if<OptionsExit>(&parsed)) {
    ADD_FAILURE() << "exit " << early->code << ": " << early->text;
    return {};
  }
  return std::get<RelayOptions>(parsed);
}

// The mirror of parse_ok: accepted arguments are the failure here, and the caller then gets an
// empty exit to compare.
OptionsExit parse_exit(const std::vector<std::string>& args) {
  auto parsed = parse_options(args);
  if (const auto* early = std::get_if<OptionsExit>(&parsed)) return *early;
  ADD_FAILURE() << "the arguments were accepted";
  return {};
}

// Two empty files that --cert and --key accept as existing.
class CertificateFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id in the folder name keeps test processes running at the same time from
    // deleting each other's files.
    dir_ = std::filesystem::path(::testing::TempDir()) /
           ("relay_options_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    // The temporary stream closes at the end of the statement, so the file is complete on disk
    // before a test parses its path.
    std::ofstream(cert_path()) << "cert";
    std::ofstream(key_path()) << "key";
  }
  // Runs after each test of the fixture, also when a fatal assertion ended the test body early.
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string cert_path() const { return (dir_ / "cert.pem").string(); }
  std::string key_path() const { return (dir_ / "key.pem").string(); }

 private:
  std::filesystem::path dir_;
};

// Pins the values a relay starts with when nothing is given, so a changed default has to be
// changed here as well.
TEST(RelayOptions, DefaultsWithoutArguments) {
  const RelayOptions options = parse_ok({});
  EXPECT_EQ(options.listen, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 4433));
  EXPECT_FALSE(options.certificate_files);
  EXPECT_EQ(options.subnet.to_string(), "10.0.0.0/24");
  EXPECT_EQ(options.path, "/");
  EXPECT_EQ(options.log_level, spdlog::level::info);
  EXPECT_FALSE(options.echo);
  EXPECT_EQ(options.takeover_after, std::chrono::seconds(20));
  EXPECT_EQ(options.register_grace, std::chrono::seconds(10));
  EXPECT_EQ(options.max_learned_macs, 0u);
  EXPECT_EQ(options.reassembly_budget_mib, 64u);
  EXPECT_EQ(options.flood_rate, 1000u);
  EXPECT_EQ(options.busy_poll, std::chrono::microseconds(200));
  EXPECT_EQ(options.sessions_per_connection, 4u);
  EXPECT_TRUE(options.dhcp);
}

TEST(RelayOptions, EveryFlagTakesEffect) {
  // Each value differs from its default, so a flag that was parsed but not stored would show up: a
  // lost --takeover-after would leave 20 instead of 35. --echo takes no value, and the flag right
  // after it must still be read as a flag. The zeros for --flood-rate and --busy-poll-us are
  // accepted values, unlike a zero for --takeover-after or --reassembly-budget.
  const RelayOptions options = parse_ok({"--listen",
                                         "0.0.0.0:0",
                                         "--subnet",
                                         "192.168.5.0/28",
                                         "--path",
                                         "/relay",
                                         "--log-level",
                                         "debug",
                                         "--echo",
                                         "--takeover-after",
                                         "35",
                                         "--register-grace",
                                         "3",
                                         "--max-learned-macs",
                                         "4",
                                         "--reassembly-budget",
                                         "8",
                                         "--flood-rate",
                                         "0",
                                         "--sessions-per-connection",
                                         "1",
                                         "--dhcp",
                                         "off",
                                         "--busy-poll-us",
                                         "0"});
  EXPECT_EQ(options.listen, asio::ip::udp::endpoint(asio::ip::make_address("0.0.0.0"), 0));
  EXPECT_EQ(options.subnet.to_string(), "192.168.5.0/28");
  EXPECT_EQ(options.path, "/relay");
  EXPECT_EQ(options.log_level, spdlog::level::debug);
  EXPECT_TRUE(options.echo);
  EXPECT_EQ(options.takeover_after, std::chrono::seconds(35));
  EXPECT_EQ(options.register_grace, std::chrono::seconds(3));
  EXPECT_EQ(options.max_learned_macs, 4u);
  EXPECT_EQ(options.reassembly_budget_mib, 8u);
  EXPECT_EQ(options.flood_rate, 0u);
  EXPECT_EQ(options.busy_poll, std::chrono::microseconds(0));
  EXPECT_EQ(options.sessions_per_connection, 1u);
  EXPECT_FALSE(options.dhcp);
}

// The folder is neither resolved nor made absolute. An empty value gets a message of its own,
// because an empty path is not the same as leaving the flag out.
TEST(RelayOptions, StateDirIsKeptAsGivenAndAbsentByDefault) {
  EXPECT_FALSE(parse_ok({}).state_dir);
  // An empty optional compares unequal to any string, so this line also checks that the value is
  // present.
  EXPECT_EQ(parse_ok({"--state-dir", "/var/lib/relay"}).state_dir, "/var/lib/relay");
  EXPECT_EQ(parse_ok({"--state-dir=relative/dir"}).state_dir, "relative/dir");
  const OptionsExit empty = parse_exit({"--state-dir", ""});
  EXPECT_EQ(empty.code, kUsageErrorExitCode);
  EXPECT_NE(empty.text.find("--state-dir needs a folder"), std::string::npos) << empty.text;
  const OptionsExit missing = parse_exit({"--state-dir"});
  EXPECT_EQ(missing.code, kUsageErrorExitCode);
}

TEST(RelayOptions, EqualsFormIsAccepted) {
  EXPECT_EQ(parse_ok({"--listen=127.0.0.1:9000"}).listen.port(), 9000);
}

// These are the six names that the refusal of an unknown level lists in its message. Note that
// error maps to spdlog's err.
TEST(RelayOptions, LogLevelNames) {
  const std::pair<const char*, spdlog::level::level_enum> cases[] = {
      {"trace", spdlog::level::trace}, {"debug", spdlog::level::debug},
      {"info", spdlog::level::info},   {"warn", spdlog::level::warn},
      {"error", spdlog::level::err},   {"off", spdlog::level::off},
  };
  for (const auto& [name, level] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(parse_ok({"--log-level", name}).log_level, level);
  }
}

// The brackets mark where an IPv6 address ends and its port begins; they are not part of the
// address. The ports cover both ends of the range, 0 and 65535.
TEST(ListenAddress, AcceptsIpv4AndBracketedIpv6) {
  const std::pair<const char*, asio::ip::udp::endpoint> cases[] = {
      {"127.0.0.1:4433", {asio::ip::make_address("127.0.0.1"), 4433}},
      {"0.0.0.0:0", {asio::ip::make_address("0.0.0.0"), 0}},
      {"[::1]:65535", {asio::ip::make_address("::1"), 65535}},
      {"[::]:443", {asio::ip::make_address("::"), 443}},
  };
  for (const auto& [text, endpoint] : cases) {
    SCOPED_TRACE(text);
    auto parsed = parse_listen_address(text);
    ASSERT_TRUE(parsed.ok()) << parsed.error().text;
    EXPECT_EQ(parsed.value(), endpoint);
  }
}

// Each row fails at a different point of the parse: the overall shape, the port, or the address.
// The port must be a number to its last character, so 44x is refused, and host names are not
// resolved, so localhost is refused too. Without brackets ::1:4433 is ambiguous, because it is
// also a complete IPv6 address, and the message shows the bracketed form. Brackets around an IPv4
// address do not count as ADDRESS:PORT.
TEST(ListenAddress, RefusesWithAReadableReason) {
  const std::pair<const char*, const char*> cases[] = {
      {"127.0.0.1", "is not ADDRESS:PORT"},
      {"", "is not ADDRESS:PORT"},
      {"127.0.0.1:", "no port from 0 to 65535"},
      {"127.0.0.1:65536", "no port from 0 to 65535"},
      {"127.0.0.1:-1", "no port from 0 to 65535"},
      {"127.0.0.1:44x", "no port from 0 to 65535"},
      {"localhost:4433", "\"localhost\" is not a numeric IP address"},
      {"300.0.0.1:4433", "is not a numeric IP address"},
      {"::1:4433", "in brackets, as in [::1]:4433"},
      {"[::1]4433", "is not ADDRESS:PORT"},
      {"[::1:4433", "is not ADDRESS:PORT"},
      {"[127.0.0.1]:4433", "is not ADDRESS:PORT"},
  };
  for (const auto& [text, reason] : cases) {
    SCOPED_TRACE(text);
    auto parsed = parse_listen_address(text);
    // Fatal on purpose, since the next line reads the error, which exists only after a refusal.
    ASSERT_FALSE(parsed.ok());
    EXPECT_NE(parsed.error().text.find(reason), std::string::npos) << parsed.error().text;
  }
}

TEST(RelayOptions, UsageErrorsExitWithCodeTwoAndSayWhy) {
  const std::pair<std::vector<std::string>, const char*> cases[] = {
      {{"--listen", "nowhere"}, "listen address \"nowhere\" is not ADDRESS:PORT"},
      {{"--subnet", "10.0.0.1/24"}, "has host bits set; did you mean 10.0.0.0/24?"},
      {{"--subnet", "10.0.0.0/31"}, "is too small"},
      {{"--path", "relay"}, "--path \"relay\" must begin with /"},
      {{"--log-level", "verbose"}, "is not one of trace, debug, info, warn, error, off"},
      {{"--cert", "/nonexistent/cert.pem", "--key", "/nonexistent/key.pem"},
       "/nonexistent/cert.pem"},
      {{"--takeover-after", "0"}, "--takeover-after"},
      {{"--register-grace", "-1"}, "--register-grace"},
      {{"--max-learned-macs", "257"}, "--max-learned-macs"},
      {{"--max-learned-macs", "two"}, "--max-learned-macs"},
      {{"--reassembly-budget", "0"}, "--reassembly-budget"},
      {{"--flood-rate", "1000001"}, "--flood-rate"},
      {{"--busy-poll-us", "1000001"}, "--busy-poll-us"},
      {{"--busy-poll-us", "-1"}, "--busy-poll-us"},
      {{"--sessions-per-connection", "0"}, "--sessions-per-connection"},
      {{"--sessions-per-connection", "17"}, "--sessions-per-connection"},
      {{"--dhcp", "yes"}, "--dhcp"},
      {{"--dhcp"}, "--dhcp"},
      {{"--bogus"}, "--bogus"},
      {{"--listen"}, "--listen"},
      {{"extra"}, "extra"},
  };
  for (const auto& [args, reason] : cases) {
    // The trace shows only the flag, so rows sharing one, such as the two for --max-learned-macs,
    // are told apart by the message printed on failure.
    SCOPED_TRACE(args.front());
    const OptionsExit early = parse_exit(args);
    EXPECT_EQ(early.code, kUsageErrorExitCode);
    // Only a fragment is compared, which leaves the rest of the wording free to change.
    EXPECT_NE(early.text.find(reason), std::string::npos) << early.text;
    // Whatever the mistake, the text must also point the user to --help.
    EXPECT_NE(early.text.find("--help"), std::string::npos) << early.text;
  }
}

// Help leaves through the same early exit as a usage error and differs by its code, 0. The last
// string in the list is not a flag but the default listen address, which the help must show.
TEST(RelayOptions, HelpExitsWithCodeZeroAndListsTheFlags) {
  const OptionsExit early = parse_exit({"--help"});
  EXPECT_EQ(early.code, 0);
  for (const char* flag : {"--listen", "--cert", "--key", "--subnet", "--path", "--log-level",
                           "--echo", "--takeover-after", "--register-grace", "--max-learned-macs",
                           "--reassembly-budget", "--flood-rate", "--busy-poll-us",
                           "--sessions-per-connection", "--dhcp", "127.0.0.1:4433"}) {
    EXPECT_NE(early.text.find(flag), std::string::npos) << flag;
  }
}

// The files have to exist, because a path that does not is refused while parsing. The options keep
// the two paths as given.
TEST_F(CertificateFilesTest, CertificateAndKeyGoTogether) {
  const RelayOptions options = parse_ok({"--cert", cert_path(), "--key", key_path()});
  ASSERT_TRUE(options.certificate_files);
  EXPECT_EQ(options.certificate_files->certificate, cert_path());
  EXPECT_EQ(options.certificate_files->private_key, key_path());
}

// The file that is named does exist, so the refusal can only come from the missing partner.
TEST_F(CertificateFilesTest, OneWithoutTheOtherIsAUsageError) {
  const std::pair<std::vector<std::string>, const char*> cases[] = {
      {{"--cert", cert_path()}, "--cert needs --key"},
      {{"--key", key_path()}, "--key needs --cert"},
  };
  for (const auto& [args, reason] : cases) {
    SCOPED_TRACE(reason);
    const OptionsExit early = parse_exit(args);
    EXPECT_EQ(early.code, kUsageErrorExitCode);
    EXPECT_NE(early.text.find(reason), std::string::npos) << early.text;
  }
}

}  // namespace
}  // namespace torvane::relay

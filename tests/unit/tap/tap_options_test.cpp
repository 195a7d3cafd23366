/*
 * Checks how the arguments of torvane-tap become options. parse_tap_options gives either a
 * TapOptions or a TapOptionsExit with an exit code and the text to print. Tests of accepted
 * arguments go through parsed(), which unwraps the options; help and the table of refusals look at
 * the exit instead.
 */
#include "tap/tap_options.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace torvane::tap {
namespace {

constexpr const char* kUrl = "https://127.0.0.1:4433/";
// As long as a SHA-256 hash in hex: 64 digits for 32 bytes.
const std::string kHash(64, 'a');

// An unexpected exit fails the test with the parser's own message and returns default options, so
// the caller's checks still have something to read.
TapOptions parsed(std::vector<std::string> args) {
  auto result = parse_tap_options(args);
  if (const auto* exit = std::get_if<TapOptionsExit>(&result)) {
    ADD_FAILURE() << exit->text;
    return {};
  }
  return std::get<TapOptions>(result);
}

TEST(TapOptions, DefaultsLeaveTheInterfaceToTheKernelsNumberingAndTheAddressOff) {
  const TapOptions options = parsed({kUrl});
  EXPECT_EQ(options.url, kUrl);
  EXPECT_FALSE(options.cert_hash);
  // The kernel puts a free number in place of %d.
  EXPECT_EQ(options.interface_name, "tv%d");
  EXPECT_FALSE(options.netns_path);
  EXPECT_FALSE(options.set_address);
  EXPECT_FALSE(options.keep_mac);
  EXPECT_EQ(options.prefix_length, 24u);
  EXPECT_FALSE(options.mtu);
  EXPECT_FALSE(options.json);
  EXPECT_EQ(options.log_level, spdlog::level::warn);
}

TEST(TapOptions, EveryFlagReachesItsField) {
  // Two digits, a colon and 62 more digits: 64 without the colon, so it is accepted only if
  // separators do not count. The capitals show that upper case is allowed.
  const std::string colons = "AB:" + std::string(62, '0');
  const TapOptions options =
      parsed({kUrl, "--cert-hash", colons, "--name", "guest0", "--netns", "vm1", "--set-address",
              "--prefix-length", "16", "--mtu", "9000", "--json", "--log-level", "debug"});
  EXPECT_EQ(options.cert_hash, colons);  // handed on unchanged, like the add-on's argument
  EXPECT_EQ(options.interface_name, "guest0");
  // A bare name is looked up in /run/netns, where `ip netns` keeps its namespaces; a value that is
  // already a path is left alone.
  EXPECT_EQ(options.netns_path, "/run/netns/vm1");
  EXPECT_TRUE(options.set_address);
  EXPECT_EQ(options.prefix_length, 16u);
  EXPECT_EQ(options.mtu, 9000u);
  EXPECT_TRUE(options.json);
  EXPECT_EQ(options.log_level, spdlog::level::debug);
}

TEST(TapOptions, KeepMacLeavesTheAddressToTheGuest) {
  EXPECT_TRUE(parsed({kUrl, "--keep-mac"}).keep_mac);
}

TEST(TapOptions, ANamespaceFileIsTakenAsAPath) {
  EXPECT_EQ(parsed({kUrl, "--netns", "/proc/1234/ns/net"}).netns_path, "/proc/1234/ns/net");
}

TEST(TapOptions, HelpExitsZeroAndNamesTheFlags) {
  auto result = parse_tap_options({"--help"});
  // std::get throws if the parser returned options, which fails the test as well.
  const auto& exit = std::get<TapOptionsExit>(result);
  EXPECT_EQ(exit.code, 0);
  for (const char* flag : {"--cert-hash", "--name", "--netns", "--set-address", "--json"}) {
    EXPECT_NE(exit.text.find(flag), std::string::npos) << flag;
  }
}

// A command line that must be refused, and a fragment its message must contain.
struct Refusal {
  std::vector<std::string> args;
  std::string says;
};

class TapOptionsRefusal : public testing::TestWithParam<Refusal> {};

TEST_P(TapOptionsRefusal, ExitsWithAUsageErrorThatSaysWhy) {
  auto result = parse_tap_options(GetParam().args);
  const auto* exit = std::get_if<TapOptionsExit>(&result);
  // Fatal, because the lines below dereference the pointer.
  ASSERT_NE(exit, nullptr);
  EXPECT_EQ(exit->code, kUsageErrorExitCode);
  EXPECT_NE(exit->text.find(GetParam().says), std::string::npos) << exit->text;
  // Matches only at the very start, so each message has to open with the program's name.
  EXPECT_EQ(exit->text.rfind("torvane-tap: ", 0), 0u) << exit->text;
}

// The numbers sit right at the limits: 0 and 33 on either side of 1 to 32, and 67 and 65536 on
// either side of 68, the smallest MTU IPv4 allows, and 65535. Among the hashes, one is too short,
// one has 66 valid digits, and one has the right length but a letter that is no hex digit. The
// last pair of flags contradict each other, since --keep-mac leaves the address to the guest.
INSTANTIATE_TEST_SUITE_P(
    Cases, TapOptionsRefusal,
    testing::Values(Refusal{{}, "url is required"},
                    Refusal{{"http://127.0.0.1:1/"}, "is not a relay URL"},
                    Refusal{{kUrl, "--cert-hash", "abc"}, "is not a SHA-256 hash"},
                    Refusal{{kUrl, "--cert-hash", kHash + "aa"}, "is not a SHA-256 hash"},
                    Refusal{{kUrl, "--cert-hash", std::string(64, 'g')}, "is not a SHA-256 hash"},
                    Refusal{{kUrl, "--name", "a-name-of-16-chr"}, "longer than 15 bytes"},
                    Refusal{{kUrl, "--name", "a/b"}, "may not contain"},
                    Refusal{{kUrl, "--netns", ".."}, "is not a namespace name"},
                    Refusal{{kUrl, "--netns", ""}, "needs a namespace name"},
                    Refusal{{kUrl, "--prefix-length", "0"}, "--prefix-length"},
                    Refusal{{kUrl, "--prefix-length", "33"}, "--prefix-length"},
                    Refusal{{kUrl, "--mtu", "67"}, "--mtu"},
                    Refusal{{kUrl, "--mtu", "65536"}, "--mtu"},
                    Refusal{{kUrl, "--log-level", "loud"}, "is not one of"},
                    Refusal{{kUrl, "--set-address", "--keep-mac"}, "the guest behind"},
                    Refusal{{kUrl, "--unknown"}, "--unknown"}));

}  // namespace
}  // namespace torvane::tap

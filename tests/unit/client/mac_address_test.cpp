/*
 * Checks how a MAC address is derived from a time, a process id and a URL. The parts are tested
 * singly, the URL hash, the seed that combines it with time and pid, and the clock conversion, and
 * together through a table of inputs with expected bytes and text.
 */
#include "client/mac_address.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "../common/case_name.hpp"

namespace torvane::client {
namespace {

struct MacCase {
  const char* name;
  std::uint64_t time_ns;
  std::uint32_t pid;
  std::string url;
  MacAddress expected;
  const char* text;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name for a failing
// parameter.
void PrintTo(const MacCase& c, std::ostream* out) { *out << c.name; }

class MacAddressDerivation : public testing::TestWithParam<MacCase> {};

TEST_P(MacAddressDerivation, GivesTheExpectedBytesAndText) {
  const MacCase& c = GetParam();
  const MacAddress mac = derive_mac_address(c.time_ns, c.pid, c.url);
  EXPECT_EQ(mac, c.expected);
  EXPECT_EQ(format_mac_address(mac), c.text);
}

// In abc_pid1234 the pid, 0x04D2, is shifted up 32 bits and gives bytes 04 d2. The hash of "abc"
// is 0x17862: its bits 16..23 give 01, its lowest byte gives 62, and the 78 between them is
// dropped.
INSTANTIATE_TEST_SUITE_P(
    Examples, MacAddressDerivation,
    testing::Values(
        MacCase{"abc_pid1234",
                0,
                1234,
                "abc",
                {0x52, 0x54, 0x04, 0xd2, 0x01, 0x62},
                "52:54:04:d2:01:62"},
        MacCase{"abc_pid0", 0, 0, "abc", {0x52, 0x54, 0x00, 0x00, 0x01, 0x62}, "52:54:00:00:01:62"},
        MacCase{"empty_url", 0, 0, "", {0x52, 0x54, 0x00, 0x00, 0x00, 0x00}, "52:54:00:00:00:00"},
        // Bits 8..15, 24..31 and 48..63 of the seed are not used.
        MacCase{"unused_bits",
                0xFFFF'0000'FF00'FF00ULL,
                0,
                "",
                {0x52, 0x54, 0, 0, 0, 0},
                "52:54:00:00:00:00"},
        // The time reaches bytes 2 to 5; each used bit lands where it should.
        MacCase{"time_bits",
                0x0000'AB12'00CD'00EFULL,
                0,
                "",
                {0x52, 0x54, 0xAB, 0x12, 0xCD, 0xEF},
                "52:54:ab:12:cd:ef"},
        // The pid reaches bytes 2 and 3 only, and is xor-ed with the other parts.
        MacCase{"pid_xor_time",
                0x0000'00FF'0000'0000ULL,
                0xFFFF'FFFF,
                "",
                {0x52, 0x54, 0xFF, 0x00, 0x00, 0x00},
                "52:54:ff:00:00:00"}),
    testing_support::CaseName{});

TEST(UrlHash, MatchesWorkedValues) {
  EXPECT_EQ(url_hash(""), 0u);
  EXPECT_EQ(url_hash("abc"), 96354u);
  // Needs 47 bits, so a hash kept in 32 bits would fail here.
  EXPECT_EQ(url_hash("abcdefghi"), 85517489010789u);
  EXPECT_EQ(url_hash("abcdefghi"), 0x4DC7178DF865u);
  // Overflows 64 bits; the value is taken modulo 2^64.
  EXPECT_EQ(url_hash("abcdefghijklmnopq"), 0x1C081729E30C3069u);
  // Bytes above 127 count as 128..255, never as negative chars.
  EXPECT_EQ(url_hash("\xC3\xA9"), 6214u);
  // Equals the line above only if the compiler stores the literal as UTF-8, C3 A9: 195 * 31 + 169
  // = 6214.
  EXPECT_EQ(url_hash("é"), 6214u);
}

TEST(MacSeed, CombinesHashTimeAndShiftedPid) {
  EXPECT_EQ(mac_seed(0, 1234, "abc"), 0x0000'04D2'0001'7862ULL);
  // A time equal to the hash cancels it, which shows that the parts are xor-ed and not added.
  EXPECT_EQ(mac_seed(0x0001'7862, 0, "abc"), 0u);
}

TEST(MacAddress, SameInputsGiveSameAddressAndTimeSeparatesThem) {
  EXPECT_EQ(derive_mac_address(42, 7, "https://relay/"),
            derive_mac_address(42, 7, "https://relay/"));
  // 42 and 43 differ in bit 0, which lands in the last address byte.
  EXPECT_NE(derive_mac_address(42, 7, "https://relay/"),
            derive_mac_address(43, 7, "https://relay/"));
}

TEST(NanosecondsSinceEpoch, CountsWholeSecondsAndTheirNanoseconds) {
  using namespace std::chrono;
  // The cast is needed where the system clock ticks more coarsely than nanoseconds, as no implicit
  // conversion exists there.
  const system_clock::time_point t{
      duration_cast<system_clock::duration>(seconds(3) + nanoseconds(7))};
  EXPECT_EQ(nanoseconds_since_epoch(t), 3'000'000'007u);
  EXPECT_EQ(nanoseconds_since_epoch(system_clock::time_point{}), 0u);
}

TEST(NanosecondsSinceEpoch, ClockBeforeEpochGivesZero) {
  using namespace std::chrono;
  EXPECT_EQ(nanoseconds_since_epoch(system_clock::time_point{} - seconds(1)), 0u);
  // The nearest miss: cut to whole seconds, this time would no longer look negative.
  EXPECT_EQ(nanoseconds_since_epoch(system_clock::time_point{} - nanoseconds(1)), 0u);
}

}  // namespace
}  // namespace torvane::client

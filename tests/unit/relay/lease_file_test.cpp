/*
 * Checks the JSON text in which leases are stored, by passing leases through encode_leases and
 * decode_leases and by feeding the decoder damaged text. Encoding and decoding must give back the
 * same leases in the same order, with times cut to whole seconds. Decoding is all or nothing: one
 * bad entry refuses the whole text, even after a good one, and the error names the first fault.
 */
#include "relay/lease_file.hpp"

#include <gtest/gtest.h>

namespace torvane::relay {
namespace {

using std::chrono::seconds;

TEST(LeaseFile, RoundTripKeepsEveryLeaseInOrder) {
  const std::vector<Lease> leases{
      {{0x52, 0x54, 0x00, 0xab, 0xcd, 0xef}, {10, 0, 0, 2}, WallClock::time_point(seconds(1))},
      {{0x52, 0x54, 0xff, 0x00, 0x01, 0x02},
       {192, 168, 200, 254},
       WallClock::time_point(seconds(1'767'225'600))},
  };
  const std::string text = encode_leases(leases);
  // The round trip alone would pass if both functions changed together. This pins the text itself:
  // the key order, no spaces, lower-case hex pairs with leading zeros, and the expiry as a bare
  // number.
  EXPECT_NE(text.find(R"("mac":"52:54:00:ab:cd:ef","address":"10.0.0.2","expires":1)"),
            std::string::npos)
      << text;
  const auto decoded = decode_leases(text);
  ASSERT_TRUE(decoded.ok()) << decoded.error().text;
  EXPECT_EQ(decoded.value(), leases);
}

TEST(LeaseFile, NoLeasesIsAFileToo) {
  // An empty list must still encode to a full document, since the decoder refuses empty text as
  // not JSON.
  const auto decoded = decode_leases(encode_leases({}));
  ASSERT_TRUE(decoded.ok()) << decoded.error().text;
  EXPECT_TRUE(decoded.value().empty());
}

TEST(LeaseFile, TimesAreWholeSecondsSinceTheEpoch) {
  // At 999 ms past the second, rounding to the nearest would give 1'800'000'001; the expected
  // value shows that the fraction is dropped.
  const auto at = WallClock::time_point(seconds(1'800'000'000)) + std::chrono::milliseconds(999);
  const auto decoded =
      decode_leases(encode_leases({{{0x52, 0x54, 0, 0, 0, 1}, {10, 0, 0, 2}, at}}));
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(decoded.value().at(0).expires, WallClock::time_point(seconds(1'800'000'000)));
}

TEST(LeaseFile, RefusesWhatItDidNotWriteWithTheFirstFault) {
  // Puts a valid lease before the one under test. The messages count from 1, so the fault is
  // reported in "lease 2", and the good first entry does not rescue the file.
  const auto lease = [](const std::string& fields) {
    return R"({"version":1,"leases":[{"mac":"52:54:00:00:00:01","address":"10.0.0.2","expires":5},)" +
           fields + "]}";
  };
  // The rows go from the outside in: JSON syntax, the top-level object, the version, the array,
  // then the fields of one lease. A string or 1.5 is not a count of seconds at all, while -1 and
  // 99999999999 are whole numbers outside the accepted range, and the two get different messages.
  const std::pair<std::string, const char*> cases[] = {
      {"", "not JSON"},
      {"{\"version\":1,\"leases\":[", "not JSON"},
      {"[]", "not a JSON object"},
      {R"({"leases":[]})", "no \"version\": 1"},
      {R"({"version":2,"leases":[]})", "no \"version\": 1"},
      {R"({"version":1})", "no \"leases\" array"},
      {R"({"version":1,"leases":{}})", "no \"leases\" array"},
      {lease("7"), "lease 2: not an object"},
      {lease(R"({"address":"10.0.0.3","expires":5})"), "lease 2: no \"mac\" text"},
      {lease(R"({"mac":"52:54:00:00:00:02","expires":5})"), "lease 2: no \"address\" text"},
      {lease(R"({"mac":"52:54:00:00:00:02","address":"10.0.0.3"})"),
       "lease 2: no \"expires\" seconds"},
      {lease(R"({"mac":"52:54:00:00:00:02","address":"10.0.0.3","expires":"5"})"),
       "lease 2: no \"expires\" seconds"},
      {lease(R"({"mac":"52:54:00:00:00:02","address":"10.0.0.3","expires":1.5})"),
       "lease 2: no \"expires\" seconds"},
      {lease(R"({"mac":"52:54:00:00:00:02","address":"10.0.0.3","expires":-1})"),
       "lease 2: \"expires\" out of range"},
      {lease(R"({"mac":"52:54:00:00:00:02","address":"10.0.0.3","expires":99999999999})"),
       "lease 2: \"expires\" out of range"},
      {lease(R"({"mac":"52-54-00-00-00-02","address":"10.0.0.3","expires":5})"),
       "lease 2: \"mac\" is not six hex pairs"},
      {lease(R"({"mac":"52:54:00:00:00","address":"10.0.0.3","expires":5})"),
       "lease 2: \"mac\" is not six hex pairs"},
      {lease(R"({"mac":"52:54:00:00:00:0g","address":"10.0.0.3","expires":5})"),
       "lease 2: \"mac\" is not six hex pairs"},
      {lease(R"({"mac":"52:54:00:00:00:02","address":"10.0.0.256","expires":5})"),
       "lease 2: \"address\" is not a dotted IPv4 address"},
      {lease(R"({"mac":"52:54:00:00:00:02","address":"10.0.3","expires":5})"),
       "lease 2: \"address\" is not a dotted IPv4 address"},
  };
  for (const auto& [text, reason] : cases) {
    SCOPED_TRACE(text);
    const auto decoded = decode_leases(text);
    ASSERT_FALSE(decoded.ok());
    EXPECT_NE(decoded.error().text.find(reason), std::string::npos) << decoded.error().text;
  }
}

}  // namespace
}  // namespace torvane::relay

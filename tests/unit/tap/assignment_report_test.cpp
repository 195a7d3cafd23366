/*
 * Pins the exact text of the two reports made from an Assignment, a sentence for a person and a
 * line of JSON. The tests change copies of kPlain, so it stays the baseline with no prefix set.
 */
#include "tap/assignment_report.hpp"

#include <gtest/gtest.h>

namespace torvane::tap {
namespace {

const Assignment kPlain{"tv0", {0x52, 0x54, 0x0a, 0xbc, 0x01, 0xff}, {10, 0, 0, 2}, std::nullopt};

TEST(AssignmentReport, ThePersonsLineNamesInterfaceMacAndAddress) {
  EXPECT_EQ(describe_assignment(kPlain), "tv0 (52:54:0a:bc:01:ff) was assigned 10.0.0.2");
  Assignment set = kPlain;
  set.prefix_length_set = 24;
  EXPECT_EQ(describe_assignment(set),
            "tv0 (52:54:0a:bc:01:ff) was assigned 10.0.0.2, set as 10.0.0.2/24");
}

TEST(AssignmentReport, TheJsonLineCarriesThePrefixOnlyWhenTheAddressWasSet) {
  EXPECT_EQ(assignment_json(kPlain),
            R"({"interface":"tv0","mac":"52:54:0a:bc:01:ff","address":"10.0.0.2"})");
  Assignment set = kPlain;
  set.prefix_length_set = 16;
  EXPECT_EQ(
      assignment_json(set),
      R"({"interface":"tv0","mac":"52:54:0a:bc:01:ff","address":"10.0.0.2","prefixLength":16})");
}

TEST(AssignmentReport, QuotesAndControlBytesInANameAreEscaped) {
  Assignment odd = kPlain;
  odd.interface_name = "a\"b\\c\x01";
  // rfind from position 0 can match only at the start, so this checks a prefix and leaves the
  // MAC's value and the address out.
  EXPECT_EQ(assignment_json(odd).rfind(R"({"interface":"a\"b\\c\u0001","mac":)", 0), 0u)
      << assignment_json(odd);
}

}  // namespace
}  // namespace torvane::tap

/*
 * Pins the exact text of the outgoing control messages and the rules for reading the incoming one.
 * Register and Heartbeat datagrams are compared byte for byte, with a leading type byte of 0x00.
 * parse_assigned is handed the text without that byte and is expected to search for fixed patterns
 * instead of parsing JSON, which the table of accepted and refused texts spells out. Its result
 * has two levels: whether the message was recognised, and whether it held a usable address.
 */
#include "protocol/control.hpp"

#include <gtest/gtest.h>

#include <string>

#include "../common/case_name.hpp"

namespace torvane::protocol {
namespace {

using Address = std::array<std::uint8_t, 4>;

// The view borrows the string's storage, so the string must outlive it. Passing the size keeps a
// zero byte from ending the text early.
std::span<const std::uint8_t> as_bytes(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Needs at least one byte, since begin() + 1 on an empty datagram would lie past its end. The
// caller asserts the size first.
std::string after_type_byte(const Bytes& datagram) {
  return std::string(datagram.begin() + 1, datagram.end());
}

struct RegisterCase {
  const char* name;
  std::array<std::uint8_t, 6> mac;
  std::string text;
  // One type byte plus the text, so it grows with the number of digits: six one-digit values give
  // 1 + 39 = 40, six three-digit values 1 + 51 = 52.
  std::size_t datagram_size;
};

void PrintTo(const RegisterCase& c, std::ostream* out) { *out << c.name; }

class RegisterMessage : public testing::TestWithParam<RegisterCase> {};

// Each byte becomes a plain decimal number without padding, so 0x0A is written as 10 and 0x00 as
// 0.
TEST_P(RegisterMessage, WritesTheMacBytesInDecimal) {
  const auto& [name, mac, text, datagram_size] = GetParam();
  const Bytes datagram = make_register(mac);
  // Stops on a wrong size, before datagram[0] is read.
  ASSERT_EQ(datagram.size(), datagram_size);
  EXPECT_EQ(datagram[0], 0x00);
  EXPECT_EQ(after_type_byte(datagram), text);
}

INSTANTIATE_TEST_SUITE_P(
    Control, RegisterMessage,
    testing::Values(RegisterCase{"Ordinary",
                                 {0x52, 0x54, 0x00, 0x0A, 0xFF, 0x01},
                                 R"({"type":"Register","mac":[82,84,0,10,255,1]})",
                                 45},
                    RegisterCase{"AllZero",
                                 {0, 0, 0, 0, 0, 0},
                                 R"({"type":"Register","mac":[0,0,0,0,0,0]})",
                                 40},
                    RegisterCase{"AllOnes",
                                 {255, 255, 255, 255, 255, 255},
                                 R"({"type":"Register","mac":[255,255,255,255,255,255]})",
                                 52},
                    RegisterCase{"OneTwoAndThreeDigits",
                                 {9, 99, 100, 1, 20, 200},
                                 R"({"type":"Register","mac":[9,99,100,1,20,200]})",
                                 46}),
    testing_support::CaseName{});

TEST(HeartbeatMessage, IsTheFixedTwentyOneBytes) {
  // The whole datagram is fixed, so any change to the text or to the type byte fails here.
  const Bytes expected = {0x00, 0x7B, 0x22, 0x74, 0x79, 0x70, 0x65, 0x22, 0x3A, 0x22, 0x48,
                          0x65, 0x61, 0x72, 0x74, 0x62, 0x65, 0x61, 0x74, 0x22, 0x7D};
  EXPECT_EQ(make_heartbeat(), expected);
}

struct AssignedCase {
  const char* name;
  std::string text;
  bool assigned;
  // Empty both for a refused message and for a recognised one without a usable address; the
  // assigned field tells the two apart.
  std::optional<Address> address;
};

void PrintTo(const AssignedCase& c, std::ostream* out) { *out << c.name; }

class ParseAssigned : public testing::TestWithParam<AssignedCase> {};

TEST_P(ParseAssigned, RecognisesThePatternsOnly) {
  const AssignedCase& c = GetParam();
  const auto result = parse_assigned(as_bytes(c.text));
  ASSERT_EQ(result.has_value(), c.assigned);
  if (result) {
    // A bad address does not turn the message down: the result is present and only its address is
    // empty.
    EXPECT_EQ(result->address, c.address);
  }
}

constexpr Address k10002{10, 0, 0, 2};
// Left without its closing brace so that rows can append further fields or broken bytes.
const std::string kAssigned = R"({"type":"Assigned")";

// Builds a message that is expected to be recognised whatever the array holds, so these rows test
// only the address. "10,0,0" becomes {"type":"Assigned","ip":[10,0,0]}, which yields no address
// because a fourth number is missing.
AssignedCase with_ip(const char* name, const std::string& array, std::optional<Address> address) {
  return {name, kAssigned + R"(,"ip":[)" + array + "]}", true, address};
}

// Matching is literal: a space after the type's colon hides the message, a space before the
// bracket hides only the address, and the first "ip":[ counts even when a later one is well
// formed. The address needs exactly four decimal numbers from 0 to 255, each allowed surrounding
// whitespace, leading zeros and one plus sign. 4294967306 is 2^32 + 10, so arithmetic that wrapped
// at 32 bits would take it for 10; it has to be refused. Likewise 010 is ten, not octal eight.
// Invalid UTF-8 refuses the whole message, even after the closing brace.
INSTANTIATE_TEST_SUITE_P(
    Control, ParseAssigned,
    testing::Values(
        // Recognising the message.
        AssignedCase{"NoAddress", R"({"type":"Assigned"})", true, std::nullopt},
        AssignedCase{"Plain", R"({"type":"Assigned","ip":[10,0,0,2]})", true, k10002},
        AssignedCase{"SpaceAfterColon", R"({"type": "Assigned","ip":[10,0,0,2]})", false,
                     std::nullopt},
        AssignedCase{"SpaceBeforeBracket", R"({"type":"Assigned","ip": [10,0,0,2]})", true,
                     std::nullopt},
        AssignedCase{"EmptyText", "", false, std::nullopt},
        AssignedCase{"Heartbeat", R"({"type":"Heartbeat"})", false, std::nullopt},
        AssignedCase{"Register", R"({"type":"Register","mac":[82,84,0,0,0,1]})", false,
                     std::nullopt},
        AssignedCase{"InsideStringValue", R"({"type":"Log","msg":"x "type":"Assigned" y"})", true,
                     std::nullopt},
        AssignedCase{"NestedAndAddressFirst", R"({"ip":[1,2,3,4],"inner":{"type":"Assigned"}})",
                     true, Address{1, 2, 3, 4}},
        AssignedCase{"WhitespaceInsidePattern", R"({"type":"Assigned","ip" :[10,0,0,2]})", true,
                     std::nullopt},
        // Strict UTF-8: any bad sequence anywhere ignores the whole message.
        AssignedCase{"InvalidByteFF", kAssigned + ",\"x\":\"\xFF\"}", false, std::nullopt},
        AssignedCase{"LoneContinuation", kAssigned + "\x80}", false, std::nullopt},
        AssignedCase{"OverlongTwoBytes", kAssigned + "\xC0\xAF}", false, std::nullopt},
        AssignedCase{"OverlongC1", kAssigned + "\xC1\xBF}", false, std::nullopt},
        AssignedCase{"OverlongThreeBytes", kAssigned + "\xE0\x80\xAF}", false, std::nullopt},
        AssignedCase{"OverlongFourBytes", kAssigned + "\xF0\x8F\xBF\xBF}", false, std::nullopt},
        AssignedCase{"Surrogate", kAssigned + "\xED\xA0\x80}", false, std::nullopt},
        AssignedCase{"AboveMaximum", kAssigned + "\xF4\x90\x80\x80}", false, std::nullopt},
        AssignedCase{"LeadF5", kAssigned + "\xF5\x80\x80\x80}", false, std::nullopt},
        AssignedCase{"TruncatedAtEnd", kAssigned + "}\xE2\x82", false, std::nullopt},
        AssignedCase{"TruncatedInside", kAssigned + "\xE2\x82}", false, std::nullopt},
        AssignedCase{"InvalidInsideAddress",
                     kAssigned + ",\"ip\":[10,0,0,\xC0\x80"
                                 "2]}",
                     false, std::nullopt},
        AssignedCase{"ValidMultibyte",
                     kAssigned + ",\"n\":\"\xC3\xA9\xEF\xBF\xBF\xED\x9F\xBF\xF4\x8F\xBF\xBF\"," +
                         "\"ip\":[10,0,0,2]}",
                     true, k10002},
        // Which text is the address.
        AssignedCase{"FirstAddressPatternCounts", kAssigned + R"(,"ip":[1,2,3],"ip":[4,5,6,7]})",
                     true, std::nullopt},
        AssignedCase{"NoClosingBracket", kAssigned + R"(,"ip":[10,0,0,2})", true, std::nullopt},
        AssignedCase{"FirstBracketAfterPattern", kAssigned + R"(,"ip":[10,0,0,2],"x":[9]})", true,
                     k10002},
        // The numbers.
        with_ip("Spaces", "10, 0, 0, 2", k10002), with_ip("Above255", "10,0,0,256", std::nullopt),
        with_ip("ThreePieces", "10,0,0", std::nullopt),
        with_ip("TrailingComma", "10,0,0,2,", std::nullopt),
        with_ip("FivePieces", "10,0,0,2,5", std::nullopt), with_ip("EmptyArray", "", std::nullopt),
        with_ip("EmptyPiece", "10,,0,2", std::nullopt),
        with_ip("Negative", "-1,0,0,2", std::nullopt), with_ip("Hex", "0x0A,0,0,2", std::nullopt),
        with_ip("Quoted", "10,0,0,\"2\"", std::nullopt), with_ip("Plus", "+10,0,0,2", k10002),
        with_ip("LeadingZeros", "010,0,0,002", k10002),
        with_ip("ManyLeadingZeros", "0000000000000000010,0,0,2", k10002),
        with_ip("LongDigitRun", "99999999999999999999999,0,0,2", std::nullopt),
        with_ip("Wraps32Bits", "4294967306,0,0,2", std::nullopt),
        with_ip("Extremes", "255,0,255,0", Address{255, 0, 255, 0}),
        with_ip("OnlyPlus", "+,0,0,2", std::nullopt),
        with_ip("DoublePlus", "++10,0,0,2", std::nullopt),
        with_ip("SpaceAfterPlus", "+ 10,0,0,2", std::nullopt),
        with_ip("SpaceBeforePlus", " +10,0,0,2", k10002),
        with_ip("SpaceInsideNumber", "1 0,0,0,2", std::nullopt),
        with_ip("Decimal", "10.0,0,0,2", std::nullopt),
        with_ip("OnlySpaces", "10,0,0,  ", std::nullopt),
        with_ip("AsciiWhitespace", "\t10\n,\r0\v,\f0 , 2 ", k10002),
        with_ip("NextLineAndNoBreakSpace",
                "\xC2\x85"
                "10\xC2\xA0,0,0,2",
                k10002),
        with_ip("OghamAndEnSpaces",
                "\xE1\x9A\x80"
                "10\xE2\x80\x80,0\xE2\x80\x8A,0,2",
                k10002),
        with_ip("LineAndParagraphSeparators",
                "\xE2\x80\xA8"
                "10\xE2\x80\xA9,0,0,2",
                k10002),
        with_ip("NarrowMathAndIdeographic",
                "\xE2\x80\xAF"
                "10\xE2\x81\x9F,0,\xE3\x80\x80"
                "0,2",
                k10002),
        with_ip("ZeroWidthSpaceIsNotWhitespace",
                "\xE2\x80\x8B"
                "10,0,0,2",
                std::nullopt),
        with_ip("ByteOrderMarkIsNotWhitespace", "10\xEF\xBB\xBF,0,0,2", std::nullopt),
        with_ip("FullwidthDigit",
                "\xEF\xBC\x91"
                "0,0,0,2",
                std::nullopt)),
    testing_support::CaseName{});

}  // namespace
}  // namespace torvane::protocol

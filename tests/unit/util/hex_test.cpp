#include "util/hex.hpp"

#include <gtest/gtest.h>

#include "../common/case_name.hpp"

namespace torvane {
namespace {

TEST(DecodeHex, TakesTwoDigitsPerByteInEitherCase) {
  const auto bytes = decode_hex("00ffA0bC7e");
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ(bytes.value(), (std::vector<std::uint8_t>{0x00, 0xFF, 0xA0, 0xBC, 0x7E}));
}

TEST(DecodeHex, EmptyTextIsNoBytes) {
  const auto bytes = decode_hex("");
  ASSERT_TRUE(bytes.ok());
  EXPECT_TRUE(bytes.value().empty());
}

struct HexError {
  const char* name;
  const char* text;
  const char* error;
};

void PrintTo(const HexError& c, std::ostream* out) { *out << c.name; }

class DecodeHexError : public ::testing::TestWithParam<HexError> {};

TEST_P(DecodeHexError, SaysWhatIsWrong) {
  const auto bytes = decode_hex(GetParam().text);
  ASSERT_FALSE(bytes.ok());
  EXPECT_EQ(bytes.error().text, GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    Table, DecodeHexError,
    ::testing::Values(
        HexError{"OddLength", "abc", "Odd number of digits"},
        // The length is looked at before any character.
        HexError{"OddLengthBeforeBadCharacters", "zz zz", "Odd number of digits"},
        HexError{"OddLengthOfBadCharacters", "zzz", "Odd number of digits"},
        HexError{"BadFirstDigit", "g0", "Invalid character 'g' at position 0"},
        HexError{"BadSecondDigit", "0g", "Invalid character 'g' at position 1"},
        HexError{"BadDigitFurtherOn", "0123456789g1", "Invalid character 'g' at position 10"},
        HexError{"Space", "00 1", "Invalid character ' ' at position 2"},
        HexError{"Colon", "00:1", "Invalid character ':' at position 2"},
        HexError{"NonAsciiByte", "0\xe9", "Invalid character '\xc3\xa9' at position 1"}),
    testing_support::CaseName{});

TEST(EncodeHex, WritesLowercasePairs) {
  const std::uint8_t bytes[] = {0x00, 0x0A, 0xFF, 0x52};
  EXPECT_EQ(encode_hex(bytes, sizeof bytes), "000aff52");
}

}  // namespace
}  // namespace torvane

/*
 * Checks two functions: decode_certificate_hash, which turns hex text into a 32-byte digest or an
 * error text, and make_client_config, which builds the connection settings from an optional hash.
 * One constant of 64 hex digits feeds both groups, and the helpers derive colon-separated,
 * damaged, shortened and lengthened variants from it. The decoder is tested alone first. The
 * config tests then read the lines collected by the shared LogCapture instance, which must be
 * cleared before each of them, because they compare exact line counts.
 */
#include "session/client_config.hpp"

#include <gtest/gtest.h>

#include "../common/case_name.hpp"
#include "log_capture.hpp"

namespace torvane::session {
namespace {

using fake::LogCapture;

// Sixty-four digits for 32 bytes. The last 16 digits start in upper case, so even the plain text
// covers both cases.
constexpr const char* kDigestHex =
    "00112233445566778899aabbccddeeff0123456789abcdefFEDCBA9876543210";

Sha256Digest expected_digest() {
  return {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa,
          0xbb, 0xcc, 0xdd, 0xee, 0xff, 0x01, 0x23, 0x45, 0x67, 0x89, 0xab,
          0xcd, 0xef, 0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10};
}

// The digest as 32 pairs joined by `separator`.
std::string pairs_joined(std::string_view hex, std::string_view separator) {
  // The separator goes before each pair but the first, so 64 digits give 32 pairs and 31
  // separators, 95 characters in all.
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    if (i > 0) out += separator;
    out += hex.substr(i, 2);
  }
  return out;
}

TEST(DecodeCertificateHash, AcceptsPlainAndColonSeparatedDigitsInEitherCase) {
  for (const std::string& text :
       {std::string(kDigestHex), pairs_joined(kDigestHex, ":"), [] {
          std::string upper = pairs_joined(kDigestHex, ":");
          // std::toupper is undefined for negative values other than EOF, hence the cast to
          // unsigned char. It leaves the ':' as it is.
          for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
          return upper;
        }()}) {
    const auto digest = decode_certificate_hash(text);
    // The streamed message is evaluated only when the assertion fails, so error() isn't called on
    // a successful result.
    ASSERT_TRUE(digest.ok()) << text << ": " << digest.error().text;
    EXPECT_EQ(digest.value(), expected_digest()) << text;
  }
}

struct RejectedHash {
  const char* name;
  std::string text;
  std::string message;
};

// GoogleTest finds this through argument-dependent lookup, so it must stay in the namespace of
// RejectedHash.
void PrintTo(const RejectedHash& c, std::ostream* out) { *out << c.name; }

class DecodeCertificateHashRejects : public ::testing::TestWithParam<RejectedHash> {};

TEST_P(DecodeCertificateHashRejects, WithTheMessageToLog) {
  const auto digest = decode_certificate_hash(GetParam().text);
  ASSERT_FALSE(digest.ok());
  EXPECT_EQ(digest.error().text, GetParam().message);
}

std::string with_g_at_10() {
  std::string text(kDigestHex);
  // The length stays at 64, so the text passes the odd-count check and the character itself is
  // what gets reported.
  text[10] = 'g';
  return text;
}

// The rows also fix the order of the checks: digit count, then characters, then byte length.
// "0:0:g0" becomes "00g0", an even count that would give only 2 bytes, yet the bad character is
// what is reported.
INSTANTIATE_TEST_SUITE_P(
    Table, DecodeCertificateHashRejects,
    ::testing::Values(
        // 95 characters: the odd count is reported before the spaces.
        RejectedHash{"SpacedPairs", pairs_joined(kDigestHex, " "),
                     "[WebTransport] Invalid hex hash: Odd number of digits"},
        RejectedHash{"BadCharacter", with_g_at_10(),
                     "[WebTransport] Invalid hex hash: Invalid character 'g' at position 10"},
        // Positions count in the text after the ':' are gone.
        RejectedHash{"BadCharacterAfterColons", "0:0:g0",
                     "[WebTransport] Invalid hex hash: Invalid character 'g' at position 2"},
        RejectedHash{"OneDigitShort", std::string(kDigestHex).substr(0, 63),
                     "[WebTransport] Invalid hex hash: Odd number of digits"},
        RejectedHash{"OneByteShort", std::string(kDigestHex).substr(0, 62),
                     "[WebTransport] Hash must be 32 bytes, got 31 bytes"},
        RejectedHash{"OneByteLong", std::string(kDigestHex) + "ab",
                     "[WebTransport] Hash must be 32 bytes, got 33 bytes"},
        RejectedHash{"Empty", "", "[WebTransport] Hash must be 32 bytes, got 0 bytes"},
        RejectedHash{"OnlyColons", ":::", "[WebTransport] Hash must be 32 bytes, got 0 bytes"}),
    testing_support::CaseName{});

class MakeClientConfig : public ::testing::Test {
 protected:
  void SetUp() override { LogCapture::instance().clear(); }
};

TEST_F(MakeClientConfig, WithoutAHashUsesStandardValidationAndLogsNothing) {
  const auto config = make_client_config(std::nullopt);
  ASSERT_TRUE(config.has_value());
  // No hash leaves the pin unset rather than filled with zeros.
  EXPECT_FALSE(config->pinned_sha256.has_value());
  EXPECT_EQ(config->keep_alive, std::chrono::seconds(10));
  EXPECT_EQ(config->idle_timeout, std::chrono::seconds(30));
  EXPECT_TRUE(LogCapture::instance().lines().empty());
}

TEST_F(MakeClientConfig, PinsTheDigestAndLogsTheTextAsGiven) {
  const std::string text = pairs_joined(kDigestHex, ":");
  const auto config = make_client_config(text);
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(config->pinned_sha256, expected_digest());
  EXPECT_EQ(config->keep_alive, std::chrono::seconds(10));
  const auto lines = LogCapture::instance().lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, spdlog::level::info);
  // The logged text keeps its colons, although the decoder drops them.
  EXPECT_EQ(lines[0].text, "[WebTransport] Using certificate hash: " + text);
}

TEST_F(MakeClientConfig, ARejectedHashIsLoggedAsAnError) {
  EXPECT_FALSE(make_client_config(std::string("abc")).has_value());
  const auto lines = LogCapture::instance().lines();
  // The text is logged before it is decoded, so a rejected hash leaves two lines, the announcement
  // and then the error. "abc" has three digits and fails on the odd count.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].text, "[WebTransport] Using certificate hash: abc");
  EXPECT_EQ(lines[1].level, spdlog::level::err);
  EXPECT_EQ(lines[1].text, "[WebTransport] Invalid hex hash: Odd number of digits");
}

}  // namespace
}  // namespace torvane::session

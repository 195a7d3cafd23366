/*
 * Checks the rules for accepting a server certificate by its hash instead of by a chain of
 * issuers. Each table case generates a real certificate, hands its DER bytes and a set of hashes
 * to check_pinned_certificate, and compares the result with the expected refusal. The time is an
 * argument of the check, so the cases can sit exactly on the edge of a validity period.
 */
#include "transport/tls/certificate_check.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "../common/case_name.hpp"
#include "transport/tls/certificate.hpp"

namespace torvane::transport::tls {
namespace {

using std::chrono::days;
using std::chrono::hours;
using std::chrono::seconds;
using std::chrono::system_clock;

// A fixed time in whole seconds, the resolution of X.509 dates, so nothing is rounded at the
// edges.
const system_clock::time_point kNow = system_clock::from_time_t(1'800'000'000);

// The defaults describe a certificate that passes, and a case names only what it changes.
// Designated initializers must follow the order of these fields.
struct PinCase {
  const char* name;
  KeyType key_type = KeyType::ecdsa_p256;
  system_clock::time_point not_before = kNow - seconds(60);
  seconds validity = hours(24 * 13);
  bool wrong_pin = false;
  std::optional<std::string> refusal = std::nullopt;  // absent: accepted
};

// GoogleTest would otherwise print the struct as raw bytes.
void PrintTo(const PinCase& c, std::ostream* out) { *out << c.name; }

class PinnedCheckTable : public ::testing::TestWithParam<PinCase> {};

TEST_P(PinnedCheckTable, AppliesTheCertificateHashRules) {
  const PinCase& c = GetParam();
  CertificateOptions options;
  options.key_type = c.key_type;
  options.not_before = c.not_before;
  options.validity = c.validity;
  auto certificate = ServerCertificate::generate(options);
  ASSERT_TRUE(certificate.ok()) << certificate.error().text;

  Sha256Digest pin = certificate->leaf_sha256();
  // One flipped bit is enough to make it another hash.
  if (c.wrong_pin) pin[0] ^= 0x01;
  const Sha256Digest unrelated{};
  // The matching hash comes second, so a check that looked only at the first entry would fail.
  const std::vector<Sha256Digest> accepted{unrelated, pin};

  auto result = check_pinned_certificate(certificate->leaf_der(), accepted, kNow);
  if (c.refusal) {
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().text, *c.refusal);
  } else {
    EXPECT_TRUE(result.ok()) << result.error().text;
  }
}

// Each refused case breaks one rule and keeps the others, so its message can have only one cause.
// "expired" starts 11 days back and lasts 10, so it ended a day before kNow while staying under
// the 14-day limit. The limits are inclusive: exactly 14 days passes and one second more does not,
// and a certificate is valid in both its first and its last second.
INSTANTIATE_TEST_SUITE_P(
    Certificates, PinnedCheckTable,
    ::testing::Values(
        PinCase{.name = "right_pin"},
        PinCase{.name = "wrong_pin", .wrong_pin = true, .refusal = "certificate hash mismatch"},
        PinCase{.name = "fifteen_days",
                .validity = hours(24 * 15),
                .refusal = "certificate validity period longer than 14 days"},
        PinCase{.name = "exactly_fourteen_days", .validity = hours(24 * 14)},
        PinCase{.name = "fourteen_days_and_a_second",
                .validity = hours(24 * 14) + seconds(1),
                .refusal = "certificate validity period longer than 14 days"},
        PinCase{.name = "rsa",
                .key_type = KeyType::rsa_2048,
                .refusal = "certificate key is not ECDSA P-256"},
        PinCase{.name = "p384",
                .key_type = KeyType::ecdsa_p384,
                .refusal = "certificate key is not ECDSA P-256"},
        PinCase{.name = "expired",
                .not_before = kNow - days(11),
                .validity = hours(24 * 10),
                .refusal = "certificate expired"},
        PinCase{.name = "not_yet_valid",
                .not_before = kNow + hours(1),
                .refusal = "certificate not yet valid"},
        PinCase{.name = "valid_from_this_second", .not_before = kNow},
        PinCase{.name = "valid_until_this_second",
                .not_before = kNow - hours(24 * 10),
                .validity = hours(24 * 10)}),
    testing_support::CaseName{});

TEST(PinnedCheck, AnEmptySetAcceptsNothing) {
  auto certificate = ServerCertificate::generate();
  ASSERT_TRUE(certificate.ok());
  // The real clock will do, because a certificate generated with defaults is already valid.
  auto result = check_pinned_certificate(certificate->leaf_der(), {}, system_clock::now());
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().text, "certificate hash mismatch");
}

TEST(PinnedCheck, GarbageWhoseHashIsPinnedIsStillRefused) {
  const std::vector<std::uint8_t> garbage{0x30, 0x03, 0x01, 0x02, 0x03};
  // The hash matches, so only the parsing step is left to refuse these bytes.
  const std::vector<Sha256Digest> accepted{sha256(garbage)};
  auto result = check_pinned_certificate(garbage, accepted, system_clock::now());
  ASSERT_FALSE(result.ok());
  EXPECT_NE(result.error().text.find("certificate cannot be parsed"), std::string::npos);
}

}  // namespace
}  // namespace torvane::transport::tls

// Stateless reset tokens and packets, without sockets: the derivation, the size rules, and what
// the packet looks like to the client that receives it.

#include "transport/quic/stateless_reset.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <set>
#include <string_view>

#include "transport/tls/digest.hpp"
#include "util/hex.hpp"

namespace torvane::transport::quic {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

StatelessResetSecret secret_filled_with(std::uint8_t value) {
  StatelessResetSecret secret;
  secret.fill(value);
  return secret;
}

// The first byte is the seed times 31 modulo 256. As 31 is odd, no two seeds share it, so
// different seeds always give different IDs; seed 9 gives 279, stored as 23.
Bytes connection_id(std::uint8_t seed) {
  Bytes id(16);
  for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(seed * 31 + i);
  return id;
}

// RFC 4231, test case 2: the keyed hash the tokens are cut from is the standard one.
TEST(StatelessResetToken, IsTheStandardHmacSha256CutTo16Bytes) {
  const auto mac = tls::hmac_sha256(bytes_of("Jefe"), bytes_of("what do ya want for nothing?"));
  EXPECT_EQ(encode_hex(mac.data(), mac.size()),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");

  // The published vector above pins the hash itself. This half pins how it is used: the secret is
  // the key, the ID is the message, and the token is the front of the 32-byte result. Swapping the
  // two arguments or cutting from the back would fail here.
  const auto secret = secret_filled_with(7);
  const Bytes id = connection_id(1);
  const auto full = tls::hmac_sha256(secret, id);
  const StatelessResetToken token = stateless_reset_token(secret, id);
  EXPECT_TRUE(std::equal(token.begin(), token.end(), full.begin()));
}

// A restarted server has nothing but its secret and the ID in the packet, so the derivation must
// not depend on anything else, or the client would not recognise the token.
TEST(StatelessResetToken, SameSecretAndIdGiveTheSameToken) {
  EXPECT_EQ(stateless_reset_token(secret_filled_with(7), connection_id(1)),
            stateless_reset_token(secret_filled_with(7), connection_id(1)));
}

TEST(StatelessResetToken, DifferentIdsOrSecretsGiveDifferentTokens) {
  // The set drops duplicates, so reaching the full 64 means that no two of the secret and ID pairs
  // collided.
  std::set<StatelessResetToken> tokens;
  for (std::uint8_t secret = 0; secret < 4; ++secret) {
    for (std::uint8_t id = 0; id < 16; ++id) {
      tokens.insert(stateless_reset_token(secret_filled_with(secret), connection_id(id)));
    }
  }
  EXPECT_EQ(tokens.size(), 4u * 16u);
  // One bit of the ID is enough.
  Bytes flipped = connection_id(1);
  flipped.back() ^= 1;
  EXPECT_NE(stateless_reset_token(secret_filled_with(7), connection_id(1)),
            stateless_reset_token(secret_filled_with(7), flipped));
}

TEST(StatelessResetToken, IssuedTokensAreDerivedWithASecretAndRandomWithout) {
  const Bytes id = connection_id(3);
  ConnectionSettings server;
  server.stateless_reset_secret = secret_filled_with(9);
  StatelessResetToken issued{};
  // The token is written through a bare pointer, so the caller must supply room for all 16 bytes.
  ASSERT_TRUE(issue_stateless_reset_token(server, id, issued.data()));
  EXPECT_EQ(issued, stateless_reset_token(*server.stateless_reset_secret, id));

  // Default settings carry no secret. Asking twice for the same ID shows the difference: a derived
  // token would repeat, a random one does not.
  const ConnectionSettings client;
  StatelessResetToken first{};
  StatelessResetToken second{};
  ASSERT_TRUE(issue_stateless_reset_token(client, id, first.data()));
  ASSERT_TRUE(issue_stateless_reset_token(client, id, second.data()));
  EXPECT_NE(first, second);
}

TEST(StatelessResetSecret, RandomSecretsDiffer) {
  EXPECT_NE(random_stateless_reset_secret(), random_stateless_reset_secret());
}

struct SizeCase {
  std::size_t trigger;
  std::size_t id_length;
  std::size_t reset;  // 0: no reset
};

// gtest finds this by argument-dependent lookup, so it has to stay in the same namespace as
// SizeCase.
void PrintTo(const SizeCase& c, std::ostream* out) {
  *out << c.trigger << "-byte packet to a " << c.id_length << "-byte ID";
}

class StatelessResetSize : public ::testing::TestWithParam<SizeCase> {};

TEST_P(StatelessResetSize, IsSmallerThanTheTriggerAndNeverBelowTheMinimum) {
  const SizeCase& c = GetParam();
  // The size rule and the writer are held to the same number, with an empty packet standing for no
  // reset. Since an answer is strictly smaller than its trigger, two endpoints resetting each
  // other run dry: with 16-byte IDs 43 is answered with 42, and so on down to 37 with 36, which
  // gets nothing.
  EXPECT_EQ(stateless_reset_size(c.trigger, c.id_length), c.reset);
  const auto reset = write_stateless_reset(StatelessResetToken{}, c.trigger, c.id_length);
  EXPECT_EQ(reset.size(), c.reset);
  if (c.reset != 0) {
    EXPECT_LT(reset.size(), c.trigger);
    EXPECT_GE(reset.size(), kMinStatelessResetSize);
  }
}

// Our IDs are 16 bytes, so a real short-header packet to us has at least 1 + 16 + 4 + 16 = 37.
INSTANTIATE_TEST_SUITE_P(
    Sizes, StatelessResetSize,
    ::testing::Values(SizeCase{0, 16, 0}, SizeCase{21, 16, 0}, SizeCase{36, 16, 0},
                      SizeCase{37, 16, 36}, SizeCase{43, 16, 42}, SizeCase{44, 16, 43},
                      SizeCase{45, 16, 43}, SizeCase{1200, 16, 43}, SizeCase{65527, 16, 43},
                      // Zero-length IDs: the 21-byte minimum decides.
                      SizeCase{21, 0, 0}, SizeCase{22, 0, 21}, SizeCase{30, 0, 29},
                      SizeCase{57, 20, 43}, SizeCase{41, 20, 40}, SizeCase{40, 20, 0}),
    [](const ::testing::TestParamInfo<SizeCase>& info) {
      // Test names may hold only letters, digits and underscores and must be unique, so no two
      // rows can share both trigger and ID length.
      return "trigger_" + std::to_string(info.param.trigger) + "_id_" +
             std::to_string(info.param.id_length);
    });

TEST(StatelessResetPacket, LooksLikeAShortHeaderPacketEndingInTheToken) {
  const StatelessResetToken token = stateless_reset_token(secret_filled_with(5), connection_id(2));
  const auto reset = write_stateless_reset(token, 1200, 16);
  ASSERT_EQ(reset.size(), kLargestStatelessResetSize);
  EXPECT_EQ(reset[0] & 0x80, 0) << "short header";
  EXPECT_EQ(reset[0] & 0x40, 0x40) << "fixed bit";
  // A client compares the last 16 bytes with the token it holds.
  EXPECT_TRUE(std::equal(token.begin(), token.end(), reset.end() - token.size()));
}

TEST(StatelessResetPacket, TheBytesBeforeTheTokenAreUnpredictable) {
  const StatelessResetToken token{};
  const auto first = write_stateless_reset(token, 1200, 16);
  const auto second = write_stateless_reset(token, 1200, 16);
  // This must be an ASSERT: the comparison below takes no end for the second packet and would read
  // past it if it were shorter.
  ASSERT_EQ(first.size(), second.size());
  // The first byte is left out because its header bits are fixed, and the token because it is the
  // same in both. Of 43 bytes that leaves 26 to differ.
  EXPECT_FALSE(std::equal(first.begin() + 1, first.end() - token.size(), second.begin() + 1));
}

}  // namespace
}  // namespace torvane::transport::quic

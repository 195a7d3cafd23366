/*
 * Derives or draws the tokens that go with connection IDs, and builds the reset packets that end
 * in them. The size is settled first: stateless_reset_size decides whether a packet gets an answer
 * at all, and write_stateless_reset fills exactly that many bytes. An empty vector means that
 * nothing is to be sent.
 */
#include "transport/quic/stateless_reset.hpp"

#include <gnutls/crypto.h>

#include <algorithm>
#include <cstring>

#include "transport/tls/digest.hpp"

namespace torvane::transport::quic {

// The same secret and ID give the same token in every run, which is what lets a restarted server
// answer for IDs it no longer remembers. The token is the first 16 of the MAC's 32 bytes.
StatelessResetToken stateless_reset_token(const StatelessResetSecret& secret,
                                          std::span<const std::uint8_t> connection_id) {
  const tls::Sha256Digest mac = tls::hmac_sha256(secret, connection_id);
  StatelessResetToken token{};
  std::copy_n(mac.begin(), token.size(), token.begin());
  return token;
}

StatelessResetSecret random_stateless_reset_secret() {
  StatelessResetSecret secret{};
  // GNUTLS_RND_KEY: this is key material, drawn from the strongest generator.
  gnutls_rnd(GNUTLS_RND_KEY, secret.data(), secret.size());
  return secret;
}

// `token` must have room for NGTCP2_STATELESS_RESET_TOKENLEN bytes. Only the random branch can
// return false.
bool issue_stateless_reset_token(const ConnectionSettings& settings,
                                 std::span<const std::uint8_t> connection_id, std::uint8_t* token) {
  if (!settings.stateless_reset_secret) {
    return gnutls_rnd(GNUTLS_RND_RANDOM, token, NGTCP2_STATELESS_RESET_TOKENLEN) == 0;
  }
  const StatelessResetToken derived =
      stateless_reset_token(*settings.stateless_reset_secret, connection_id);
  std::memcpy(token, derived.data(), derived.size());
  return true;
}

std::size_t stateless_reset_size(std::size_t trigger_size, std::size_t connection_id_length) {
  // This also keeps `trigger_size - 1` from wrapping at zero. With 8-byte IDs the limit is 29: a
  // 28-byte packet gets nothing, a 29-byte one a 28-byte reset, and a 1200-byte one the 43-byte
  // maximum.
  if (trigger_size < smallest_short_header_packet(connection_id_length)) return 0;
  // One byte shorter than the trigger: a reset answering a reset is shorter again, so a loop
  // between two endpoints ends once the size falls below a short-header packet's.
  const std::size_t size = std::min(trigger_size - 1, kLargestStatelessResetSize);
  // Matters only for zero-length IDs, where a 21-byte trigger passes the first check but leaves 20
  // bytes.
  return size < kMinStatelessResetSize ? 0 : size;
}

std::vector<std::uint8_t> write_stateless_reset(const StatelessResetToken& token,
                                                std::size_t trigger_size,
                                                std::size_t connection_id_length) {
  const std::size_t size = stateless_reset_size(trigger_size, connection_id_length);
  if (size == 0) return {};
  // Cannot underflow: a nonzero size is at least 21 and the token takes 16, so 5 to 27 random
  // bytes remain.
  std::vector<std::uint8_t> unpredictable(size - token.size());
  if (gnutls_rnd(GNUTLS_RND_NONCE, unpredictable.data(), unpredictable.size()) != 0) return {};
  std::vector<std::uint8_t> out(size);
  const ngtcp2_ssize written = ngtcp2_pkt_write_stateless_reset(
      out.data(), out.size(), token.data(), unpredictable.data(), unpredictable.size());
  if (written != static_cast<ngtcp2_ssize>(size)) return {};
  return out;
}

}  // namespace torvane::transport::quic

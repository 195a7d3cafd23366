/*
 * Makes and checks the tokens of the Retry exchange through ngtcp2's crypto helpers. write_retry
 * seals the client's address, its first connection ID and the time into a token and wraps that in
 * a packet; verify_retry_token opens the token when the client returns and gives back that first
 * ID. Both calls need the same secret and times from the same clock.
 */
#include "transport/quic/address_validation.hpp"

#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include "transport/quic/connection_core.hpp"

namespace torvane::transport::quic::detail {

namespace {

// Tokens carry the time they were issued; only this process reads them, so its monotonic clock
// is the one to count in.
ngtcp2_tstamp timestamp(std::chrono::steady_clock::time_point time) {
  // ngtcp2 counts timestamps and durations in nanoseconds.
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count());
}

// The pointer refers into the endpoint, which must outlive its use.
const ngtcp2_sockaddr* address_of(const asio::ip::udp::endpoint& endpoint) {
  return reinterpret_cast<const ngtcp2_sockaddr*>(endpoint.data());
}

ngtcp2_socklen length_of(const asio::ip::udp::endpoint& endpoint) {
  return static_cast<ngtcp2_socklen>(endpoint.size());
}

}  // namespace

RetrySecret random_retry_secret() {
  RetrySecret secret{};
  if (gnutls_rnd(GNUTLS_RND_KEY, secret.data(), secret.size()) != 0) {
    // Without random bytes no secret is safe: an all-zero one would let anybody forge tokens.
    std::abort();
  }
  return secret;
}

bool carries_retry_token(const ngtcp2_pkt_hd& initial) {
  // The length is tested first, since an empty token has no first byte to read. A match on that
  // byte only sorts tokens by kind; verify_retry_token does the cryptographic check.
  return initial.token.len > 0 && initial.token.base[0] == NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY;
}

std::vector<std::uint8_t> write_retry(const RetrySecret& secret, const ngtcp2_pkt_hd& initial,
                                      const asio::ip::udp::endpoint& from,
                                      std::chrono::steady_clock::time_point now) {
  // The client addresses its next Initial to this new ID. That is why verification passes the
  // later Initial's dcid where this function passes retry_scid.
  const ngtcp2_cid retry_scid = random_connection_id();
  std::array<std::uint8_t, NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN> token{};
  const ngtcp2_ssize token_size = ngtcp2_crypto_generate_retry_token(
      token.data(), secret.data(), secret.size(), initial.version, address_of(from),
      length_of(from), &retry_scid, &initial.dcid, timestamp(now));
  if (token_size < 0) return {};
  std::vector<std::uint8_t> packet(NGTCP2_MAX_UDP_PAYLOAD_SIZE);
  const ngtcp2_ssize written = ngtcp2_crypto_write_retry(
      packet.data(), packet.size(), initial.version, &initial.scid, &retry_scid, &initial.dcid,
      token.data(), static_cast<std::size_t>(token_size));
  if (written < 0) return {};
  // The buffer starts at the largest payload size and is cut to what was written, so its size is
  // the datagram's length.
  packet.resize(static_cast<std::size_t>(written));
  return packet;
}

std::optional<ngtcp2_cid> verify_retry_token(const RetrySecret& secret,
                                             const ngtcp2_pkt_hd& initial,
                                             const asio::ip::udp::endpoint& from,
                                             std::chrono::steady_clock::time_point now) {
  if (!carries_retry_token(initial)) return std::nullopt;
  ngtcp2_cid original{};
  // The 10 seconds become 10,000,000,000 ns, the unit of the timestamp they are compared with.
  const auto lifetime =
      std::chrono::duration_cast<std::chrono::nanoseconds>(kRetryTokenLifetime).count();
  // A wrong address, an expired time, a changed connection ID and a damaged token all end in
  // nullopt, with no hint of which it was.
  if (ngtcp2_crypto_verify_retry_token(
          &original, initial.token.base, initial.token.len, secret.data(), secret.size(),
          initial.version, address_of(from), length_of(from), &initial.dcid,
          static_cast<ngtcp2_duration>(lifetime), timestamp(now)) != 0) {
    return std::nullopt;
  }
  return original;
}

}  // namespace torvane::transport::quic::detail

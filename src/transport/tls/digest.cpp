#include "transport/tls/digest.hpp"

#include <gnutls/crypto.h>

#include "util/hex.hpp"

namespace torvane::transport::tls {

Sha256Digest sha256(std::span<const std::uint8_t> bytes) {
  Sha256Digest out{};
  // Cannot fail for SHA-256: the algorithm is always compiled into GnuTLS.
  gnutls_hash_fast(GNUTLS_DIG_SHA256, bytes.data(), bytes.size(), out.data());
  return out;
}

Sha256Digest hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message) {
  Sha256Digest out{};
  // Like the hash above, cannot fail: HMAC-SHA256 is always there and takes keys of any length.
  gnutls_hmac_fast(GNUTLS_MAC_SHA256, key.data(), key.size(), message.data(), message.size(),
                   out.data());
  return out;
}

std::string to_hex(const Sha256Digest& digest) { return encode_hex(digest.data(), digest.size()); }

}  // namespace torvane::transport::tls

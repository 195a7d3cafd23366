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

std::string to_hex(const Sha256Digest& digest) { return encode_hex(digest.data(), digest.size()); }

}  // namespace torvane::transport::tls

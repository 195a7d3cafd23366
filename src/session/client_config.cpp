/*
 * Turns the optional hash text into a connection configuration, refusing a bad hash instead of
 * falling back to an unpinned one.
 */
#include "session/client_config.hpp"

#include <algorithm>

#include "util/hex.hpp"
#include "util/log.hpp"

namespace torvane::session {

Result<Sha256Digest> decode_certificate_hash(std::string_view text) {
  // Colons are dropped wherever they stand, so "AB:CD" and "ABCD" decode alike.
  std::string digits(text);
  digits.erase(std::remove(digits.begin(), digits.end(), ':'), digits.end());

  auto bytes = decode_hex(digits);
  if (!bytes) return Error{fmt::format("[WebTransport] Invalid hex hash: {}", bytes.error().text)};

  Sha256Digest digest{};
  // Checked before the copy, which would otherwise run past the array for longer input; 32 bytes
  // means 64 hex digits.
  if (bytes->size() != digest.size()) {
    return Error{fmt::format("[WebTransport] Hash must be 32 bytes, got {} bytes", bytes->size())};
  }
  std::copy(bytes->begin(), bytes->end(), digest.begin());
  return digest;
}

std::optional<transport::ClientConfig> make_client_config(
    const std::optional<std::string>& cert_hash) {
  transport::ClientConfig config;
  config.keep_alive = std::chrono::seconds(10);
  config.idle_timeout = std::chrono::seconds(30);
  // No hash leaves the pin unset, but the timings above still apply.
  if (!cert_hash) return config;

  log::info("[WebTransport] Using certificate hash: {}", *cert_hash);
  auto digest = decode_certificate_hash(*cert_hash);
  if (!digest) {
    log::error("{}", digest.error().text);
    return std::nullopt;
  }
  config.pinned_sha256 = digest.value();
  return config;
}

}  // namespace torvane::session

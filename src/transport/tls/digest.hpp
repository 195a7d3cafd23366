#pragma once

// SHA-256 digests of certificates (what a pinned client compares and what the relay prints), and
// the keyed SHA-256 that secrets and tokens are derived with.

#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace torvane::transport::tls {

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest sha256(std::span<const std::uint8_t> bytes);

// HMAC-SHA256 of `message` under `key`.
Sha256Digest hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message);

// Lowercase hexadecimal, two digits per byte, no separators.
std::string to_hex(const Sha256Digest& digest);

}  // namespace torvane::transport::tls

#pragma once

// How a client decides whether to trust the server's certificate.
//
// Pinned: the rules of WebTransport certificate hashes. The SHA-256 of the leaf's DER must be one
// of the accepted digests, now must lie within [notBefore, notAfter], the validity period must be
// at most 14 days (exactly 14 is fine) and the key must be ECDSA on P-256. No chain or name check.
//
// Standard: the chain must lead to a trusted root (the system store unless a test substitutes its
// own anchors) and the certificate must name the host.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "transport/tls/digest.hpp"
#include "util/result.hpp"

namespace torvane::transport::tls {

struct PinnedCheck {
  std::vector<Sha256Digest> accepted;
};

struct StandardCheck {
  // Trust anchors instead of the system store, for tests: a PEM file, or PEM text.
  std::optional<std::string> trust_file;
  std::optional<std::string> trust_pem;
};

using CertificateCheck = std::variant<StandardCheck, PinnedCheck>;

inline constexpr std::chrono::seconds kMaxPinnedValidity = std::chrono::hours(24 * 14);

// The pinned rules applied to the leaf certificate's DER. The error text says which rule failed:
// "certificate hash mismatch", "certificate validity period longer than 14 days",
// "certificate expired", "certificate not yet valid", "certificate key is not ECDSA P-256".
Result<void> check_pinned_certificate(std::span<const std::uint8_t> leaf_der,
                                      std::span<const Sha256Digest> accepted,
                                      std::chrono::system_clock::time_point now);

}  // namespace torvane::transport::tls

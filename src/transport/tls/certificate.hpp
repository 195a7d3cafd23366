#pragma once

// A server certificate with its private key, held in memory as PEM: generated here for the relay
// (and for tests), or loaded from files. The leaf's DER and its SHA-256 are what a pinned client
// checks.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "transport/tls/digest.hpp"
#include "util/result.hpp"

namespace torvane::transport::tls {

enum class KeyType { ecdsa_p256, ecdsa_p384, rsa_2048 };

class ServerCertificate;

struct CertificateOptions {
  // Start of validity; absent: 60 s before now, so a peer whose clock is slightly behind accepts
  // it.
  std::optional<std::chrono::system_clock::time_point> not_before;
  // notAfter - notBefore. 13 days stays safely under the 14-day limit of certificate hashes.
  std::chrono::seconds validity = std::chrono::hours(24 * 13);
  KeyType key_type = KeyType::ecdsa_p256;
  std::string common_name = "localhost";
  std::vector<std::string> dns_names = {"localhost"};
  std::vector<std::string> ip_addresses = {"127.0.0.1", "::1"};
  // A certificate authority that can sign others (trust-store tests) rather than a TLS server.
  bool certificate_authority = false;
  // Signs the new certificate; self-signed when absent. Must outlive the call only.
  const ServerCertificate* issuer = nullptr;
};

class ServerCertificate {
 public:
  static Result<ServerCertificate> generate(const CertificateOptions& options = {});
  // The certificate PEM may hold a chain, leaf first.
  static Result<ServerCertificate> from_pem(std::string certificate_pem,
                                            std::string private_key_pem);
  static Result<ServerCertificate> load_pem_files(const std::string& certificate_path,
                                                  const std::string& private_key_path);

  const std::string& certificate_pem() const { return certificate_pem_; }
  const std::string& private_key_pem() const { return private_key_pem_; }
  std::span<const std::uint8_t> leaf_der() const { return leaf_der_; }
  const Sha256Digest& leaf_sha256() const { return leaf_sha256_; }
  std::string leaf_sha256_hex() const { return to_hex(leaf_sha256_); }
  // The leaf's validity period.
  std::chrono::system_clock::time_point not_before() const { return not_before_; }
  std::chrono::system_clock::time_point not_after() const { return not_after_; }

  // A secret for one purpose, derived from the private key: HMAC-SHA256 of `purpose` under the
  // key's DER form. Whoever holds the same key, in whatever PEM form, derives the same secret;
  // the secret tells nothing about the key, and different purposes get unrelated secrets.
  Result<Sha256Digest> secret_from_private_key(std::string_view purpose) const;

 private:
  ServerCertificate() = default;

  std::string certificate_pem_;
  std::string private_key_pem_;
  std::vector<std::uint8_t> leaf_der_;
  Sha256Digest leaf_sha256_{};
  std::chrono::system_clock::time_point not_before_{};
  std::chrono::system_clock::time_point not_after_{};
};

}  // namespace torvane::transport::tls

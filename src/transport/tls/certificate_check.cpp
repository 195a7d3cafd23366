/*
 * Applies the pinning rules to one DER certificate and returns the first rule that fails as error
 * text. The digest comparison comes first, so bytes that match no pin are never handed to the
 * parser. Validity length, current time and key type are then read from the parsed certificate.
 */
#include "transport/tls/certificate_check.hpp"

#include <algorithm>
#include <ctime>

#include "transport/tls/gnutls_handles.hpp"

namespace torvane::transport::tls {

namespace {

using std::chrono::system_clock;

bool is_ecdsa_p256(gnutls_x509_crt_t crt) {
  unsigned bits = 0;
  // The algorithm alone is not enough, since ECDSA keys exist on several curves; the curve itself
  // is read below.
  if (gnutls_x509_crt_get_pk_algorithm(crt, &bits) != GNUTLS_PK_ECDSA) return false;
  gnutls_ecc_curve_t curve = GNUTLS_ECC_CURVE_INVALID;
  OwnedDatum x;
  OwnedDatum y;
  if (gnutls_x509_crt_get_pk_ecc_raw(crt, &curve, x.out(), y.out()) < 0) return false;
  return curve == GNUTLS_ECC_CURVE_SECP256R1;
}

}  // namespace

Result<void> check_pinned_certificate(std::span<const std::uint8_t> leaf_der,
                                      std::span<const Sha256Digest> accepted,
                                      system_clock::time_point now) {
  const Sha256Digest digest = sha256(leaf_der);
  // An empty accepted list matches nothing, so every certificate is refused.
  if (std::find(accepted.begin(), accepted.end(), digest) == accepted.end()) {
    return Error{"certificate hash mismatch"};
  }

  gnutls_x509_crt_t raw = nullptr;
  if (int rv = gnutls_x509_crt_init(&raw); rv < 0) {
    return Error{gnutls_failure("certificate init", rv)};
  }
  CertificateHandle crt(raw);
  const gnutls_datum_t der{const_cast<unsigned char*>(leaf_der.data()),
                           static_cast<unsigned>(leaf_der.size())};
  if (int rv = gnutls_x509_crt_import(raw, &der, GNUTLS_X509_FMT_DER); rv < 0) {
    return Error{gnutls_failure("certificate cannot be parsed", rv)};
  }

  const std::time_t not_before = gnutls_x509_crt_get_activation_time(raw);
  const std::time_t not_after = gnutls_x509_crt_get_expiration_time(raw);
  if (not_before == static_cast<std::time_t>(-1) || not_after == static_cast<std::time_t>(-1)) {
    return Error{"certificate validity period cannot be read"};
  }
  // The limit is 1209600 s: a 13-day certificate spans 1123200 s and passes, while 1209601 s is
  // refused. This runs before the clock checks, so an expired certificate that is also too long
  // reports its length.
  if (not_after - not_before > kMaxPinnedValidity.count()) {
    return Error{"certificate validity period longer than 14 days"};
  }
  const std::time_t at = system_clock::to_time_t(now);
  // Both ends are inclusive: a time equal to not_after or not_before is accepted.
  if (at > not_after) return Error{"certificate expired"};
  if (at < not_before) return Error{"certificate not yet valid"};

  if (!is_ecdsa_p256(raw)) return Error{"certificate key is not ECDSA P-256"};
  return {};
}

}  // namespace torvane::transport::tls

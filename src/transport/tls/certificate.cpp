/*
 * Makes a certificate and private key pair, either new or read from PEM, and keeps it as text plus
 * a few values taken from the leaf. Generation creates a key, fills in the certificate fields,
 * signs last because the signature covers those fields, and exports both parts to PEM. That PEM
 * then goes through the same parsing step as files loaded from disk, so every finished object has
 * had its key matched to its leaf. GnuTLS objects live only while a function runs, and a failed
 * step returns an error instead of a partly filled certificate.
 */
#include "transport/tls/certificate.hpp"

#include <arpa/inet.h>
#include <gnutls/crypto.h>

#include <array>
#include <fstream>
#include <iterator>
#include <sstream>

#include "transport/tls/gnutls_handles.hpp"

namespace torvane::transport::tls {

namespace {

using std::chrono::system_clock;

// Borrows the string's bytes without copying, so the text must outlive the datum. The const_cast
// is needed because gnutls_datum_t holds a non-const pointer; the import calls only read through
// it.
gnutls_datum_t datum_of(const std::string& text) {
  return {reinterpret_cast<unsigned char*>(const_cast<char*>(text.data())),
          static_cast<unsigned>(text.size())};
}

Result<PrivateKeyHandle> generate_key(KeyType type) {
  gnutls_x509_privkey_t raw = nullptr;
  if (int rv = gnutls_x509_privkey_init(&raw); rv < 0) return Error{gnutls_failure("key init", rv)};
  // The handle takes over the raw key before generation can fail, so an early return releases it;
  // raw remains as a plain alias.
  PrivateKeyHandle key(raw);
  int rv = 0;
  switch (type) {
    // The macro packs the curve's identity into the bits argument, which names the exact curve
    // instead of letting GnuTLS pick one from a key size.
    case KeyType::ecdsa_p256:
      rv = gnutls_x509_privkey_generate(raw, GNUTLS_PK_ECDSA,
                                        GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0);
      break;
    case KeyType::ecdsa_p384:
      rv = gnutls_x509_privkey_generate(raw, GNUTLS_PK_ECDSA,
                                        GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP384R1), 0);
      break;
    case KeyType::rsa_2048:
      rv = gnutls_x509_privkey_generate(raw, GNUTLS_PK_RSA, 2048, 0);
      break;
  }
  if (rv < 0) return Error{gnutls_failure("key generation", rv)};
  return key;
}

Result<CertificateHandle> import_leaf(const std::string& pem) {
  gnutls_x509_crt_t raw = nullptr;
  if (int rv = gnutls_x509_crt_init(&raw); rv < 0) {
    return Error{gnutls_failure("certificate init", rv)};
  }
  CertificateHandle crt(raw);
  // With several certificates in the text, GnuTLS imports the first one: the leaf.
  const gnutls_datum_t data = datum_of(pem);
  if (int rv = gnutls_x509_crt_import(raw, &data, GNUTLS_X509_FMT_PEM); rv < 0) {
    return Error{gnutls_failure("certificate is not valid PEM", rv)};
  }
  return crt;
}

Result<PrivateKeyHandle> import_key(const std::string& pem) {
  gnutls_x509_privkey_t raw = nullptr;
  if (int rv = gnutls_x509_privkey_init(&raw); rv < 0) return Error{gnutls_failure("key init", rv)};
  PrivateKeyHandle key(raw);
  const gnutls_datum_t data = datum_of(pem);
  // import2 recognises several private key encodings by itself. No password is passed, so this
  // path is for unencrypted keys.
  if (int rv = gnutls_x509_privkey_import2(raw, &data, GNUTLS_X509_FMT_PEM, nullptr, 0); rv < 0) {
    return Error{gnutls_failure("private key is not valid PEM", rv)};
  }
  return key;
}

Result<std::vector<std::uint8_t>> export_der(gnutls_x509_crt_t crt) {
  OwnedDatum der;
  if (int rv = gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_DER, der.out()); rv < 0) {
    return Error{gnutls_failure("certificate export", rv)};
  }
  return std::vector<std::uint8_t>(der.data(), der.data() + der.size());
}

Result<std::string> export_pem(gnutls_x509_crt_t crt) {
  OwnedDatum pem;
  if (int rv = gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_PEM, pem.out()); rv < 0) {
    return Error{gnutls_failure("certificate export", rv)};
  }
  return pem.text();
}

Result<std::string> export_pem(gnutls_x509_privkey_t key) {
  OwnedDatum pem;
  if (int rv = gnutls_x509_privkey_export2(key, GNUTLS_X509_FMT_PEM, pem.out()); rv < 0) {
    return Error{gnutls_failure("private key export", rv)};
  }
  return pem.text();
}

Result<void> add_ip_address(gnutls_x509_crt_t crt, const std::string& text) {
  std::array<unsigned char, 16> raw{};
  unsigned size = 0;
  if (inet_pton(AF_INET, text.c_str(), raw.data()) == 1) {
    size = 4;
  } else if (inet_pton(AF_INET6, text.c_str(), raw.data()) == 1) {
    size = 16;
  } else {
    return Error{"not an IP address: " + text};
  }
  if (int rv = gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_IPADDRESS, raw.data(), size,
                                                    GNUTLS_FSAN_APPEND);
      rv < 0) {
    return Error{gnutls_failure("subject alternative name", rv)};
  }
  return {};
}

Result<std::vector<unsigned char>> key_id(gnutls_x509_crt_t crt) {
  // The buffer is larger than needed: GnuTLS writes a 20-byte SHA-1 and sets size to 20. The
  // resize matters because callers use the whole vector, where 44 trailing zeros would count as
  // part of the identifier.
  std::vector<unsigned char> id(64);
  size_t size = id.size();
  if (int rv = gnutls_x509_crt_get_key_id(crt, GNUTLS_KEYID_USE_SHA1, id.data(), &size); rv < 0) {
    return Error{gnutls_failure("key identifier", rv)};
  }
  id.resize(size);
  return id;
}

// Both identifiers are hashes of the public key, which GnuTLS can also compute from the private
// key, so equal identifiers mean a matching pair. Both sides must use the same hash flag, or a
// true pair would compare as different.
Result<void> key_belongs_to(gnutls_x509_privkey_t key, gnutls_x509_crt_t crt) {
  auto certificate_id = key_id(crt);
  if (!certificate_id) return certificate_id.error();
  std::vector<unsigned char> private_id(64);
  size_t size = private_id.size();
  if (int rv = gnutls_x509_privkey_get_key_id(key, GNUTLS_KEYID_USE_SHA1, private_id.data(), &size);
      rv < 0) {
    return Error{gnutls_failure("key identifier", rv)};
  }
  private_id.resize(size);
  if (private_id != certificate_id.value()) {
    return Error{"private key does not belong to the certificate"};
  }
  return {};
}

// Fills everything but the signature.
Result<void> describe(gnutls_x509_crt_t crt, gnutls_x509_privkey_t key,
                      const CertificateOptions& options) {
  // With default options and the clock at T, validity runs from T - 60 s to T - 60 s + 13 days:
  // the margin shifts the period and does not lengthen it.
  const auto not_before =
      options.not_before.value_or(system_clock::now() - std::chrono::seconds(60));
  const auto not_after = not_before + options.validity;

  std::array<unsigned char, 16> serial{};
  gnutls_rnd(GNUTLS_RND_NONCE, serial.data(), serial.size());
  serial[0] &= 0x7f;  // a positive INTEGER

  const std::string dn = "CN=" + options.common_name;
  // Each call runs only if the ones before it succeeded, so rv keeps the first failure's code.
  // set_key stores only the public half of the key.
  int rv = gnutls_x509_crt_set_version(crt, 3);
  if (rv >= 0) rv = gnutls_x509_crt_set_serial(crt, serial.data(), serial.size());
  if (rv >= 0) rv = gnutls_x509_crt_set_activation_time(crt, system_clock::to_time_t(not_before));
  if (rv >= 0) rv = gnutls_x509_crt_set_expiration_time(crt, system_clock::to_time_t(not_after));
  if (rv >= 0) rv = gnutls_x509_crt_set_dn(crt, dn.c_str(), nullptr);
  if (rv >= 0) rv = gnutls_x509_crt_set_key(crt, key);
  if (rv < 0) return Error{gnutls_failure("certificate fields", rv)};

  for (const auto& name : options.dns_names) {
    rv = gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_DNSNAME, name.data(),
                                              static_cast<unsigned>(name.size()),
                                              GNUTLS_FSAN_APPEND);
    if (rv < 0) return Error{gnutls_failure("subject alternative name", rv)};
  }
  for (const auto& address : options.ip_addresses) {
    if (auto added = add_ip_address(crt, address); !added) return added.error();
  }

  // Key encipherment is added only for an RSA server key, since ECDSA keys sign but do not
  // encrypt. The default P-256 server certificate therefore carries digital signature alone.
  unsigned usage = GNUTLS_KEY_DIGITAL_SIGNATURE;
  if (options.certificate_authority) {
    usage |= GNUTLS_KEY_KEY_CERT_SIGN | GNUTLS_KEY_CRL_SIGN;
  } else if (options.key_type == KeyType::rsa_2048) {
    usage |= GNUTLS_KEY_KEY_ENCIPHERMENT;
  }
  // The -1 means no limit on the length of the chain below an authority.
  rv = gnutls_x509_crt_set_basic_constraints(crt, options.certificate_authority ? 1 : 0, -1);
  if (rv >= 0) rv = gnutls_x509_crt_set_key_usage(crt, usage);
  if (rv >= 0 && !options.certificate_authority) {
    rv = gnutls_x509_crt_set_key_purpose_oid(crt, GNUTLS_KP_TLS_WWW_SERVER, 0);
  }
  if (rv < 0) return Error{gnutls_failure("certificate extensions", rv)};

  // The identifier is computed from the public key stored by set_key, so this cannot move above
  // that call.
  auto id = key_id(crt);
  if (!id) return id.error();
  if (rv = gnutls_x509_crt_set_subject_key_id(crt, id->data(), id->size()); rv < 0) {
    return Error{gnutls_failure("subject key identifier", rv)};
  }
  return {};
}

// An empty file gives an empty string here and is refused later, when from_pem finds no PEM in it.
Result<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error{"cannot read " + path};
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

}  // namespace

Result<ServerCertificate> ServerCertificate::generate(const CertificateOptions& options) {
  auto key = generate_key(options.key_type);
  if (!key) return key.error();

  gnutls_x509_crt_t raw = nullptr;
  if (int rv = gnutls_x509_crt_init(&raw); rv < 0) {
    return Error{gnutls_failure("certificate init", rv)};
  }
  CertificateHandle crt(raw);
  if (auto described = describe(raw, key->get(), options); !described) return described.error();

  int rv = 0;
  if (options.issuer == nullptr) {
    // The certificate is passed as its own issuer and signed with its own key, which makes it
    // self-signed.
    rv = gnutls_x509_crt_sign2(raw, raw, key->get(), GNUTLS_DIG_SHA256, 0);
  } else {
    // The issuer object holds PEM and no GnuTLS handles, so its certificate and key are parsed
    // again for this signature.
    auto issuer_crt = import_leaf(options.issuer->certificate_pem());
    if (!issuer_crt) return issuer_crt.error();
    auto issuer_key = import_key(options.issuer->private_key_pem());
    if (!issuer_key) return issuer_key.error();
    auto authority_id = key_id(issuer_crt->get());
    if (!authority_id) return authority_id.error();
    // Links the new certificate to the issuer's key and must precede signing, because the
    // signature covers extensions. On failure the signing is skipped and the shared check below
    // reports the code.
    rv = gnutls_x509_crt_set_authority_key_id(raw, authority_id->data(), authority_id->size());
    if (rv >= 0) {
      rv = gnutls_x509_crt_sign2(raw, issuer_crt->get(), issuer_key->get(), GNUTLS_DIG_SHA256, 0);
    }
  }
  if (rv < 0) return Error{gnutls_failure("certificate signing", rv)};

  auto certificate_pem = export_pem(raw);
  if (!certificate_pem) return certificate_pem.error();
  auto key_pem = export_pem(key->get());
  if (!key_pem) return key_pem.error();
  return from_pem(std::move(certificate_pem.value()), std::move(key_pem.value()));
}

// Only the leaf is parsed, but the text is kept whole, so a chain behind the leaf stays available
// through certificate_pem().
Result<ServerCertificate> ServerCertificate::from_pem(std::string certificate_pem,
                                                      std::string private_key_pem) {
  auto leaf = import_leaf(certificate_pem);
  if (!leaf) return leaf.error();
  // Parsed only to refuse a broken key, or one that is not the leaf's, now rather than at the
  // first handshake.
  auto key = import_key(private_key_pem);
  if (!key) return key.error();
  if (auto matches = key_belongs_to(key->get(), leaf->get()); !matches) return matches.error();
  auto der = export_der(leaf->get());
  if (!der) return der.error();

  // The strings can be moved from now, because leaf and key hold their own parsed forms. The
  // digest is computed from leaf_der_, so it must follow that assignment.
  ServerCertificate out;
  out.certificate_pem_ = std::move(certificate_pem);
  out.private_key_pem_ = std::move(private_key_pem);
  out.leaf_der_ = std::move(der.value());
  out.leaf_sha256_ = sha256(out.leaf_der_);
  out.not_before_ = system_clock::from_time_t(gnutls_x509_crt_get_activation_time(leaf->get()));
  out.not_after_ = system_clock::from_time_t(gnutls_x509_crt_get_expiration_time(leaf->get()));
  return out;
}

Result<Sha256Digest> ServerCertificate::secret_from_private_key(std::string_view purpose) const {
  auto key = import_key(private_key_pem_);
  if (!key) return key.error();
  OwnedDatum der;
  if (int rv = gnutls_x509_privkey_export2(key->get(), GNUTLS_X509_FMT_DER, der.out()); rv < 0) {
    return Error{gnutls_failure("private key export", rv)};
  }
  // The HMAC reads the exported bytes in place, so it has to run before they are wiped.
  const Sha256Digest secret =
      hmac_sha256({der.data(), der.size()},
                  {reinterpret_cast<const std::uint8_t*>(purpose.data()), purpose.size()});
  // The key's bytes do not linger in freed memory.
  gnutls_memset(der.out()->data, 0, der.size());
  return secret;
}

Result<ServerCertificate> ServerCertificate::load_pem_files(const std::string& certificate_path,
                                                            const std::string& private_key_path) {
  auto certificate = read_file(certificate_path);
  if (!certificate) return certificate.error();
  auto key = read_file(private_key_path);
  if (!key) return key.error();
  auto loaded = from_pem(std::move(certificate.value()), std::move(key.value()));
  // read_file puts the path in its own errors, but from_pem knows no paths, so the file is named
  // here.
  if (!loaded) return Error{certificate_path + ": " + loaded.error().text};
  return loaded;
}

}  // namespace torvane::transport::tls

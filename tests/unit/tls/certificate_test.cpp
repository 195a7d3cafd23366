/*
 * Checks how ServerCertificate generates, exports and loads a certificate with its key. The
 * generated certificates are read back with GnuTLS directly, through parse() and alt_names(), so
 * the class is not its own witness for key type, dates and names. The loading tests export a fresh
 * certificate as PEM, bring it back from text or files, and compare hashes; broken or mismatched
 * halves must be refused with a reason. The last test covers secrets derived from the private key.
 */
#include "transport/tls/certificate.hpp"

#include <arpa/inet.h>
#include <gnutls/x509.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "transport/tls/gnutls_handles.hpp"

namespace torvane::transport::tls {
namespace {

using std::chrono::hours;
using std::chrono::seconds;
using std::chrono::system_clock;

CertificateHandle parse(const ServerCertificate& certificate) {
  gnutls_x509_crt_t raw = nullptr;
  EXPECT_EQ(gnutls_x509_crt_init(&raw), 0);
  // The handle owns the certificate from here on, so it is released even when the import below
  // fails.
  CertificateHandle crt(raw);
  // gnutls_datum_t has no const form; the import only reads the bytes.
  const gnutls_datum_t der{const_cast<unsigned char*>(certificate.leaf_der().data()),
                           static_cast<unsigned>(certificate.leaf_der().size())};
  EXPECT_EQ(gnutls_x509_crt_import(raw, &der, GNUTLS_X509_FMT_DER), 0);
  return crt;
}

struct SubjectAltNames {
  std::vector<std::string> dns;
  std::vector<std::string> ip;
};

// GnuTLS offers no count of the names, so the index runs until the call returns a negative code.
// Names of other types are passed over.
SubjectAltNames alt_names(gnutls_x509_crt_t crt) {
  SubjectAltNames out;
  for (unsigned i = 0;; ++i) {
    std::vector<char> buffer(256);
    // In and out: the buffer's capacity before the call, the name's length after it. It therefore
    // has to be set anew for each name.
    size_t size = buffer.size();
    unsigned critical = 0;
    const int type = gnutls_x509_crt_get_subject_alt_name(crt, i, buffer.data(), &size, &critical);
    if (type < 0) break;
    if (type == GNUTLS_SAN_DNSNAME) out.dns.emplace_back(buffer.data(), size);
    if (type == GNUTLS_SAN_IPADDRESS) {
      char text[INET6_ADDRSTRLEN] = {};
      // An address is stored as raw bytes, not text, so its length tells the family: 4 for IPv4,
      // otherwise IPv6.
      inet_ntop(size == 4 ? AF_INET : AF_INET6, buffer.data(), text, sizeof text);
      out.ip.emplace_back(text);
    }
  }
  return out;
}

TEST(ServerCertificate, DefaultsToShortLivedP256ForLocalhost) {
  // Taken before generating, so the start date can be bounded from both sides below.
  const auto before = system_clock::now();
  auto certificate = ServerCertificate::generate();
  ASSERT_TRUE(certificate.ok()) << certificate.error().text;
  auto crt = parse(*certificate);

  unsigned bits = 0;
  EXPECT_EQ(gnutls_x509_crt_get_pk_algorithm(crt.get(), &bits), GNUTLS_PK_ECDSA);
  EXPECT_EQ(bits, 256u);

  const auto not_before = system_clock::from_time_t(gnutls_x509_crt_get_activation_time(crt.get()));
  const auto not_after = system_clock::from_time_t(gnutls_x509_crt_get_expiration_time(crt.get()));
  EXPECT_EQ(not_after - not_before, hours(24 * 13));
  // A minute in the past, within the second resolution of X.509 times.
  EXPECT_LE(not_before, before - seconds(59));
  // Cutting to whole seconds can move the start up to a second earlier than a minute ago, and time
  // spent before the date is set moves it later; the two bounds leave room for both.
  EXPECT_GE(not_before, before - seconds(62));

  const auto names = alt_names(crt.get());
  EXPECT_EQ(names.dns, std::vector<std::string>{"localhost"});
  EXPECT_EQ(names.ip, (std::vector<std::string>{"127.0.0.1", "::1"}));
}

TEST(ServerCertificate, FingerprintIsSha256OfTheLeafDer) {
  auto certificate = ServerCertificate::generate();
  ASSERT_TRUE(certificate.ok());
  EXPECT_EQ(certificate->leaf_sha256(), sha256(certificate->leaf_der()));
  const std::string hex = certificate->leaf_sha256_hex();
  ASSERT_EQ(hex.size(), 64u);
  // No character outside the set means lower-case digits without separators.
  EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(hex, to_hex(certificate->leaf_sha256()));
}

TEST(ServerCertificate, EveryGenerationIsANewCertificate) {
  auto first = ServerCertificate::generate();
  auto second = ServerCertificate::generate();
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_NE(first->leaf_sha256(), second->leaf_sha256());
}

TEST(ServerCertificate, KeyTypesAndValidityFollowTheOptions) {
  struct Case {
    KeyType type;
    gnutls_pk_algorithm_t algorithm;
    unsigned bits;
  };
  for (const Case& c : {Case{KeyType::ecdsa_p384, GNUTLS_PK_ECDSA, 384},
                        Case{KeyType::rsa_2048, GNUTLS_PK_RSA, 2048}}) {
    CertificateOptions options;
    options.key_type = c.type;
    options.not_before = system_clock::from_time_t(1'700'000'000);
    // Longer than the 14 days a pinned certificate may last: generate() does not enforce that
    // limit, and the tests of the check depend on getting such certificates.
    options.validity = hours(24 * 15);
    auto certificate = ServerCertificate::generate(options);
    ASSERT_TRUE(certificate.ok()) << certificate.error().text;
    auto crt = parse(*certificate);
    unsigned bits = 0;
    EXPECT_EQ(gnutls_x509_crt_get_pk_algorithm(crt.get(), &bits), c.algorithm);
    EXPECT_EQ(bits, c.bits);
    EXPECT_EQ(gnutls_x509_crt_get_activation_time(crt.get()), 1'700'000'000);
    // 15 days are 1,296,000 seconds, so the end is exactly 1,701,296,000.
    EXPECT_EQ(gnutls_x509_crt_get_expiration_time(crt.get()), 1'700'000'000 + 15 * 86400);
  }
}

TEST(ServerCertificate, PemRoundTripKeepsTheSameCertificate) {
  auto original = ServerCertificate::generate();
  ASSERT_TRUE(original.ok());
  auto copy = ServerCertificate::from_pem(original->certificate_pem(), original->private_key_pem());
  ASSERT_TRUE(copy.ok()) << copy.error().text;
  EXPECT_EQ(copy->leaf_sha256(), original->leaf_sha256());
  // The key's text matches too, so loading and exporting again does not change its form.
  EXPECT_EQ(copy->private_key_pem(), original->private_key_pem());
  EXPECT_NE(original->certificate_pem().find("-----BEGIN CERTIFICATE-----"), std::string::npos);
}

TEST(ServerCertificate, LoadsPemFiles) {
  auto original = ServerCertificate::generate();
  ASSERT_TRUE(original.ok());
  // The process id keeps test processes running side by side out of each other's directory.
  const auto dir =
      std::filesystem::temp_directory_path() / ("torvane-tls-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto cert_path = (dir / "cert.pem").string();
  const auto key_path = (dir / "key.pem").string();
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before it is loaded.
  std::ofstream(cert_path) << original->certificate_pem();
  std::ofstream(key_path) << original->private_key_pem();

  auto loaded = ServerCertificate::load_pem_files(cert_path, key_path);
  // Removed before the assertion, which would leave the test on failure and the key on disk.
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(loaded.ok()) << loaded.error().text;
  EXPECT_EQ(loaded->leaf_sha256(), original->leaf_sha256());
}

// In the first two cases the other half is valid, so the message must come from the broken one.
TEST(ServerCertificate, RefusesBrokenInputWithAReason) {
  auto original = ServerCertificate::generate();
  ASSERT_TRUE(original.ok());

  auto no_certificate =
      ServerCertificate::from_pem("not a certificate", original->private_key_pem());
  ASSERT_FALSE(no_certificate.ok());
  EXPECT_NE(no_certificate.error().text.find("certificate is not valid PEM"), std::string::npos);

  auto no_key = ServerCertificate::from_pem(original->certificate_pem(), "not a key");
  ASSERT_FALSE(no_key.ok());
  EXPECT_NE(no_key.error().text.find("private key is not valid PEM"), std::string::npos);

  auto missing = ServerCertificate::load_pem_files("/nonexistent/cert.pem", "/nonexistent/key.pem");
  ASSERT_FALSE(missing.ok());
  // Both files are missing; the certificate's path is the one reported.
  EXPECT_EQ(missing.error().text, "cannot read /nonexistent/cert.pem");
}

TEST(ServerCertificate, RefusesAKeyThatIsNotTheCertificates) {
  auto first = ServerCertificate::generate();
  auto second = ServerCertificate::generate();
  ASSERT_TRUE(first.ok() && second.ok());
  // Each half is valid by itself, so only comparing the key with the certificate can reveal the
  // mix.
  auto mixed = ServerCertificate::from_pem(first->certificate_pem(), second->private_key_pem());
  ASSERT_FALSE(mixed.ok());
  EXPECT_EQ(mixed.error().text, "private key does not belong to the certificate");
}

TEST(ServerCertificate, ValidityDatesAreTheLeafs) {
  CertificateOptions options;
  // A whole second, since X.509 dates would drop a fraction and the equality below would fail.
  options.not_before = system_clock::from_time_t(1'700'000'000);
  options.validity = hours(24 * 13);
  auto certificate = ServerCertificate::generate(options);
  ASSERT_TRUE(certificate.ok());
  EXPECT_EQ(certificate->not_before(), *options.not_before);
  EXPECT_EQ(certificate->not_after(), *options.not_before + options.validity);
}

// The same key written as PKCS #8 instead of the form GnuTLS exports by default.
std::string as_pkcs8(const std::string& key_pem) {
  gnutls_x509_privkey_t raw = nullptr;
  EXPECT_EQ(gnutls_x509_privkey_init(&raw), 0);
  PrivateKeyHandle key(raw);
  const gnutls_datum_t data{reinterpret_cast<unsigned char*>(const_cast<char*>(key_pem.data())),
                            static_cast<unsigned>(key_pem.size())};
  EXPECT_EQ(gnutls_x509_privkey_import(raw, &data, GNUTLS_X509_FMT_PEM), 0);
  OwnedDatum out;
  // Without a password, GNUTLS_PKCS_PLAIN writes the key unencrypted. The call allocates the
  // output, which `out` receives.
  EXPECT_EQ(gnutls_x509_privkey_export2_pkcs8(raw, GNUTLS_X509_FMT_PEM, nullptr, GNUTLS_PKCS_PLAIN,
                                              out.out()),
            0);
  return out.text();
}

TEST(ServerCertificate, SecretsFromTheKeyDependOnTheKeyAndThePurposeOnly) {
  auto original = ServerCertificate::generate();
  auto other = ServerCertificate::generate();
  ASSERT_TRUE(original.ok() && other.ok());
  const std::string pkcs8 = as_pkcs8(original->private_key_pem());
  // If both texts were equal, the reload below would prove nothing about independence from the
  // encoding.
  ASSERT_NE(pkcs8, original->private_key_pem());
  auto reloaded = ServerCertificate::from_pem(original->certificate_pem(), pkcs8);
  ASSERT_TRUE(reloaded.ok()) << reloaded.error().text;

  const auto secret = original->secret_from_private_key("purpose one");
  ASSERT_TRUE(secret.ok()) << secret.error().text;
  // The same key in another encoding gives the same secret, so the secret comes from the key
  // itself and not from its PEM text. It therefore survives a change of the file's format.
  EXPECT_EQ(reloaded->secret_from_private_key("purpose one").value(), secret.value());
  EXPECT_NE(original->secret_from_private_key("purpose two").value(), secret.value());
  // The purpose is the same and only the key differs, as the line above changes only the purpose.
  EXPECT_NE(other->secret_from_private_key("purpose one").value(), secret.value());
}

}  // namespace
}  // namespace torvane::transport::tls

// torvane-test-cert: writes a self-signed server certificate and its key for tests, as
// DIR/cert.pem and DIR/key.pem, and prints the certificate's SHA-256 in hex on stdout. Tests
// make the certificates they need when they start, with the validity and key they are about.

#include <CLI/CLI.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <string>

#include "transport/tls/certificate.hpp"

namespace {

using torvane::transport::tls::CertificateOptions;
using torvane::transport::tls::KeyType;
using torvane::transport::tls::ServerCertificate;

constexpr int kUsageError = 2;
constexpr int kFailure = 1;
// How far outside the present an --expired or --not-yet-valid period lies.
constexpr std::chrono::hours kOutsideNow{1};

bool write_file(const std::filesystem::path& path, const std::string& text,
                std::filesystem::perms permissions) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) return false;
  std::error_code ec;
  std::filesystem::permissions(path, permissions, ec);
  return !ec;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Writes cert.pem and key.pem for tests and prints the certificate's SHA-256.",
               "torvane-test-cert"};
  std::string out_dir;
  std::optional<long long> days;
  std::optional<long long> seconds;
  KeyType key_type = KeyType::ecdsa_p256;
  bool expired = false;
  bool not_yet_valid = false;

  app.add_option("--out-dir", out_dir, "directory for cert.pem and key.pem (created)")->required();
  auto* days_option = app.add_option("--days", days, "validity period in days (default 13)")
                          ->check(CLI::PositiveNumber);
  app.add_option("--seconds", seconds, "validity period in seconds")
      ->check(CLI::PositiveNumber)
      ->excludes(days_option);
  const std::map<std::string, KeyType> key_names{{"ecdsa-p256", KeyType::ecdsa_p256},
                                                 {"ecdsa-p384", KeyType::ecdsa_p384},
                                                 {"rsa-2048", KeyType::rsa_2048}};
  app.add_option("--key", key_type, "ecdsa-p256 (default), ecdsa-p384 or rsa-2048")
      ->transform(CLI::CheckedTransformer(key_names, CLI::ignore_case));
  auto* expired_flag = app.add_flag("--expired", expired, "the validity period ended an hour ago");
  app.add_flag("--not-yet-valid", not_yet_valid, "the validity period begins in an hour")
      ->excludes(expired_flag);

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    app.exit(e);
    return kUsageError;
  }

  CertificateOptions options;
  options.key_type = key_type;
  if (days) options.validity = std::chrono::hours(24 * *days);
  if (seconds) options.validity = std::chrono::seconds(*seconds);
  const auto now = std::chrono::system_clock::now();
  if (expired) options.not_before = now - options.validity - kOutsideNow;
  if (not_yet_valid) options.not_before = now + kOutsideNow;

  auto certificate = ServerCertificate::generate(options);
  if (!certificate) {
    std::cerr << "torvane-test-cert: " << certificate.error().text << '\n';
    return kFailure;
  }
  const std::filesystem::path dir(out_dir);
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  using std::filesystem::perms;
  if (ec ||
      !write_file(
          dir / "cert.pem", certificate->certificate_pem(),
          perms::owner_read | perms::owner_write | perms::group_read | perms::others_read) ||
      !write_file(dir / "key.pem", certificate->private_key_pem(),
                  perms::owner_read | perms::owner_write)) {
    std::cerr << "torvane-test-cert: cannot write to " << out_dir << '\n';
    return kFailure;
  }
  std::cout << certificate->leaf_sha256_hex() << std::endl;
  return 0;
}

#include "relay/state_certificate.hpp"

#include <optional>

namespace torvane::relay {
namespace {

using std::chrono::system_clock;
using transport::tls::ServerCertificate;

// Whole days, for the logs.
long days_between(system_clock::time_point from, system_clock::time_point to) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::hours>(to - from).count() / 24);
}

void keep_aside(const StateDir& dir, StateFile file, system_clock::time_point now,
                spdlog::logger& logger) {
  auto aside = dir.keep_aside(file, now);
  if (aside) {
    logger.error("kept {} aside as {}", dir.path_of(file).string(), aside.value().string());
  } else {
    logger.error("{}", aside.error().text);
  }
}

// The pair in the folder; none when there is no usable pair (what was there is kept aside).
std::optional<ServerCertificate> stored_pair(const StateDir& dir, spdlog::logger& logger,
                                             system_clock::time_point now) {
  auto certificate = dir.read(StateFile::certificate);
  auto key = dir.read(StateFile::private_key);
  if (!certificate || !key) {
    logger.error("{}", !certificate ? certificate.error().text : key.error().text);
    return std::nullopt;
  }
  if (!certificate.value() && !key.value()) return std::nullopt;  // a first start
  if (!certificate.value() || !key.value()) {
    const StateFile present = certificate.value() ? StateFile::certificate : StateFile::private_key;
    logger.error("{} has no partner in {}", dir.path_of(present).string(), dir.path().string());
    keep_aside(dir, present, now, logger);
    return std::nullopt;
  }
  auto loaded = ServerCertificate::from_pem(std::move(**certificate), std::move(**key));
  if (!loaded) {
    logger.error("certificate in {} does not load: {}", dir.path().string(), loaded.error().text);
    keep_aside(dir, StateFile::certificate, now, logger);
    keep_aside(dir, StateFile::private_key, now, logger);
    return std::nullopt;
  }
  return std::move(loaded.value());
}

}  // namespace

Result<StoredCertificate> certificate_from_state(const StateDir& dir, spdlog::logger& logger,
                                                 system_clock::time_point now,
                                                 const CertificatePolicy& policy) {
  const std::string folder = dir.path().string();
  auto stored = stored_pair(dir, logger, now);
  std::string origin = "made in " + folder;
  if (stored) {
    const auto age = now - stored->not_before();
    // A certificate from the future means the clock moved back: do not trust its dates.
    const bool usable = now < stored->not_after() && age >= -std::chrono::hours(24);
    if (usable && age < policy.renew_after) {
      return StoredCertificate{std::move(*stored), "kept in " + folder};
    }
    logger.info("certificate in {} is {} day(s) old and valid until {} day(s) from now: renewing",
                folder, days_between(stored->not_before(), now),
                days_between(now, stored->not_after()));
    origin = "renewed in " + folder;
  }

  transport::tls::CertificateOptions options;
  options.validity = policy.validity;
  auto made = ServerCertificate::generate(options);
  if (!made) return made.error();
  // A crash between the two writes leaves the new key beside the old certificate: a pair that
  // does not load (the key is checked against the certificate), so the next start replaces it.
  if (auto written = dir.write(StateFile::private_key, made->private_key_pem()); !written) {
    return written.error();
  }
  if (auto written = dir.write(StateFile::certificate, made->certificate_pem()); !written) {
    return written.error();
  }
  if (stored) {
    logger.info("certificate renewed: new sha-256 {}", made->leaf_sha256_hex());
  }
  return StoredCertificate{std::move(made.value()), origin};
}

}  // namespace torvane::relay

#pragma once

// The relay's certificate when it has a state folder and no --cert/--key: made once, kept in the
// folder (cert.pem, and key.pem readable by its owner only) and used again at every start, so
// that the hash clients pin stays the same across restarts. A certificate older than ten days is
// replaced by a new one at start: pinned certificates may be valid for 14 days at most, and a
// relay started on day 9 then still has four days before it must restart.

#include <spdlog/logger.h>

#include <chrono>
#include <string>

#include "relay/state_dir.hpp"
#include "transport/tls/certificate.hpp"
#include "util/result.hpp"

namespace torvane::relay {

struct CertificatePolicy {
  std::chrono::seconds renew_after = std::chrono::hours(24 * 10);
  // The validity of a new certificate; as for the relay's ephemeral one.
  std::chrono::seconds validity = std::chrono::hours(24 * 13);
};

struct StoredCertificate {
  transport::tls::ServerCertificate certificate;
  // For the start-up log: "made", "kept" or "renewed", with the folder.
  std::string origin;
};

// The folder's certificate if it is usable and young enough, otherwise a new one written there.
// A pair that does not load is logged as an error and kept aside. An error only when no
// certificate can be made or written.
Result<StoredCertificate> certificate_from_state(const StateDir& dir, spdlog::logger& logger,
                                                 std::chrono::system_clock::time_point now,
                                                 const CertificatePolicy& policy = {});

}  // namespace torvane::relay

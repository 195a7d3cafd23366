#pragma once

// What a server does with a new client's Initial, decided from counts alone: start a
// connection, ask the client to prove its address first (a Retry, which costs us no state),
// refuse it (CONNECTION_CLOSE), or drop it unanswered. Pure, so that every combination of
// bounds can be checked without sockets.

#include <cstddef>
#include <optional>

namespace torvane::transport::quic::detail {

struct AdmissionLimits {
  std::size_t max_handshaking = 0;
  std::size_t max_connections = 0;
  // Handshakes under way from which on unvalidated Initials are answered with a Retry; 0: every
  // one is. Absent: Retry is never sent.
  std::optional<std::size_t> retry_threshold;
  // Per source address; 0: no bound.
  std::size_t max_handshakes_per_source = 0;
  std::size_t max_connections_per_source = 0;
};

struct AdmissionCounts {
  std::size_t handshaking = 0;  // all connections whose handshake has not completed
  std::size_t connections = 0;  // all connections, handshaking included
  std::size_t source_handshaking = 0;
  std::size_t source_connections = 0;
};

enum class Admission {
  kAccept,
  kRetry,   // unvalidated: ask for a Retry token
  kRefuse,  // validated and over its source's connection bound: tell it at once
  kDrop,    // over a bound that frees up by itself, or unvalidated and Retry is off
};

// `validated`: the Initial carries a valid Retry token, so its source address is real.
Admission decide_admission(const AdmissionLimits& limits, const AdmissionCounts& counts,
                           bool validated);

}  // namespace torvane::transport::quic::detail

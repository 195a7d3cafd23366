#include "transport/quic/admission.hpp"

namespace torvane::transport::quic::detail {

namespace {

bool at_bound(std::size_t count, std::size_t bound) { return bound != 0 && count >= bound; }

}  // namespace

Admission decide_admission(const AdmissionLimits& limits, const AdmissionCounts& counts,
                           bool validated) {
  // Nothing is answered when the server is full: every answer would cost a packet, and the
  // client's retransmission gets another chance once a connection ends.
  if (counts.connections >= limits.max_connections) return Admission::kDrop;
  const bool source_over_handshakes =
      at_bound(counts.source_handshaking, limits.max_handshakes_per_source);
  const bool source_over_connections =
      at_bound(counts.source_connections, limits.max_connections_per_source);
  if (!validated) {
    // Under pressure, and whenever a source is over one of its bounds, a spoofed address must
    // not be able to hold a place or draw a refusal: only a Retry, stateless and smaller than
    // the Initial, goes back until the client has shown it reads what is sent to it.
    const bool pressure = limits.retry_threshold && counts.handshaking >= *limits.retry_threshold;
    if (limits.retry_threshold && (pressure || source_over_handshakes || source_over_connections)) {
      return Admission::kRetry;
    }
  }
  if (counts.handshaking >= limits.max_handshaking) return Admission::kDrop;
  if (source_over_connections) return validated ? Admission::kRefuse : Admission::kDrop;
  if (source_over_handshakes) return Admission::kDrop;
  return Admission::kAccept;
}

}  // namespace torvane::transport::quic::detail

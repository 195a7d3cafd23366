#pragma once

// When a connection writes its recovery probe: a few bytes on a stream the peer reads and ignores,
// put beside datagrams.
//
// ngtcp2 0.12.1 counts a packet of DATAGRAM frames alone as ack-eliciting but not as a reason to
// arm its probe timeout. With only datagrams in flight nothing probes: once the window is full
// and the last ACKs of that flight are lost, nothing is ever sent again. A probe is a
// retransmittable frame, so while one is in flight loss recovery runs:
// - whenever the loss-detection timer is not armed while something is in flight or a datagram is
//   about to go, a probe goes with it;
// - while datagrams flow, at least once a quarter of the smoothed RTT (and no more than once a
//   millisecond), so that a newer probe is still out when an older one is acknowledged.
//
// Through an outage, ngtcp2 doubles its probe timeout at every expiry, and after twenty seconds
// the next probe may be as far away again: the path comes back and nobody uses it. So once the
// oldest probe has gone unanswered for a while, the connection sends a copy of the last packet it
// wrote during the outage every second (every two after the first ten); the first copy to arrive
// after the path's return brings the acknowledgement that opens the window again.

#include <ngtcp2/ngtcp2.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>

namespace torvane::transport::quic::detail {

class RecoveryProbePolicy {
 public:
  // What the connection knows of its path at one moment.
  struct Path {
    ngtcp2_tstamp now = 0;
    bool loss_timer_armed = false;
    std::uint64_t bytes_in_flight = 0;
    ngtcp2_duration smoothed_rtt = 0;
  };

  static constexpr ngtcp2_duration kMinInterval = NGTCP2_MILLISECONDS;
  static constexpr ngtcp2_duration kOutageAfterAtLeast = 250 * NGTCP2_MILLISECONDS;
  static constexpr ngtcp2_duration kOutageInterval = NGTCP2_SECONDS;
  static constexpr ngtcp2_duration kLongOutageInterval = 2 * NGTCP2_SECONDS;
  static constexpr std::size_t kOutageProbesAtFirstInterval = 10;
  // Unacknowledged probes remembered at most; beyond, no more are written until some are, but
  // those of an outage.
  static constexpr std::size_t kMaxUnacknowledged = 512;

  // Whether a probe should be written now; `sending_datagram` when one is about to go.
  bool due(const Path& path, bool sending_datagram) const;
  // A probe was queued; its last byte ends at `end_offset` of its stream.
  void queued(const Path& path, std::uint64_t end_offset);
  // The peer acknowledged the probe stream up to `acked_offset` (a contiguous prefix).
  void acknowledged(std::uint64_t acked_offset);
  // An acknowledgement from the peer settled some packets in flight: the path works, whatever
  // became of the probes.
  void path_answered(ngtcp2_tstamp now);
  // The oldest probe has been unanswered long enough to call it an outage.
  bool in_outage(const Path& path) const;
  // When the next probe of an outage falls due (or when one would begin); nothing when no probe
  // is unanswered.
  std::optional<ngtcp2_tstamp> next_outage_probe(const Path& path) const;

  std::size_t unacknowledged() const { return unacknowledged_.size(); }

 private:
  struct Queued {
    std::uint64_t end_offset;
    ngtcp2_tstamp at;
  };
  ngtcp2_duration outage_threshold(const Path& path) const;
  ngtcp2_duration outage_interval() const;

  std::deque<Queued> unacknowledged_;
  ngtcp2_tstamp last_queued_at_ = 0;
  ngtcp2_tstamp answered_at_ = 0;
  bool any_queued_ = false;
  std::size_t outage_probes_ = 0;
};

}  // namespace torvane::transport::quic::detail

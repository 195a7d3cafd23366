#include "transport/quic/recovery_probe.hpp"

#include <algorithm>

namespace torvane::transport::quic::detail {

ngtcp2_duration RecoveryProbePolicy::outage_threshold(const Path& path) const {
  // A probe lost on a working path comes back acknowledged within a few round trips.
  return std::max<ngtcp2_duration>(4 * path.smoothed_rtt, kOutageAfterAtLeast);
}

ngtcp2_duration RecoveryProbePolicy::outage_interval() const {
  return outage_probes_ < kOutageProbesAtFirstInterval ? kOutageInterval : kLongOutageInterval;
}

bool RecoveryProbePolicy::in_outage(const Path& path) const {
  // Nothing in flight, nothing held up: whatever became of the probes, the path is not blocked.
  if (unacknowledged_.empty() || path.bytes_in_flight == 0) return false;
  const ngtcp2_tstamp since = std::max(unacknowledged_.front().at, answered_at_);
  return path.now >= since + outage_threshold(path);
}

bool RecoveryProbePolicy::due(const Path& path, bool sending_datagram) const {
  // An outage's probes are what brings the path back, so the bound does not stop them; they come
  // a second apart or more, and the idle time-out ends the connection before they add up.
  if (in_outage(path)) return path.now >= last_queued_at_ + outage_interval();
  if (unacknowledged_.size() >= kMaxUnacknowledged) return false;
  if (!path.loss_timer_armed) return sending_datagram || path.bytes_in_flight > 0;
  if (!sending_datagram) return false;
  if (!any_queued_) return true;
  const ngtcp2_duration interval = std::max<ngtcp2_duration>(path.smoothed_rtt / 4, kMinInterval);
  return path.now >= last_queued_at_ + interval;
}

void RecoveryProbePolicy::queued(const Path& path, std::uint64_t end_offset) {
  if (in_outage(path)) ++outage_probes_;
  unacknowledged_.push_back(Queued{end_offset, path.now});
  last_queued_at_ = path.now;
  any_queued_ = true;
}

void RecoveryProbePolicy::acknowledged(std::uint64_t acked_offset) {
  bool any = false;
  while (!unacknowledged_.empty() && unacknowledged_.front().end_offset <= acked_offset) {
    unacknowledged_.pop_front();
    any = true;
  }
  if (any) outage_probes_ = 0;
}

void RecoveryProbePolicy::path_answered(ngtcp2_tstamp now) {
  answered_at_ = std::max(answered_at_, now);
  outage_probes_ = 0;
}

std::optional<ngtcp2_tstamp> RecoveryProbePolicy::next_outage_probe(const Path& path) const {
  if (unacknowledged_.empty()) return std::nullopt;
  const ngtcp2_tstamp begins =
      std::max(unacknowledged_.front().at, answered_at_) + outage_threshold(path);
  return std::max(begins, last_queued_at_ + outage_interval());
}

}  // namespace torvane::transport::quic::detail

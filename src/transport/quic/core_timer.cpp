// The connection's one timer: due at ngtcp2's expiry (loss detection, probe timeout, ACK delay,
// pacing, keep-alive, idle time-out), or earlier when a recovery probe of an outage falls due.

#include <algorithm>

#include "transport/quic/connection_core.hpp"

namespace torvane::transport::quic::detail {
namespace {

// How long before its pacing time ngtcp2 sends a packet anyway (NGTCP2_PKT_PACING_OVERHEAD),
// since an event loop cannot wake more precisely.
constexpr ngtcp2_tstamp kPacingTolerance = NGTCP2_MILLISECONDS;

}  // namespace

// ngtcp2's expiry moves with nearly every packet, most often later (the ACK delay, the loss
// timer, the idle time-out). Re-arming the wait each time cost a cancelled handler and a timerfd
// system call per flush, so a wait that is armed for no later than the new expiry is left as it
// is: it fires early, finds nothing due and waits again for what is due then.
//
// ngtcp2's expiry is also the pacing time of the last flush's packets, yet ngtcp2 lets a packet
// go up to kPacingTolerance before its pacing time. After a flush that wrote all it could, a
// pacing time that close is therefore no reason to wake: nothing written then could not have
// been written in the flush that set it, and what comes to be sent later brings a flush of its
// own. Waking for it anyway cost a timer firing, a flush writing nothing and two timerfd system
// calls per flush under load (the kernel reprograms its clock for each, which is dear in a VM).
// A flush that stopped at its burst bound keeps its pacing time (write_packets).
ngtcp2_tstamp ConnectionCore::timer_expiry() {
  ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn_.get());
  if (expiry == pacing_expiry_ && expiry <= now_timestamp() + kPacingTolerance) {
    expiry = unpaced_expiry_;
  }
  if (probe_ && handshake_completed_) {
    if (const auto outage_probe = probe_policy_.next_outage_probe(path_now(now_timestamp()))) {
      expiry = std::min(expiry, *outage_probe);
    }
  }
  return expiry;
}

void ConnectionCore::arm_timer() {
  if (finished_) return;
  wait_until(timer_expiry());
}

void ConnectionCore::wait_until(ngtcp2_tstamp expiry) {
  if (expiry >= armed_expiry_) return;
  armed_expiry_ = expiry;
  timer_.expires_at(to_time_point(expiry));
  timer_.async_wait([weak = weak_from_this()](const std::error_code& error) {
    if (error == asio::error::operation_aborted) return;
    if (auto self = weak.lock()) self->on_timer();
  });
}

void ConnectionCore::on_timer() {
  armed_expiry_ = UINT64_MAX;
  if (finished_) return;
  if (const ngtcp2_tstamp expiry = timer_expiry(); expiry > now_timestamp()) {
    wait_until(expiry);  // moved later since the wait was armed; UINT64_MAX waits for nothing
    return;
  }
  auto self = shared_from_this();
  // Early for ngtcp2 when a probe woke us: it then finds nothing due, and the flush probes.
  if (int rv = ngtcp2_conn_handle_expiry(conn_.get(), now_timestamp()); rv != 0) {
    fail_with_library_error(rv);
    return;
  }
  flush();
}

}  // namespace torvane::transport::quic::detail
